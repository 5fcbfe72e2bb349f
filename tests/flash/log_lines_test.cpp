// Every log line of the flash code, compared whole and in order, with its
// severity (l3 error, l6 info, l7 debug): a line at the wrong level, one too
// many, one missing or one out of place shows here, where a search for a text
// in the output would still pass. Shell commands are echoed by the flash
// ("[sh] ...") so that a line logged before or after its command is told apart.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "flash/burn.h"
#include "flash/format.h"
#include "flash/mtd.h"
#include "flash/mtd_layout.h"

namespace flashtest {
namespace {

using Lines = std::vector<std::string>;

// Puts n copies of the list end to end: times(2, kEraseDone) is two "l7: erase done" lines, and an
// n of 0 gives an empty list.
Lines times(int n, const Lines& lines) {
    Lines v;
    for (int i = 0; i < n; ++i) {
        v.insert(v.end(), lines.begin(), lines.end());
    }
    return v;
}

// The left list is taken by value and grown, so a shared constant such as kEraseDone keeps its
// single line after being used on the left.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stream flushes and closes on return, so code that opens the path next sees the full size.
// Truncation drops whatever a former call left there.
void write_bytes(const std::string& path, size_t size) {
    const auto bytes = pattern(size, 1);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Logged once per erase call, not once per block: the call for two blocks in Erase expects it
// once, while the 0x80000 byte write expects it eight times.
const Lines kEraseDone = {"l7: erase done"};

class LogLines : public FlashTest {
  protected:
    void SetUp() override {
        // The base goes first, so that nothing it does to nor can undo the echo flag.
        FlashTest::SetUp();
        nor.echo_shell = true;
    }
    // Runs fn once under the log capture and splits the output into lines. Expectations placed
    // inside fn still count, so a return value and its log can be checked in the same run.
    template <typename Fn>
    Lines lines(Fn fn) {
        return transcript(logged(fn));
    }
};

TEST_F(LogLines, Erase) {
    const int fd = nor.open_device(5);
    EXPECT_EQ(lines([&] { non_region_erase_on(device, fd, 0, 2); }), kEraseDone);
    nor.erase_sizes.fill(0x20000);
    // The braced list needs its parentheses: the preprocessor would otherwise split the macro
    // arguments at the comma. A reported size of 0x20000 logs an error line but does not stop the
    // erase, so "erase done" still follows.
    EXPECT_EQ(
        lines([&] { non_region_erase_on(device, fd, 0, 1); }),
        (Lines{"l3: ------------FLASH_BLOCK_SIZE------ERROR---------------", "l7: erase done"}));
    nor.erase_sizes.fill(0x10000);
    nor.erase_fail_partition = 5;
    nor.erase_fail_block = 0;
    // A failed block ends the call with no line of its own, neither "erase done" nor an error,
    // hence the empty list.
    EXPECT_EQ(lines([&] { non_region_erase_on(device, fd, 0, 1); }), (Lines{}));
    nor.close_device(fd);
}

TEST_F(LogLines, WholeFileWrite) {
    const std::string image = file("image");
    write_bytes(image, 0x80000);
    // Sizes are logged in hex without a prefix. 0x80000 bytes are eight blocks of 0x10000, and the
    // eight erase lines stand together before the first write line, so erases and writes may not
    // alternate.
    EXPECT_EQ(
        lines([&] { mtd_write_on(device, 4, 0x80000, image.c_str()); }),
        (Lines{"l7: file size:80000 "} + times(8, kEraseDone) + times(8, {"l7: mtd_write :4 "})));

    // Each case asks for a write of 0x10000 bytes and must return -1; only the file and the device
    // index differ.
    struct Case {
        const char* what;
        size_t file_size;  // 0: no file at all
        // Looked at only when file_size is 0, to tell an existing file of no bytes from a missing
        // one.
        bool empty_file;
        int index;
        Lines want;
    };
    const std::string other = file("other");
    const Case cases[] = {
        {"no file", 0, false, 3, {"l7: " + other + " File open failed!"}},
        // The mapping comes before the size check: an empty file fails there.
        {"empty file", 0, true, 3, {"l7: file size:0 ", "l7: memory map failed!"}},
        {"one byte short",
         0xffff,
         false,
         3,
         {"l7: file size:ffff ", "l3: " + other + " size error"}},
        {"no device", 0x10000, false, 10, {"l7: file size:10000 ", "l3: /dev/mtd10 open failed!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case without the former case's file, so the cases do not depend on their
        // order. The result is ignored because the file may not exist yet.
        std::remove(other.c_str());
        if (c.file_size > 0) {
            write_bytes(other, c.file_size);
        } else if (c.empty_file) {
            // A temporary that creates the file and closes it at once. With round brackets instead
            // of braces this would declare a new variable named other and create nothing.
            std::ofstream{other};
        }
        EXPECT_EQ(
            lines([&] { EXPECT_EQ(mtd_write_on(device, c.index, 0x10000, other.c_str()), -1); }),
            c.want);
    }
}

TEST_F(LogLines, RelocationProbeAndMove) {
    const Lines start = {"l7: kernel_support_mtd_repair_check "};
    EXPECT_EQ(lines([&] { kernel_support_mtd_repair_check_on(device); }), start);
    // The faults add up from here on: both refusals are still set when mtd0 goes missing below,
    // yet only the open failure is logged then, because the probe ends before any request.
    nor.probe_refused[0] = true;
    EXPECT_EQ(lines([&] { kernel_support_mtd_repair_check_on(device); }),
              (start + Lines{"l7: /dev/mtd0 ioctl failed!"}));
    nor.probe_refused[1] = true;
    EXPECT_EQ(lines([&] { kernel_support_mtd_repair_check_on(device); }),
              (start + Lines{"l7: /dev/mtd0 ioctl failed!", "l7: /dev/mtd1 ioctl failed!"}));
    nor.missing[0] = true;
    EXPECT_EQ(lines([&] { kernel_support_mtd_repair_check_on(device); }),
              (start + Lines{"l7: /dev/mtd0 open failed!"}));

    EXPECT_EQ(lines([&] { mtd_addr_repair_on(device, 4, 0x100000, 0x80000); }),
              (Lines{"l7: offset:100000 size:80000"}));
    // Index 10 is turned down without a line. Index 0 is still missing from the probe above and
    // shows that the offset line is logged only once the device is open.
    EXPECT_EQ(lines([&] { mtd_addr_repair_on(device, 10, 0x100000, 0x80000); }), (Lines{}));
    EXPECT_EQ(lines([&] { mtd_addr_repair_on(device, 0, 0x100000, 0x80000); }),
              (Lines{"l7: /dev/mtd0 open failed!"}));
    // With the device open but the move refused, the offset line comes first, so it tells of a
    // request and not of a completed move.
    nor.relocation_supported = false;
    EXPECT_EQ(lines([&] { mtd_addr_repair_on(device, 4, 0x200000, 0x80000); }),
              (Lines{"l7: offset:200000 size:80000", "l7: /dev/mtd4 ioctl failed!"}));
}

class BurnLines : public LogLines {
  protected:
    // Burns 0x20000 bytes into each partition of ids (regions of two blocks).
    Lines burn(const std::vector<int>& ids) {
        // The data of entry k starts at k * 0x20000: for ids {1, 5} the pack has 0x40000 bytes and
        // the data for partition 5 begins at 0x20000.
        std::vector<uint8_t> pack(0x20000 * ids.size(), 0x5a);
        Partition_Header headers[kMaxPartitions] = {};
        int flags[kMaxPartitions] = {};
        for (size_t k = 0; k < ids.size(); ++k) {
            headers[k].partition_id = static_cast<uint32_t>(ids[k]);
            headers[k].partition_offset = static_cast<uint32_t>(k * 0x20000);
            headers[k].partition_size = 0x20000;
            flags[k] = 1;
        }
        env_info env[kEnvTableSize] = {};
        // The table is filled anew on each call, so a test has to set nor.layout before it calls
        // burn.
        table_from_map(env);
        if (drop_mtd6) {
            // An empty name is what marks a partition as absent; the region of the entry is left
            // as it was.
            env[6].name[0] = '\0';
        }
        CBasicUI ui;
        return lines([&] {
            upgrader_burn_flash_on(device, pack.data(), env, static_cast<int>(ids.size()), headers,
                                   flags, &ui);
        });
    }
    bool drop_mtd6 = false;
};

TEST_F(BurnLines, OnePartition) {
    // 0x650000 - 0x630000 is 0x20000, two blocks, each erased by its own call. The data fills them
    // exactly, which leaves a last size of 0.
    nor.layout[5] = {0x630000, 0x650000};
    EXPECT_EQ(burn({5}),
              (Lines{"l6: mtd5 start_addr:90630000 end_addr:90650000"} + times(2, kEraseDone) +
               Lines{"l7: blocks :2 size:20000", "l7: last size:0"}));
}

TEST_F(BurnLines, KernelOnly) {
    upgrader_kernel_only = 1;
    nor.layout[1] = {0x020000, 0x040000};
    // Partition 1 is burned in full, while partition 5 gets only the two l6 lines: no region,
    // erase or write line may appear for it.
    EXPECT_EQ(burn({1, 5}), (Lines{"l6: upgrader_kernel_only is AVAILABLE ",
                                   "l6: mtd1 start_addr:90020000 end_addr:90040000"} +
                             times(2, kEraseDone) +
                             Lines{"l7: blocks :2 size:20000", "l7: last size:0",
                                   "l6: upgrader_kernel_only is AVAILABLE ",
                                   "l6: ppartition_addr->partition_id:5"}));
}

TEST_F(BurnLines, Failures) {
    nor.layout[6] = {0x6b0000, 0x6d0000};
    const Lines region = {"l6: mtd6 start_addr:906b0000 end_addr:906d0000"};
    // The faults are set one stage later each time, and each is cleared before the next so that
    // the burn gets that far. The table check comes before the region line, so that line is absent
    // here.
    drop_mtd6 = true;
    EXPECT_EQ(burn({6}), (Lines{"l3: mtd6 isnot exist!", "l3: UPD_MSG_MTD_ENV_LOSED"}));
    drop_mtd6 = false;
    nor.missing[6] = true;
    EXPECT_EQ(burn({6}),
              (region + Lines{"l3: /dev/mtd6 open failed!", "l3: UPD_MSG_MTD_ADDR_ERR"}));
    nor.missing[6] = false;
    nor.erase_fail_partition = 6;
    // Block 0 succeeds and block 1 fails, which leaves one "erase done" before the error.
    nor.erase_fail_block = 1;
    EXPECT_EQ(burn({6}), (region + kEraseDone + Lines{"l3: UPD_MSG_FLASH_ERASE_ERR"}));
    nor.erase_fail_partition = -1;
    nor.write_fail_partition = 6;
    nor.write_fail_block = 1;
    // Both erases are over before the write starts. The "blocks" line precedes the writing and
    // "last size" follows it, so a failed write shows only the first.
    EXPECT_EQ(burn({6}), (region + times(2, kEraseDone) +
                          Lines{"l7: blocks :2 size:20000", "l3: UPD_MSG_FLASH_WRITE_ERR"}));
}

TEST_F(LogLines, Format) {
    env_info table[kEnvTableSize] = {};
    table_from_map(table);
    // 0x906e0000 - 0x906b0000 is 0x30000, three blocks and so three erase lines.
    table[6].set_region(0x906b0000, 0x906e0000);
    const Lines region = {"l6: mtd6 start_addr:906b0000 end_addr:906e0000"};
    EXPECT_EQ(lines([&] { fmt_one_partition_on(device, table, 6); }),
              region + times(3, kEraseDone));
    nor.missing[6] = true;
    EXPECT_EQ(lines([&] { fmt_one_partition_on(device, table, 6); }),
              (region + Lines{"l3: /dev/mtd6 open failed!"}));
    table[6].name[0] = '\0';
    EXPECT_EQ(lines([&] { fmt_one_partition_on(device, table, 6); }),
              (Lines{"l3: mtd6 isnot exist!"}));
}

class LayoutLines : public LogLines {
  protected:
    void SetUp() override {
        LogLines::SetUp();
        nor.layout[2] = {0x1a0000, 0x4a0000};  // room for a move
        table_from_map(table);
        values = layout_values();
    }
    Lines deal() {
        write_layout(values);
        return lines([&] {
            if (mtd_config_deal_on(device, table, headers, header_count, burn_flags) == 0) {
                mtd_config_apply_on(device, table);
            }
        });
    }
    // "str_buf:" lines of keys first .. last, as the file holds them.
    Lines read_lines(int first, int last) const {
        Lines v;
        for (int i = first; i <= last; ++i) {
            v.push_back("l7: str_buf:" + values[static_cast<size_t>(i)]);
        }
        return v;
    }
    Lines compared(int first, int last) const {
        Lines v;
        for (int i = first; i <= last; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, "l6: mtd%d start_addr:%x end_addr:%x", i,
                          kCpuBase + nor.layout[static_cast<size_t>(i)].start,
                          kCpuBase + nor.layout[static_cast<size_t>(i)].end);
            v.push_back(line);
        }
        return v;
    }
    env_info table[kEnvTableSize] = {};
    std::array<std::string, 10> values;
};

TEST_F(LayoutLines, PartitionFourMoves) {
    kernel_support = 1;
    // The size stays 0x90520000 - 0x904a0000 = 0x80000; only the start moves, and it is logged as
    // flash offset 4a0000. The second "cat_env_config_block" has no commands after it because the
    // blocks are already saved.
    values[4] = "0x904a0000,0x90520000";
    const std::string cat3 = "/tmp/bin/cat /dev/mtdblock/3";
    const std::string cat4 = "/tmp/bin/cat /dev/mtdblock/4";
    // The whole layout compared first; the log line comes before its
    // command, whose output lands in the file the program made.
    const Lines want = read_lines(0, 9) + compared(0, 9) +
                       Lines{"l7: cat_env_config_block",
                             "l6: shellcmd:" + cat3 + " > " + file("mtdblock3"),
                             "[sh] " + cat3,
                             "l6: shellcmd:" + cat4 + " > " + file("mtdblock4"),
                             "[sh] " + cat4,
                             "l7: mtd_diffrent_deal mtd4",
                             "l7: cat_env_config_block",
                             "l7: offset:4a0000 size:80000"};
    EXPECT_EQ(deal(), want);
}

TEST_F(LayoutLines, WithoutKernelSupportTheComparisonEndsAtTheFirstDifference) {
    values[4] = "0x904a0000,0x90520000";
    // A second difference that must not be reached: the comparison stops at mtd4, so mtd5 to mtd9
    // have no lines.
    values[6] = "0x906c0000,0x907b0000";
    const Lines want =
        read_lines(0, 9) + compared(0, 4) + Lines{"l6: kernel_support is UNAVAILABLE"};
    EXPECT_EQ(deal(), want);
}

TEST_F(LayoutLines, ReadingStopsAtTheFirstBadValue) {
    // The end lies 0x8000 past a block boundary and is refused; 0x905a0000 below is accepted. No
    // comparison line follows a refused value.
    values[2] = "0x901a0000,0x905a8000";
    EXPECT_EQ(deal(), (read_lines(0, 2) +
                       Lines{"l3: " + file("mtd.conf") + ": mtd2 missing or not a valid region"}));
    values[2] = "0x901a0000,0x905a0000";
    values[9] = "";
    EXPECT_EQ(deal(), (read_lines(0, 9) +
                       Lines{"l3: " + file("mtd.conf") + ": mtd9 missing or not a valid region"}));
}

TEST_F(LayoutLines, UnmountLogsEachCommandAfterItRan) {
    const std::string umount = "/tmp/bin/umount /etc/; /tmp/bin/umount /config/";
    const Lines attempt = {"[sh] " + umount, "l6: shellcmd:" + umount};
    EXPECT_EQ(lines([&] { umount_config_mtd_on(device); }), attempt);
    // A wait status with exit code 1 in its high byte. A failing unmount is tried five times, a
    // successful one once.
    nor.umount_status = 1 << 8;
    EXPECT_EQ(lines([&] { umount_config_mtd_on(device); }), times(5, attempt));
}

TEST_F(LayoutLines, SavedBlocksOnce) {
    // This first call does the saving outside the capture, so the second one may log its name but
    // run no shell command.
    EXPECT_EQ(cat_env_config_block_on(device), 0);
    EXPECT_EQ(lines([&] { cat_env_config_block_on(device); }), (Lines{"l7: cat_env_config_block"}));
}

}  // namespace
}  // namespace flashtest
