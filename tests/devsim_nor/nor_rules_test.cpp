#include "tools/devsim/nor/nor_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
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

// A block of old data (every byte value, so that no byte already reads as a
// torn one) torn at fraction f at flash offset 0x1A0000.
std::vector<uint8_t> torn_block(double f, uint64_t seed = 7) {
    std::vector<uint8_t> b(0x10000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 37 + 11);
    nor::torn_erase(b.data(), b.size(), 0x1A0000, seed, f);
    return b;
}

TEST(NorTornRules, AnInterruptedEraseReadsAsNeitherItsOldNorItsErasedBytes) {
    const std::vector<uint8_t> old = torn_block(0), erased(0x10000, 0xFF);
    EXPECT_EQ(torn_block(0), old);  // cut at its very start: nothing done yet
    for (const double f : {0.01, 0.1, 0.24, 0.25, 0.3, 0.5, 0.9, 0.999999}) {
        SCOPED_TRACE(f);
        const std::vector<uint8_t> b = torn_block(f);
        EXPECT_NE(b, old);
        EXPECT_NE(b, erased);
    }
    // Early, while the chip programs the block to 0: a prefix of zeros.
    const std::vector<uint8_t> early = torn_block(0.125);
    EXPECT_EQ(std::vector<uint8_t>(early.begin(), early.begin() + 0x8000),
              std::vector<uint8_t>(0x8000, 0x00));
    EXPECT_TRUE(std::equal(early.begin() + 0x8000, early.end(), old.begin() + 0x8000));
}

TEST(NorTornRules, ATornEraseRaisesMoreBitsTheLaterTheCutAndIsTheSameForTheSameSeed) {
    const auto ones = [](const std::vector<uint8_t>& b) {
        size_t n = 0;
        for (const uint8_t c : b)
            n += static_cast<size_t>(__builtin_popcount(c));
        return n;
    };
    const std::vector<uint8_t> a = torn_block(0.4), b = torn_block(0.8);
    EXPECT_EQ(torn_block(0.4), a);
    EXPECT_NE(torn_block(0.4, 8), a);  // another seed, other bits
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i] & ~b[i], 0) << "byte " << i << ": a bit up at 0.4 fell by 0.8";
    const size_t bits = a.size() * 8;
    // About the erase's share past its first quarter: 0.2 and 0.733 of the bits.
    EXPECT_NEAR(static_cast<double>(ones(a)) / static_cast<double>(bits), 0.2, 0.01);
    EXPECT_NEAR(static_cast<double>(ones(b)) / static_cast<double>(bits), 0.733, 0.01);
}

TEST(NorTornRules, AnInterruptedWriteLandsWholeUnitsFromItsStart) {
    struct Case {
        uint64_t at;
        size_t n;
        uint32_t unit;
        double f;
        size_t want;
    };
    for (const Case& c : std::vector<Case>{
             {0x1000, 256, 32, 0.5, 128},   // aligned: 4 of 8 units
             {0x1000, 256, 32, 0.49, 96},   // 125.4 bytes' time: the fourth unit not done
             {0x1000, 256, 32, 0.0, 0},     // nothing yet
             {0x1000, 256, 32, 0.99, 224},  // never the whole request
             {0x1010, 64, 32, 0.5, 16},     // unaligned start: the first unit ends at 0x1020
             {0x1010, 64, 32, 0.2, 0},      // 12 bytes' time: that unit not done
             {0x1000, 10, 32, 0.9, 0},      // a request inside one unit: all or nothing
             {0x1000, 100, 1, 0.37, 37},    // byte by byte
             {0x1000, 100, 2, 0.37, 36},    // word by word
         }) {
        SCOPED_TRACE(testing::Message()
                     << c.at << "+" << c.n << " unit " << c.unit << " at " << c.f);
        EXPECT_EQ(nor::torn_write_prefix(c.at, c.n, c.unit, c.f), c.want);
    }
}

TEST(NorTornRules, ATornEnvironmentLineKeepsTheOldValueOrSetsAPrefixOfTheNew) {
    struct Case {
        const char* line;
        double f;
        std::optional<std::string> want;
    };
    // "SW_OEM 1234": the name and blank are 7 of its 11 bytes.
    for (const Case& c : std::vector<Case>{
             {"SW_OEM 1234", 0.0, std::nullopt},
             {"SW_OEM 1234", 0.5, std::nullopt},   // 5 bytes: inside the name
             {"SW_OEM 1234", 0.64, std::nullopt},  // 7 bytes: the blank, no value yet
             {"SW_OEM 1234", 0.73, "SW_OEM 1"},
             {"SW_OEM 1234", 0.99, "SW_OEM 123"},   // never the whole value
             {"SW_OEM  1234", 0.67, std::nullopt},  // only blanks of the value yet
             {"SW_OEM", 0.9, std::nullopt},         // a clearing line: all or nothing
         }) {
        SCOPED_TRACE(testing::Message() << c.line << " at " << c.f);
        EXPECT_EQ(nor::torn_env_line(c.line, c.f), c.want);
    }
}

}  // namespace
