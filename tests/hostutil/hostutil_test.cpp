// The host side's shared helpers: whole-file reading (kernel files report a
// size of 0, binary files hold NULs) and hex text.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "tools/hostutil/file.h"
#include "tools/hostutil/hex.h"

namespace {

TEST(ReadFile, ReadsBinaryFilesAndKernelFilesWhole) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string bytes(200000, '\0');  // more than one read's buffer
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 31);
    }
    const std::string path = (dir.path / "blob").string();
    testsupport::write_file(path, bytes);
    std::string got = "stale";
    ASSERT_TRUE(hostutil::read_file(path, got));
    EXPECT_EQ(got, bytes);

    // stat says 0 bytes; the text is still there.
    ASSERT_TRUE(hostutil::read_file("/proc/self/status", got));
    EXPECT_NE(got.find("Pid:"), std::string::npos);

    testsupport::write_file(dir.path / "empty", "");
    ASSERT_TRUE(hostutil::read_file((dir.path / "empty").string(), got));
    EXPECT_EQ(got, "");
}

TEST(ReadFile, FailsEmptyForMissingFilesAndFolders) {
    testsupport::TempDir dir;
    std::string got = "stale";
    EXPECT_FALSE(hostutil::read_file((dir.path / "missing").string(), got));
    EXPECT_EQ(got, "");
    got = "stale";
    EXPECT_FALSE(hostutil::read_file(dir.path.string(), got));  // a folder: read fails
    EXPECT_EQ(got, "");
}

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(hostutil::hex_encode(bytes, sizeof bytes), "000fa5ff10");
    EXPECT_EQ(hostutil::hex_encode(bytes, 0), "");
}

}  // namespace
