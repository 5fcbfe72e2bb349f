#include "tools/devsim/nor/nor_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

TEST(NorRules, ProgrammingOnlyClearsBitsAndCountsBytesThatWantedARise) {
    // 19 bytes: two eight-byte words and a tail, a rise in each part.
    std::vector<uint8_t> cells(19, 0xFF), data(19, 0x5A);
    cells[3] = 0x0F;   // asks 0x50 to rise: left 0x0A
    cells[12] = 0xF0;  // 0x0A to rise: left 0x50
    cells[17] = 0x00;  // every bit of 0x5A: left 0x00
    cells[5] = 0x5A;   // already there: no rise
    EXPECT_EQ(nor::program(cells.data(), data.data(), cells.size()), 3u);
    std::vector<uint8_t> want(19, 0x5A);
    want[3] = 0x0A;
    want[12] = 0x50;
    want[17] = 0x00;
    EXPECT_EQ(cells, want);

    nor::erase(cells.data(), cells.size());
    EXPECT_EQ(cells, std::vector<uint8_t>(19, 0xFF));
    nor::hold_low(cells.data() + 2, 3, 0xFE);
    EXPECT_EQ(cells[1], 0xFF);
    EXPECT_EQ(cells[2], 0xFE);
    EXPECT_EQ(cells[4], 0xFE);
    EXPECT_EQ(cells[5], 0xFF);
}

TEST(NorRules, RequestsAreHeldToThePartitionEnd) {
    EXPECT_EQ(nor::write_span(0, 100, 4096), 100);
    EXPECT_EQ(nor::write_span(4000, 200, 4096), 96);  // across the end: cut short
    EXPECT_EQ(nor::write_span(4096, 1, 4096), -ENOSPC);
    EXPECT_EQ(nor::write_span(5000, 0, 4096), -ENOSPC);
    EXPECT_EQ(nor::read_span(4000, 200, 4096), 96u);
    EXPECT_EQ(nor::read_span(4096, 1, 4096), 0u);
}

TEST(NorRules, EraseRequests) {
    constexpr uint64_t kBlock = 0x10000, kSize = 4 * kBlock;
    struct Case {
        uint64_t start, length;
        nor::Erase want;
    };
    for (const Case& c : std::vector<Case>{
             {0, kSize, nor::Erase::whole_blocks},
             {kBlock, kBlock, nor::Erase::whole_blocks},
             {kBlock, 0, nor::Erase::empty},
             {1, 0, nor::Erase::empty},  // empty is done before the alignment check
             {kSize, 0, nor::Erase::invalid},
             {kBlock, kSize, nor::Erase::invalid},  // past the end
             {1, kBlock, nor::Erase::invalid},
             {0, kBlock + 1, nor::Erase::invalid},
         }) {
        EXPECT_EQ(nor::check_erase(c.start, c.length, kSize, kBlock), c.want)
            << c.start << "+" << c.length;
    }
}

TEST(NorRules, MovesAndFaultyBlocks) {
    constexpr uint64_t kBlock = 0x1000, kChip = 16 * kBlock;
    EXPECT_TRUE(nor::valid_move(kBlock, kBlock, kBlock, kChip));
    EXPECT_TRUE(nor::valid_move(0, kChip, kBlock, kChip));
    EXPECT_FALSE(nor::valid_move(kBlock, 0, kBlock, kChip));
    EXPECT_FALSE(nor::valid_move(1, kBlock, kBlock, kChip));
    EXPECT_FALSE(nor::valid_move(0, kBlock + 1, kBlock, kChip));
    EXPECT_FALSE(nor::valid_move(kBlock, kChip, kBlock, kChip));

    // Block 2 is [0x2000, 0x3000).
    EXPECT_EQ(nor::before_bad_block(-1, kBlock, 0, 0x8000), 0x8000u);
    EXPECT_EQ(nor::before_bad_block(2, kBlock, 0, 0x2000), 0x2000u);  // stops short of it
    EXPECT_EQ(nor::before_bad_block(2, kBlock, 0, 0x2001), 0x2000u);
    EXPECT_EQ(nor::before_bad_block(2, kBlock, 0x2800, 16), 0u);   // begins inside it
    EXPECT_EQ(nor::before_bad_block(2, kBlock, 0x3000, 16), 16u);  // past it
}

TEST(NorRules, PowerCutAfterACount) {
    const nor::CutAfter never{-1, 1000};
    EXPECT_EQ(never.allowed(500), 500u);
    EXPECT_FALSE(never.reached_by(500));

    const nor::CutAfter soon{100, 60};  // 40 units left
    EXPECT_EQ(soon.allowed(10), 10u);
    EXPECT_FALSE(soon.reached_by(39));
    EXPECT_EQ(soon.allowed(50), 40u);
    EXPECT_TRUE(soon.reached_by(40));

    const nor::CutAfter now{0, 0};  // the cut falls before the first unit
    EXPECT_EQ(now.allowed(1), 0u);
    EXPECT_TRUE(now.reached_by(0));
    EXPECT_EQ((nor::CutAfter{5, 9}).allowed(1), 0u);  // spent past it
}

}  // namespace
