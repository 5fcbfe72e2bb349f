// The run's journal on disk: what a run writes reads back the same, what no
// run writes is refused with its line named; and the cut point's live fault
// reads back as the same cut.
#include "tools/devsim/model/journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tools/devsim/model/profile.h"

namespace {

using devsim::CutPoint;
using devsim::Journal;
using devsim::JournalKind;
using devsim::JournalOp;

Journal sample() {
    Journal j;
    JournalOp env;
    env.kind = JournalKind::env;
    env.line = "SW_OEM 3";
    env.start = env.end = 2.5;
    JournalOp erase;
    erase.kind = JournalKind::erase;
    erase.partition = 1;
    // 0x10000 is written as 65536, the number the offset and length cases search for in the text.
    erase.offset = 0x10000;
    erase.length = 0x10000;
    erase.start = 2.5;
    erase.end = 3.1000000000000001;  // a time that needs every digit
    JournalOp write;
    write.kind = JournalKind::write;
    write.partition = 4;
    write.offset = 7;
    write.via_block = true;
    // Stored as the hex digits 00ff5aa5. The length below must agree with the number of bytes
    // here, since the reader compares the two.
    write.data = {0x00, 0xFF, 0x5A, 0xA5};
    write.length = 4;
    write.start = 3.1000000000000001;
    write.end = 3.2;
    JournalOp move;
    move.kind = JournalKind::move;
    move.partition = 6;
    move.offset = 0x7E0000;
    move.length = 0x20000;
    move.start = move.end = 3.2;
    // Copied from env, so the kind carries over and only the line and times change. Its bytes are
    // written as hex under another key, line_hex, as 5820ff01.
    JournalOp odd = env;  // bytes JSON text cannot hold
    odd.line = "X \xff\x01";
    odd.start = odd.end = 3.2;
    // Starts may not go backwards: here they run 2.5, 2.5, 3.1, 3.2, 3.2. The journal's end, 4,
    // must not lie before the last operation's end, 3.2.
    j.ops = {env, erase, write, move, odd};
    j.end = 4;
    return j;
}

class DevsimJournal : public testing::Test {
  protected:
    std::string path(const std::string& name) const { return (temp_.path / name).string(); }
    std::string text_of(const Journal& j) {
        std::string error;
        EXPECT_TRUE(devsim::write_journal(path("j"), j, error)) << error;
        std::ifstream in(path("j"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testsupport::TempDir temp_{"devsim-journal"};
};

TEST_F(DevsimJournal, WhatARunWritesReadsBackTheSame) {
    const Journal j = sample();
    std::string error;
    ASSERT_TRUE(devsim::write_journal(path("j"), j, error)) << error;
    Journal back;
    ASSERT_TRUE(devsim::read_journal(path("j"), back, error)) << error;
    // The times are compared as exact doubles, so the text must hold enough digits to give back
    // the same value.
    EXPECT_EQ(back, j);
}

TEST_F(DevsimJournal, WhatNoRunWritesIsRefusedNamingItsLine) {
    const std::string good = text_of(sample());
    const auto replaced = [&](const std::string& from, const std::string& to) {
        const size_t at = good.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return good.substr(0, at) + to + good.substr(at + from.size());
    };
    struct Case {
        std::string text, expect;
    };
    const std::vector<Case> cases = {
        {"", "line 1: no end line"},
        {replaced("{\"devsim_journal\":1}", "{\"devsim_journal\":2}"), "line 1: not a devsim"},
        {good.substr(0, good.size() - 1), "line 7: the last line has no line end"},
        {good.substr(0, good.rfind("{\"end\"")), "line 7: no end line"},
        {good + "{\"end\":5}\n", "line 8: a line after the end"},
        {replaced("\"op\":2", "\"op\":3"), "line 3: expected operation 2"},
        {replaced("\"partition\":1", "\"partition\":10"), "line 3: expected a partition"},
        {replaced("\"kind\":\"erase\"", "\"kind\":\"wipe\""), "line 3: unknown kind"},
        {replaced("\"length\":65536", "\"length\":0"), "line 3: expected an offset and a length"},
        {replaced("\"offset\":65536", "\"offset\":4294967296"), "line 3: expected an offset"},
        {replaced("00ff5aa5", "00ff5aa"), "line 4: a write's data"},
        {replaced("00ff5aa5", "00ff5aa5aa"), "line 4: a write's data"},
        {replaced("00ff5aa5", "00FF5AA5"), "line 4: a write's data"},
        {replaced("\"via\":\"mtdblock\"", "\"via\":\"nand\""), "line 4: a write goes via"},
        {replaced("\"end\":3.2,", "\"end\":3.0,"), "line 4: start and end"},
        {replaced("\"start\":3.2}", "\"start\":-1.0}"), "line 5: start and end"},
        {replaced("\"end\":3.2,\"kind\":\"move\"", "\"end\":3.2,\"kind\":\"move\",\"x\":1"),
         "line 5: unknown fields"},
        {replaced("\"line\":\"SW_OEM 3\"", "\"line\":\"\""), "line 2: an env operation"},
        {replaced("\"line_hex\":\"5820ff01\"", "\"line_hex\":\"58200a01\""),
         "line 6: an env operation"},  // a line end inside the line
        {replaced("{\"end\":4.0}", "{\"end\":3.0}"), "line 7: the end is not"},
        {replaced("\"op\":5,\"start\":3.2", "\"op\":5,\"start\":2.0"),
         "line 6: the operation starts before the one before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        {
            // The inner block closes the stream, so the whole text is in the file before the
            // reader opens it. Truncating removes what a longer earlier case left behind.
            std::ofstream out(path("bad"), std::ios::trunc);
            out << c.text;
        }
        Journal j;
        j.end = 99;
        std::string error;
        EXPECT_FALSE(devsim::read_journal(path("bad"), j, error));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the message begins with the journal's path.
        EXPECT_EQ(error.rfind("journal " + path("bad") + " ", 0), 0u) << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(j.end, 99);  // nothing taken from a bad journal
    }
    std::string error;
    Journal j;
    // The path is a folder. Linux lets a folder be opened for reading, so the reader has to check
    // the file type to give this message.
    EXPECT_FALSE(devsim::read_journal(temp_.path.string(), j, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// A cut point's live fault, read by the profile, is the same cut point.
TEST(DevsimCutPoint, TheLiveSettingReadsBackAsTheSameCut) {
    // A cut is a count of finished operations and the fraction done of the next one. The values
    // 1.0 / 3 and 1e-7 check that the fraction's text loses no digits.
    for (const CutPoint cut : {CutPoint{0, 0}, CutPoint{12, 0}, CutPoint{0, 0.5}, CutPoint{7, 0.1},
                               CutPoint{7, 1.0 / 3}, CutPoint{90, 0.999}, CutPoint{3, 1e-7}}) {
        const std::string text = devsim::power_cut_setting(cut);
        SCOPED_TRACE(text);
        devsim::ProfileSetting s;
        std::string error;
        ASSERT_TRUE(devsim::parse_profile_setting(text, s, error)) << error;
        devsim::Profile p;
        ASSERT_TRUE(devsim::load_profile(nullptr, {s}, p, error)) << error;
        // A cut between operations and one inside an operation use different profile fields, and
        // the unused one stays at -1.
        if (cut.fraction == 0) {
            EXPECT_EQ(p.power_cut_after_ops, cut.ops);
            EXPECT_EQ(p.power_cut_at_op, -1);
        } else {
            EXPECT_EQ(p.power_cut_after_ops, -1);
            // cut.ops counts finished operations, while this field numbers from 1 the operation
            // being cut: with {7, 0.1} the power goes during operation 8.
            EXPECT_EQ(p.power_cut_at_op, cut.ops + 1);
            // An exact comparison, so the fraction cannot be found by subtracting in doubles: 8.1
            // - 8 gives 0.0999999999999996, not 0.1.
            EXPECT_EQ(p.power_cut_at_fraction, cut.fraction);
        }
    }
    EXPECT_EQ(devsim::power_cut_setting({4, 0.5}), "faults.power_cut_at=5.5");

    Journal j;
    // With three operations, {3, 0} is the last valid cut, and {3, 0.5} would need a fourth. The
    // fraction runs from 0 up to but not including 1: {1, 1.0} is refused, and the same moment is
    // written {2, 0}.
    j.ops.resize(3);
    for (const auto& [cut, valid] :
         std::vector<std::pair<CutPoint, bool>>{{{0, 0}, true},
                                                {{2, 0.5}, true},
                                                {{3, 0}, true},  // after the last operation
                                                {{3, 0.5}, false},
                                                {{4, 0}, false},
                                                {{-1, 0}, false},
                                                {{1, 1.0}, false},
                                                {{1, -0.1}, false}}) {
        EXPECT_EQ(devsim::valid_cut(j, cut), valid) << cut.ops << "+" << cut.fraction;
    }
}

}  // namespace
