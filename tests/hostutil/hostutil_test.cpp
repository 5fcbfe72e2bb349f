// The host side's shared helpers: whole-file reading (kernel files report a
// size of 0, binary files hold NULs), whole-file writing (the mode of a file
// made again, the rename that replaces a state file) and hex text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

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

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WriteFile, TruncatesAndSetsTheModeOfRegularFilesOnly) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string script = (dir.path / "script").string();
    ASSERT_TRUE(hostutil::write_file(script, "a longer first text\n"));
    EXPECT_EQ(mode_of(script), 0644u);
    // Made again as an executable: shorter text, new mode.
    ASSERT_TRUE(hostutil::write_file(script, "#!/bin/sh\n", 0755));
    std::string got;
    ASSERT_TRUE(hostutil::read_file(script, got));
    EXPECT_EQ(got, "#!/bin/sh\n");
    EXPECT_EQ(mode_of(script), 0755u);

    // A node that is not a regular file (a FIFO here, /dev/null in the
    // device's tree) is written to but keeps its own mode.
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const upg::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(hostutil::write_file(fifo, "through", 0755));
    EXPECT_EQ(mode_of(fifo), 0600u);
    char buffer[16] = {};
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "through");

    EXPECT_FALSE(hostutil::write_file((dir.path / "missing" / "file").string(), "x"));
}

// A tool's input file (a profile, a fleet) is taken only when it is a
// regular file of a bounded size; whatever else lies at the path is named,
// never waited on (a FIFO with no writer would hold a plain open for ever).
TEST(ReadRegularFile, TakesRegularFilesUpToTheBoundAndNamesEverythingElse) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string file = (dir.path / "profile.ini").string();
    testsupport::write_file(file, "[flash]\nsize = 8\n");
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        size_t max;
        hostutil::RegularRead want;
    };
    const Case cases[] = {
        {file, 17, hostutil::RegularRead::ok},
        {file, 16, hostutil::RegularRead::too_large},
        {fifo, 1 << 20, hostutil::RegularRead::not_regular},
        {dir.path.string(), 1 << 20, hostutil::RegularRead::not_regular},
        {(dir.path / "missing").string(), 1 << 20, hostutil::RegularRead::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
        std::string got = "stale";
        EXPECT_EQ(hostutil::read_regular_file(c.path, c.max, got), c.want);
        EXPECT_EQ(got, c.want == hostutil::RegularRead::ok ? "[flash]\nsize = 8\n" : "");
    }
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoPartOnFailure) {
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string env = (dir.path / "env").string();
    ASSERT_TRUE(hostutil::write_file_atomic(env, "bootdelay 3\nmtd0 0x0,0x1\n"));
    ASSERT_TRUE(hostutil::write_file_atomic(env, "bootdelay 1\n"));
    std::string got;
    ASSERT_TRUE(hostutil::read_file(env, got));
    EXPECT_EQ(got, "bootdelay 1\n");
    EXPECT_FALSE(std::filesystem::exists(env + ".new"));

    // The rename fails over a folder: the folder stays, no ".new" is left.
    const std::filesystem::path folder = dir.path / "layout";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(hostutil::write_file_atomic(folder.string(), "00000000 00010000\n"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(folder.string() + ".new"));

    EXPECT_FALSE(hostutil::write_file_atomic((dir.path / "missing" / "env").string(), "x"));
}

TEST(HexEncode, TwoLowerCaseDigitsPerByteAndBack) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(hostutil::hex_encode(bytes, sizeof bytes), "000fa5ff10");
    EXPECT_EQ(hostutil::hex_encode(bytes, 0), "");
    std::vector<uint8_t> back;
    ASSERT_TRUE(hostutil::hex_decode("000fa5ff10", back));
    EXPECT_EQ(back, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    for (const char* other : {"0", "0F", "0g", " 0"})
        EXPECT_FALSE(hostutil::hex_decode(other, back)) << other;
}

TEST(Hex32, UpperCaseWithoutLeadingZeros) {
    EXPECT_EQ(hostutil::hex32(0), "0x0");
    EXPECT_EQ(hostutil::hex32(0xA130), "0xA130");
    EXPECT_EQ(hostutil::hex32(0xFFFFFFFFu), "0xFFFFFFFF");
}

}  // namespace
