// Layout reconfiguration on the in-memory flash: the layout file's rules, the
// moves and their order after the block saves, the write-back of the saved
// blocks into the moved partitions, the kernel-only fallback, a save that
// fails (nothing moved), a refused move, and the unmount attempts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "flash/mtd.h"
#include "flash/mtd_layout.h"

namespace flashtest {
namespace {

class Layout : public FlashTest {
  protected:
    void SetUp() override {
        FlashTest::SetUp();
        table_from_map(table);
        values = layout_values();
        nor.fill(3, pattern(0x10000, 3));
        nor.fill(4, pattern(0x80000, 4));
    }

    int deal(std::string* log = nullptr) {
        write_layout(values);
        int result = 0;
        const std::string out = logged([&] { result = mtd_config_deal_on(device, table); });
        if (log != nullptr) {
            *log = out;
        }
        return result;
    }

    env_region region(int i) const { return table[i].region(); }
    std::vector<std::string> kinds() const {
        std::vector<std::string> v;
        for (const Event& e : nor.log) {
            if (e.kind == "copy" || e.kind == "relocate" || e.kind == "relocate_refused") {
                v.push_back(e.kind + std::to_string(e.partition));
            }
        }
        return v;
    }

    env_info table[kEnvTableSize] = {};
    std::array<std::string, 10> values;
};

TEST_F(Layout, TheSameLayoutMovesNothing) {
    // Without 0x, a blank after the comma, a plus sign and text after the
    // second number read the same.
    values[2] = "901a0000, 905a0000 root";
    values[3] = "+0x905a0000,+905b0000";
    kernel_support = 1;
    std::string log;
    EXPECT_EQ(deal(&log), 0) << log;
    EXPECT_TRUE(kinds().empty());
    EXPECT_TRUE(nor.commands.empty());
    EXPECT_EQ(env_mtd_write + config_mtd_write + upgrader_kernel_only, 0);
    EXPECT_TRUE(has(log, "str_buf:901a0000, 905a0000 root"));
    EXPECT_TRUE(has(log, "mtd9 start_addr:907f0000 end_addr:90800000"));
}

TEST_F(Layout, ABadLayoutChangesNothing) {
    struct Case {
        int key;
        const char* value;
    };
    const Case cases[] = {
        {9, ""},                        // no mtd9
        {2, "0x90000000,0x90000000"},   // empty region
        {2, "0x901a0000,0x90810000"},   // past the window
        {2, "0x90008000,0x905a0000"},   // not on a block boundary
        {2, "0x901a0000,0x905a8000"},   // end not on a block boundary
        {2, "0x8ff00000,0x905a0000"},   // below the window
        {2, "0x901a0000"},              // one number
        {2, "0x901a0000 ,0x905a0000"},  // a blank before the comma
        {2, "-0x6fe60000,0x905a0000"},  // a minus sign would wrap into the window
        {2, "0x1901a0000,0x905a0000"},  // beyond 32 bits
        {2, "root"},
    };
    kernel_support = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SetUp();
        kernel_support = 1;
        // Every other partition differs: nothing may move all the same.
        for (int i = 0; i < 9; ++i) {
            values[static_cast<size_t>(i)] = "0x90000000,0x90010000";
        }
        values[static_cast<size_t>(c.key)] = c.value;
        std::string log;
        EXPECT_EQ(deal(&log), -1);
        EXPECT_TRUE(kinds().empty());
        EXPECT_TRUE(nor.commands.empty());
        EXPECT_EQ(region(0).end_addr, 0x90020000u);
        EXPECT_EQ(env_mtd_write + config_mtd_write + upgrader_kernel_only, 0);
    }
}

TEST_F(Layout, OnlyTheConfigurationPartitionMoves) {
    kernel_support = 1;
    values[4] = "0x90100000,0x90180000";
    std::string log;
    ASSERT_EQ(deal(&log), 0) << log;
    EXPECT_EQ(kinds(), (std::vector<std::string>{"copy3", "copy4", "relocate4"}));
    const auto moves = nor.events("relocate");
    EXPECT_EQ(moves[0]->offset, 0x100000u);
    EXPECT_EQ(moves[0]->length, 0x80000u);
    EXPECT_EQ(config_mtd_write, 1);
    EXPECT_EQ(env_mtd_write, 0);
    EXPECT_EQ(region(4).start_addr, 0x90100000u);
    EXPECT_EQ(region(4).end_addr, 0x90180000u);
    EXPECT_EQ(testsupport::read_file(device->block4_path).size(), 524288u);
    EXPECT_TRUE(has(log, "mtd_diffrent_deal mtd4"));
    EXPECT_TRUE(has(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/3 > " + file("mtdblock3")));
    EXPECT_TRUE(has(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > " + file("mtdblock4")));
}

TEST_F(Layout, MoveRequestOffsetIsTheAddressInTheFlash) {
    kernel_support = 1;
    values[0] = "0x90010000,0x90020000";
    ASSERT_EQ(deal(), 0);
    const auto moves = nor.events("relocate");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]->offset, 0x10000u);
    EXPECT_EQ(moves[0]->length, 0x10000u);
    EXPECT_TRUE(nor.commands.empty()) << "blocks saved for partition 0";
}

// Both blocks move: saved once, before the first move; written back with
// mtd_write they land in the moved partitions byte for byte.
TEST_F(Layout, BothBlocksMoveAndComeBackIdentical) {
    kernel_support = 1;
    values[3] = "0x90180000,0x90190000";
    values[4] = "0x90100000,0x90180000";
    const auto env_block = nor.partition(3);
    const auto config_block = nor.partition(4);
    ASSERT_EQ(deal(), 0);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"copy3", "copy4", "relocate3", "relocate4"}));
    EXPECT_EQ(env_mtd_write, 1);
    EXPECT_EQ(config_mtd_write, 1);

