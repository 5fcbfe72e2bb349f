// Layout reconfiguration on the in-memory flash: the layout file's rules, the
// plan judged before the first move (overlaps, blocks that do not fit, moved
// partitions the pack does not fill), the moves after the verified block
// saves, the write-back of the saved blocks from the files the save made,
// the kernel-only fallback, a save that fails (nothing moved), a refused
// move (the others moved back), and the unmount attempts.
//
// The fixture's map leaves 1 MiB free below partition 3 (0x4a0000-0x5a0000,
// partition 2 made smaller), so that single partitions can move without
// overlapping another.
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
        nor.layout[2] = {0x1a0000, 0x4a0000};
        table_from_map(table);
        values = layout_values();
        nor.fill(3, pattern(0x10000, 3));
        nor.fill(4, pattern(0x80000, 4));
    }

    int deal(std::string* log = nullptr) {
        write_layout(values);
        int result = 0;
        const std::string out = logged([&] {
            result = mtd_config_deal_on(device, table, headers, header_count, burn_flags);
            if (result == 0) {
                result = mtd_config_apply_on(device, table);
            }
        });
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
    values[2] = "901a0000, 904a0000 root";
    values[3] = "+0x905a0000,+905b0000";
    kernel_support = 1;
    std::string log;
    EXPECT_EQ(deal(&log), 0) << log;
    EXPECT_TRUE(kinds().empty());
    EXPECT_TRUE(nor.commands.empty());
    EXPECT_EQ(env_mtd_write + config_mtd_write + upgrader_kernel_only, 0);
    EXPECT_TRUE(has(log, "str_buf:901a0000, 904a0000 root"));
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
    values[4] = "0x904a0000,0x90520000";
    std::string log;
    ASSERT_EQ(deal(&log), 0) << log;
    EXPECT_EQ(kinds(), (std::vector<std::string>{"copy3", "copy4", "relocate4"}));
    const auto moves = nor.events("relocate");
    EXPECT_EQ(moves[0]->offset, 0x4a0000u);
    EXPECT_EQ(moves[0]->length, 0x80000u);
    EXPECT_EQ(config_mtd_write, 1);
    EXPECT_EQ(env_mtd_write, 0);
    EXPECT_EQ(region(4).start_addr, 0x904a0000u);
    EXPECT_EQ(region(4).end_addr, 0x90520000u);
    EXPECT_EQ(testsupport::read_file(device->block4_path).size(), 524288u);
    EXPECT_TRUE(has(log, "mtd_diffrent_deal mtd4"));
    EXPECT_TRUE(has(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/3 > " + file("mtdblock3")));
    EXPECT_TRUE(has(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > " + file("mtdblock4")));
}

// A partition other than 3 and 4 moves with the pack's payload for it: the
// payload is burnt whatever its version (its old bytes stay behind).
TEST_F(Layout, AMovedPartitionIsBurntWhateverItsVersion) {
    kernel_support = 1;
    values[0] = "0x90010000,0x90020000";
    carry(1, 0x1000, 0);  // not moved: its flag stays
    carry(0, 0x8000, 0);  // the installed version
    std::string log;
    ASSERT_EQ(deal(&log), 0) << log;
    const auto moves = nor.events("relocate");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]->offset, 0x10000u);
    EXPECT_EQ(moves[0]->length, 0x10000u);
    EXPECT_TRUE(nor.commands.empty()) << "blocks saved for partition 0";
    EXPECT_EQ(burn_flags[0], 0);
    EXPECT_EQ(burn_flags[1], 1);
    EXPECT_TRUE(has(log, "mtd0 moved: burnt whatever its version"));
}

// Layouts that would lose a partition's bytes: refused with one line naming
// the partition and why, before anything is saved or moved.
TEST_F(Layout, APlanThatLosesBytesIsRefusedBeforeAnything) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, const char*>> moves;
        std::vector<std::pair<int, uint32_t>> payloads;
        const char* line;
    };
    const Case cases[] = {
        {"3 moved inside 2",
         {{3, "0x90200000,0x90210000"}},
         {},
         "mtd3 not moved: new region 90200000-90210000 overlaps mtd2 901a0000-904a0000"},
        {"4 into 256 KiB",
         {{4, "0x904a0000,0x904e0000"}},
         {},
         "mtd4 not moved: new region 904a0000-904e0000 cannot hold its saved block of 80000 "
         "bytes"},
        {"3 into nothing of its size",
         {{3, "0x904a0000,0x904b0000"}, {4, "0x904b0000,0x90520000"}},
         {},
         "mtd4 not moved: new region 904b0000-90520000 cannot hold its saved block of 80000 "
         "bytes"},
        {"5 and 6 swapped, no payload",
         {{5, "0x90730000,0x907b0000"}, {6, "0x90630000,0x90730000"}},
         {},
         "mtd5 not moved: the pack carries no payload for it, its contents would be lost"},
        {"5 and 6 swapped, 6 carried",
         {{5, "0x90730000,0x907b0000"}, {6, "0x90630000,0x90730000"}},
         {{6, 0x1000}},
         "mtd5 not moved: the pack carries no payload for it, its contents would be lost"},
        {"5 into less than its payload",
         {{5, "0x904a0000,0x904c0000"}},
         {{5, 0x20001}},
         "mtd5 not moved: new region 904a0000-904c0000 cannot hold its payload of 20001 bytes"},
        // On 128 KiB erase blocks: the environment's 64 KiB block could not
        // be written back alone, nor a region of an odd number of 64 KiB
        // blocks be burnt whole.
        {"3 on 128 KiB blocks",
         {{3, "0x904a0000,0x904c0000"}},
         {},
         "mtd3 not moved: its saved block of 10000 bytes is not whole erase blocks of 20000"},
        {"5 on 128 KiB blocks into 192 KiB",
         {{5, "0x904a0000,0x904d0000"}},
         {{5, 0x1000}},
         "mtd5 not moved: new region 904a0000-904d0000 is not whole erase blocks of 20000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        nor.log.clear();
        header_count = 0;
        kernel_support = 1;
        if (std::string(c.what).find("128 KiB") != std::string::npos) {
            nor.erase_sizes[3] = 0x20000;
            nor.erase_sizes[5] = 0x20000;
        }
        for (const auto& [n, value] : c.moves) {
            values[static_cast<size_t>(n)] = value;
        }
        for (const auto& [n, size] : c.payloads) {
            carry(n, size, 0);
        }
        const auto before = nor.chip;
        const auto map = nor.layout;
        std::string log;
        EXPECT_EQ(deal(&log), -1);
        EXPECT_TRUE(has(log, c.line)) << log;
        EXPECT_TRUE(kinds().empty());
        EXPECT_TRUE(nor.commands.empty());
        EXPECT_TRUE(nor.events("erase").empty());
        EXPECT_TRUE(nor.events("write").empty());
        EXPECT_EQ(nor.chip, before);
        EXPECT_EQ(nor.layout, map);
        EXPECT_EQ(region(5).start_addr, 0x90630000u);
        EXPECT_EQ(env_mtd_write + config_mtd_write + upgrader_kernel_only, 0);
        for (int k = 0; k < header_count; ++k) {
            EXPECT_EQ(burn_flags[k], 0);
        }
    }
}

// Both blocks move: saved once, verified, before the first move; written
// back from the saved files they land in the moved partitions byte for
// byte, even when another process has put something else at the paths.
TEST_F(Layout, BothBlocksMoveAndComeBackIdentical) {
    kernel_support = 1;
    values[3] = "0x90520000,0x90530000";
    values[4] = "0x904a0000,0x90520000";
    const auto env_block = nor.partition(3);
    const auto config_block = nor.partition(4);
    ASSERT_EQ(deal(), 0);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"copy3", "copy4", "relocate3", "relocate4"}));
    EXPECT_EQ(env_mtd_write, 1);
    EXPECT_EQ(config_mtd_write, 1);
    // Each copy compared with its partition, read through /dev/mtdN, before
    // the first move.
    size_t first_move = 0;
    while (nor.log[first_move].kind != "relocate") {
        ++first_move;
    }
    uint64_t read3 = 0;
    uint64_t read4 = 0;
    for (size_t i = 0; i < first_move; ++i) {
        if (nor.log[i].kind == "read") {
            (nor.log[i].partition == 3 ? read3 : read4) += nor.log[i].length;
        }
    }
    EXPECT_EQ(read3, 0x10000u);
    EXPECT_EQ(read4, 0x80000u);

    // Planted between the save and the write-back: a link and a file.
    const std::string outside = file("outside");
    testsupport::write_file(outside, std::string(0x10000, 'x'));
    ASSERT_EQ(::unlink(device->block3_path), 0);
    ASSERT_EQ(::symlink(outside.c_str(), device->block3_path), 0);
    ASSERT_EQ(::unlink(device->block4_path), 0);
    testsupport::write_file(device->block4_path, std::string(0x80000, 'y'));

    logged([&] {
        EXPECT_EQ(umount_config_mtd_on(device), 0);
        EXPECT_EQ(mtd_write_back_block_on(device, 4), 0);
        EXPECT_EQ(mtd_write_back_block_on(device, 3), 0);
    });
    EXPECT_EQ(nor.layout[3].start, 0x520000u);
    EXPECT_EQ(nor.partition(3), env_block);
    EXPECT_EQ(nor.partition(4), config_block);
    for (const Event* w : nor.events("write")) {
        EXPECT_TRUE(w->partition == 3 || w->partition == 4);
    }
}

