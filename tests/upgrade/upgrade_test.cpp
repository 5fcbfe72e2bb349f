// The pieces of the upgrade that are judged without a device: which file at
// the upgrade tool's path may be started, and the failure titles.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "upgrade/upgrader.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A pack image with one tool payload of `tool` at offset 64 (only the records
// the hand-off reads are filled).
struct ToolPack {
    std::vector<unsigned char> rom;
    Rom_Header header{};
    Partition_Header headers[kMaxPartitions]{};
    explicit ToolPack(const std::string& tool, uint32_t size_field = 0) {
        rom.assign(64, 0);
        rom.insert(rom.end(), tool.begin(), tool.end());
        header.partition_num = 2;
        headers[0].partition_id = 1;  // a flash partition first
        headers[1].partition_id = kFirstFilePartitionId;
        headers[1].partition_type = kPartitionTypeUpgradeTool;
        headers[1].partition_offset = 64;
        headers[1].partition_size =
            size_field != 0 ? size_field : static_cast<uint32_t>(tool.size());
    }
    bool judge(const fs::path& path) const {
        return upgrader_tool_is_this_packs(path.c_str(), rom.data(), rom.size(), header, headers);
    }
};

TEST(ToolHandOff, OnlyTheExactPayloadAsARegularFileIsThisPacks) {
    TempDir dir;
    const std::string tool = "#!/bin/sh\necho tool\n";
    const ToolPack pack(tool);
    const fs::path path = dir.path / "upgrader_tool";

    EXPECT_FALSE(pack.judge(path));  // nothing there
    write_file(path, tool);
    EXPECT_TRUE(pack.judge(path));
    write_file(path, tool + "x");  // longer
    EXPECT_FALSE(pack.judge(path));
    write_file(path, tool.substr(1));  // shorter
    EXPECT_FALSE(pack.judge(path));
    std::string changed = tool;
    changed[3] ^= 1;
    write_file(path, changed);
    EXPECT_FALSE(pack.judge(path));

    // A link to the right bytes is not the file the check wrote.
    fs::remove(path);
    write_file(dir.path / "elsewhere", tool);
    fs::create_symlink(dir.path / "elsewhere", path);
    EXPECT_FALSE(pack.judge(path));
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_FALSE(pack.judge(path));
}

TEST(ToolHandOff, APayloadOutsideThePackOrNoneIsNeverThisPacks) {
    TempDir dir;
    const std::string tool = "tool bytes";
    const fs::path path = dir.path / "upgrader_tool";
    write_file(path, tool);
    const ToolPack past_end(tool, 0xFFFFFFF0u);  // the size runs past the pack
    EXPECT_FALSE(past_end.judge(path));
    ToolPack no_tool(tool);
    no_tool.headers[1].partition_type = kPartitionTypeConfigModify;
    EXPECT_FALSE(no_tool.judge(path));
    ToolPack beyond_count(tool);
    beyond_count.header.partition_num = 1;  // the tool header is not part of the pack
    EXPECT_FALSE(beyond_count.judge(path));
}

TEST(FailureTitle, ByRunCodeWithTheHardwareRule) {
    struct Case {
        int code, id;
        const char* title;
    };
    const Case cases[] = {{-199, -199, "Load Rom Failed!"}, {-198, -198, "Get shm Failed!"},
                          {-193, -95, "Rom check Failed!"}, {-193, -74, "Upgrade Failed!"},
                          {-192, -192, "Killapps Failed!"}, {-191, -81, "Burn Flash Failed!"},
                          {-191, -74, "Upgrade Failed!"},   {-190, -190, "Upgrade Failed!"},
                          {-188, -188, "Upgrade Failed!"},  {-187, -187, "Upgrade Failed!"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(failure_title(c.code, c.id), c.title) << c.code << " " << c.id;
    }
}

}  // namespace