    logged([&] {
        EXPECT_EQ(umount_config_mtd_on(device), 0);
        EXPECT_EQ(mtd_write_on(device, 4, kSavedConfigBlockSize, device->block4_path), 0);
        EXPECT_EQ(mtd_write_on(device, 3, kSavedEnvBlockSize, device->block3_path), 0);
    });
    EXPECT_EQ(nor.layout[3].start, 0x180000u);
    EXPECT_EQ(nor.partition(3), env_block);
    EXPECT_EQ(nor.partition(4), config_block);
    for (const Event* w : nor.events("write")) {
        EXPECT_TRUE(w->partition == 3 || w->partition == 4);
    }
}

TEST_F(Layout, WithoutKernelSupportOnlyTheKernelIsBurnt) {
    values[4] = "0x90100000,0x90180000";
    std::string log;
    ASSERT_EQ(deal(&log), 0);
    EXPECT_EQ(upgrader_kernel_only, 1);
    EXPECT_TRUE(has(log, "kernel_support is UNAVAILABLE"));
    EXPECT_TRUE(kinds().empty());
    EXPECT_TRUE(nor.commands.empty());
    EXPECT_EQ(env_mtd_write + config_mtd_write, 0);
    EXPECT_EQ(region(4).start_addr, 0x905b0000u);
}