// The saved copy's bytes are compared with the partition: a copy with one
// bit wrong is no save, and nothing moves.
TEST_F(Layout, ACopyUnlikeItsPartitionIsNoSave) {
    kernel_support = 1;
    values[4] = "0x904a0000,0x90520000";
    nor.block_copy_flip = 0x7ffff;
    nor.block_copy_fault_partition = 4;
    std::string log;
    EXPECT_EQ(deal(&log), -1);
    EXPECT_EQ(nor.commands.size(), 6u);  // one for partition 3, five for partition 4
    EXPECT_TRUE(nor.events("relocate").empty());
    EXPECT_TRUE(has(log, "mtd4 not moved: boot environment and configuration blocks not saved"));
    logged([&] { EXPECT_EQ(mtd_write_back_block_on(device, 4), kWriteBackNothingErased); });
    EXPECT_TRUE(nor.events("erase").empty());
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

// A copy one byte short is no save: five attempts, then nothing moves (and
// with it nothing that partition 3 holds), also not the partitions below 3
// that would have moved before it.
TEST_F(Layout, AFailedSaveMovesNothing) {
    kernel_support = 1;
    values[1] = "0x90020000,0x90120000";
    values[2] = "0x90120000,0x904a0000";
    values[3] = "0x90520000,0x90530000";
    values[4] = "0x904a0000,0x90520000";
    carry(1, 0x1000);
    carry(2, 0x1000);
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
    EXPECT_EQ(region(1).end_addr, 0x901a0000u);
    EXPECT_EQ(region(3).start_addr, 0x905a0000u);
    EXPECT_EQ(nor.partition(3), env_block);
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

// The kernel refuses a move: the partitions moved before it go back to
// their old regions, their entries and the flags with them.
TEST_F(Layout, ARefusedMoveMovesTheOthersBack) {
    kernel_support = 1;
    values[4] = "0x904a0000,0x90520000";
    values[5] = "0x90520000,0x905a0000";
    values[6] = "0x90630000,0x907b0000";
    carry(5, 0x1000);
    carry(6, 0x1000);
    nor.relocate_refused[6] = true;
    const auto map = nor.layout;
    std::string log;
    EXPECT_EQ(deal(&log), -1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"copy3", "copy4", "relocate4", "relocate5",
                                                 "relocate_refused6", "relocate5", "relocate4"}));
    EXPECT_TRUE(has(log, "/dev/mtd6 ioctl failed!"));
    EXPECT_TRUE(has(log, "mtd4 moved back to 905b0000-90630000"));
    EXPECT_EQ(nor.layout, map);
    EXPECT_EQ(region(4).start_addr, 0x905b0000u);
    EXPECT_EQ(region(5).start_addr, 0x90630000u);
    EXPECT_EQ(config_mtd_write, 0);
}

// The walk stops at a missing entry, before anything is moved: partition 8,
// which differs, is not moved.
TEST_F(Layout, AMissingEntryMovesNothing) {
    kernel_support = 1;
    table[7].name[0] = '\0';
    values[8] = "0x907d0000,0x907e0000";
    carry(8, 0x1000);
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
