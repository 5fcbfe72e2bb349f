// Partition formatting on the in-memory flash: every whole block of the
// recorded region, stopping at the first failure.
#include <gtest/gtest.h>

#include "fixture.h"
#include "flash/format.h"

namespace flashtest {
namespace {

// Runs the formatting calls against the simulated flash and judges them by the event log, the
// partition's bytes and the captured output. Each test builds its own environment table from the
// flash's map, then alters entry 6, so the recorded region can differ from the real partition. The
// erased offsets are compared in log order, which checks both which blocks were reached and where
// the walk stopped.
class Format : public FlashTest {
  protected:
    // A failed erase does not appear here, since the log keeps it under another kind than "erase".
    std::vector<uint64_t> erased(int partition) const {
        std::vector<uint64_t> v;
        for (const Event* e : nor.events("erase")) {
            if (e->partition == partition) {
                v.push_back(e->offset);
            }
        }
        return v;
    }
};

TEST_F(Format, ErasesTheWholeBlocksOfTheRecordedRegion) {
    struct Case {
        uint32_t length;
        std::vector<uint64_t> offsets;
    };
    const Case cases[] = {
        {0x30000, {0, 0x10000, 0x20000}},
        {0x18000, {0}},
        {0x8000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        nor.log.clear();
        // Zeros cover one block more than the longest case, so a byte past the erased part can
        // show an erase that went too far.
        nor.fill(6, std::vector<uint8_t>(0x40000, 0));
        env_info table[kEnvTableSize] = {};
        table_from_map(table);
        // A length of 0x18000 holds one whole block; the 0x8000 left over must stay unerased, so
        // only offset 0 is expected.
        table[6].set_region(0x906b0000, 0x906b0000 + c.length);
        const std::string log = logged([&] { fmt_one_partition_on(device, table, 6); });
        EXPECT_EQ(erased(6), c.offsets);
        EXPECT_TRUE(has(log, "mtd6 start_addr:906b0000 end_addr:"));
        const auto content = nor.partition(6);
        const size_t done = c.offsets.size() * 0x10000;
        EXPECT_TRUE(std::all_of(content.begin(), content.begin() + static_cast<long>(done),
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(content[done], 0);
        EXPECT_EQ(nor.open_now, 0);
    }
}

TEST_F(Format, MissingEntryOpensNothing) {
    env_info table[kEnvTableSize] = {};
    table_from_map(table);
    // An empty name alone makes the entry missing, though its region is still filled in.
    table[6].name[0] = '\0';
    const std::string log = logged([&] { fmt_one_partition_on(device, table, 6); });
    EXPECT_TRUE(has(log, "mtd6 isnot exist!"));
    EXPECT_TRUE(nor.log.empty());
}

TEST_F(Format, StopsAtTheFirstFailedBlock) {
    env_info table[kEnvTableSize] = {};
    table_from_map(table);
    table[6].set_region(0x906b0000, 0x906e0000);
    nor.erase_fail_partition = 6;
    // Blocks count from 0, so the erase at 0x10000 fails after the one at 0 succeeded.
    nor.erase_fail_block = 1;
    logged([&] { fmt_one_partition_on(device, table, 6); });
    EXPECT_EQ(erased(6), std::vector<uint64_t>{0});
    size_t infos = nor.events("info").size();
    EXPECT_EQ(infos, 2u);  // the third block was not attempted
    EXPECT_EQ(nor.open_now, 0);

    nor.missing[6] = true;
    const std::string log = logged([&] { fmt_one_partition_on(device, table, 6); });
    EXPECT_TRUE(has(log, "/dev/mtd6 open failed!"));
}

TEST_F(Format, OldPartitionFormattingDoesNothing) {
    env_info table[kEnvTableSize] = {};
    table_from_map(table);
    Rom_Header header{};
    const std::string log = logged([&] { fmt_old_partition(&header, table); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(nor.log.empty());
}

}  // namespace
}  // namespace flashtest