// A copy one byte short is no save: five attempts, then partition 3 stays
// where it is (and with it everything it holds) and the deal fails.
TEST_F(Layout, AFailedSaveMovesNothing) {
    kernel_support = 1;
    values[3] = "0x90180000,0x90190000";
    values[4] = "0x90100000,0x90180000";
    nor.block_copy_short = 1;
    const auto env_block = nor.partition(3);
    std::string log;
    EXPECT_EQ(deal(&log), -1);
    EXPECT_EQ(nor.commands.size(), 5u);
    EXPECT_EQ(nor.pauses, 4);
    EXPECT_TRUE(nor.events("relocate").empty());
    EXPECT_EQ(env_mtd_write + config_mtd_write, 0);
    EXPECT_EQ(cat_env_config_block_flag, 0);
    EXPECT_TRUE(has(log, "mtd3 not moved: boot environment and configuration blocks not saved"));
    EXPECT_EQ(region(3).start_addr, 0x905a0000u);
    EXPECT_EQ(nor.partition(3), env_block);

    // The same with only the configuration block short: partition 3's copy
    // is whole, partition 4's is not.
    nor.commands.clear();
    nor.block_copy_short = 0;
    nor.layout[4] = {0x5b0000, 0x640000};  // larger than the block the write-back takes
    table[4].set_region(0x905b0000, 0x90640000);
    values[3] = "0x905a0000,0x905b0000";
    EXPECT_EQ(deal(&log), -1);
    EXPECT_EQ(nor.commands.size(), 6u);  // one for partition 3, five for partition 4
    EXPECT_TRUE(nor.events("relocate").empty());
    EXPECT_TRUE(has(log, "mtd4 not moved"));
}

// What lies at a saved block's path before the copy never counts as the
// copy: a link planted there is removed, not written through, and a copy
// that fails is a failed save even when a whole block from before lies there.
TEST_F(Layout, ASavedBlockIsThisRunsCopy) {
    const std::string outside = file("outside");
    testsupport::write_file(outside, "keep");
    ASSERT_EQ(::symlink(outside.c_str(), device->block3_path), 0);
    logged([&] { EXPECT_EQ(cat_env_config_block_on(device), 0); });
    EXPECT_EQ(testsupport::read_file(outside), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(device->block3_path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, kSavedEnvBlockSize);

    // Both whole blocks from that save lie there; now the copies fail.
    cat_env_config_block_flag = 0;
    nor.block_copy_fails = true;
    nor.commands.clear();
    logged([&] { EXPECT_EQ(cat_env_config_block_on(device), -1); });
    EXPECT_EQ(nor.commands.size(), 5u);
    EXPECT_EQ(cat_env_config_block_flag, 0);
}

TEST_F(Layout, SavedBlocksAreSavedOncePerRun) {
    EXPECT_EQ(cat_env_config_block_on(device), 0);
    EXPECT_EQ(cat_env_config_block_flag, 1);
    EXPECT_EQ(cat_env_config_block_on(device), 0);
    EXPECT_EQ(nor.commands.size(), 2u);
}

TEST_F(Layout, ARefusedMoveOrAMissingEntryFails) {
    kernel_support = 1;
    nor.relocation_supported = false;
    values[2] = "0x901a0000,0x905a0000";
    values[5] = "0x90640000,0x906b0000";
    std::string log;
    EXPECT_EQ(deal(&log), -1);
    EXPECT_EQ(nor.events("relocate_refused").size(), 1u);
    EXPECT_TRUE(has(log, "/dev/mtd5 ioctl failed!"));
    EXPECT_EQ(region(5).start_addr, 0x90630000u);

    // The walk stops at the missing entry: partition 8, which differs, is
    // not moved.
    SetUp();
    nor.log.clear();
    kernel_support = 1;
    table[7].name[0] = '\0';
    values[8] = "0x907d0000,0x907e0000";
    EXPECT_EQ(deal(), -1);
    EXPECT_TRUE(kinds().empty());
    EXPECT_EQ(region(8).end_addr, 0x907f0000u);
}

TEST_F(Layout, UnmountIsTriedFiveTimes) {
    std::string log = logged([&] { EXPECT_EQ(umount_config_mtd_on(device), 0); });
    EXPECT_EQ(nor.commands.size(), 1u);
    EXPECT_EQ(nor.pauses, 0);
    nor.umount_status = 1 << 8;  // the second unmount exits 1
    log = logged([&] { EXPECT_EQ(umount_config_mtd_on(device), -1); });
    EXPECT_EQ(nor.commands.size(), 6u);
    EXPECT_EQ(nor.pauses, 5);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("shellcmd:/tmp/bin/umount /etc/; /tmp/bin/umount /config/",
                                       at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u);
}

}  // namespace
}  // namespace flashtest
