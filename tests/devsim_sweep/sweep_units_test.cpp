// The sweep's own reasoning, without a device: the operations a timeline
// holds, their phases, the cut points, the judgement of a device state and
// the ranges of the summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/devsim/batch/junit.h"
#include "tools/devsim/options/upgrade_options.h"
#include "tools/devsim/sweep/judge.h"
#include "tools/devsim/sweep/operations.h"
#include "tools/devsim/sweep/results.h"

namespace {

using namespace devsim::sweep;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Erase block size handed to operations_of; an erase event counts one operation per block of this
// size, so the timeline's length of 131072 makes two.
constexpr uint64_t kBlock = 0x10000;

// A layout upgrade's journal: an env line, two moves, a two-block erase,
// three write requests, a one-block erase.
devsim::Journal layout_journal() {
    using devsim::JournalKind;
    devsim::Journal j;
    const auto op = [&](JournalKind kind, int partition, uint32_t offset, uint32_t length,
                        double start, double end) {
        devsim::JournalOp o;
        o.kind = kind;
        o.partition = partition;
        o.offset = offset;
        o.length = length;
        o.start = start;
        o.end = end;
        if (kind == JournalKind::write) {
            o.data.assign(length, 0x5a);
        }
        j.ops.push_back(o);
    };
    devsim::JournalOp env;
    env.kind = JournalKind::env;
    env.line = "SW_OEM 0";
    env.start = env.end = 0.2;
    j.ops.push_back(env);
    op(JournalKind::move, 3, 131072, 65536, 3.0, 3.0);
    op(JournalKind::move, 4, 0, 131072, 3.1, 3.1);
    op(JournalKind::erase, 4, 0, kBlock, 3.2, 3.8);
    op(JournalKind::erase, 4, kBlock, kBlock, 3.8, 4.4);
    for (uint32_t k = 0; k < 3; ++k) {
        op(JournalKind::write, 4, k * 1000, 1000, 4.5 + k * 0.001, 4.501 + k * 0.001);
    }
    op(JournalKind::erase, 1, kBlock, kBlock, 4.6, 5.2);
    j.end = 6.0;
    return j;
}

TEST(SweepOperations, EachBlockRequestMoveAndLineIsOneOperation) {
    const std::vector<Operation> ops = operations_of(layout_journal());
    ASSERT_EQ(ops.size(), 9u);
    std::vector<std::string> kinds;
    for (const Operation& op : ops) {
        kinds.push_back(op.kind + (op.partition >= 0 ? std::to_string(op.partition) : ""));
        EXPECT_EQ(op.number, static_cast<long>(kinds.size()));
    }
    EXPECT_THAT(kinds, ElementsAre("env", "move3", "move4", "erase4", "erase4", "write4", "write4",
                                   "write4", "erase1"));
    EXPECT_EQ(ops[0].name, "SW_OEM");
    EXPECT_EQ(ops[1].offset, 131072u);
    EXPECT_EQ(ops[4].offset, kBlock);  // the second block of the erase
    EXPECT_EQ(ops[6].offset, 1000u);
    EXPECT_DOUBLE_EQ(ops[8].start, 4.6);
    EXPECT_DOUBLE_EQ(ops[8].end, 5.2);
    EXPECT_TRUE(operations_of(devsim::Journal{}).empty());
}

TEST(SweepOperations, PhasesAndCutPoints) {
    const std::vector<Phase> phases = phases_of(operations_of(layout_journal()));
    std::vector<std::string> labels;
    for (const Phase& p : phases) {
        labels.push_back(phase_label(p) + " " + std::to_string(p.first) + "-" +
                         std::to_string(p.last));
    }
    EXPECT_THAT(labels, ElementsAre("boot environment 1-1", "moving mtd3 (env) 2-2",
                                    "moving mtd4 (config) 3-3", "erasing mtd4 (config) 4-5",
                                    "writing mtd4 (config) 6-8", "erasing mtd1 (kernel) 9-9"));
    // Every operation, or every K-th with each phase's ends, always 0 and n.
    EXPECT_THAT(cut_points(9, 4, phases), ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 8, 9}));
    EXPECT_THAT(cut_points(9, 0, {}), ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_THAT(cut_points(9, 1, phases), ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_THAT(cut_points(9, 7, {}), ElementsAreArray({0, 7, 9}));
    EXPECT_THAT(cut_points(0, 5, {}), ElementsAreArray({0}));
    EXPECT_EQ(phase_of(0, phases), -1);
    EXPECT_EQ(phase_of(7, phases), 4);
}

// A cut's name is the faults.power_cut_at setting that cuts there live:
// inside operation K (from 1) after 0.F of it; after K operations plain K.
TEST(SweepCuts, NamesFractionsAndTheOrderInTime) {
    const struct {
        Cut cut;
        const char* name;
    } names[] = {{{0, 0}, "0"},       {{26, 0}, "26"},       {{26, 0.25}, "27.25"},
                 {{26, 0.5}, "27.5"}, {{0, 0.667}, "1.667"}, {{90, 0.001}, "91.001"}};
    for (const auto& n : names) {
        EXPECT_EQ(cut_name(n.cut), n.name);
    }
    EXPECT_THAT(inside_fractions(3), ElementsAre(0.25, 0.5, 0.75));
    EXPECT_THAT(inside_fractions(2), ElementsAre(0.333, 0.667));
    EXPECT_TRUE(inside_fractions(0).empty());
    EXPECT_EQ(inside_fractions(99).size(), 99u);
    // Inside the operation after each cut point but the last, in time order.
    std::vector<std::string> order;
    for (const Cut& c : cuts_with_inside({0, 1, 3}, {0.5})) {
        order.push_back(cut_name(c));
    }
    EXPECT_THAT(order, ElementsAre("0", "1.5", "1", "2.5", "3"));
    const Cut in{1, 0.5};
    EXPECT_EQ(in.op(), 2);
    EXPECT_EQ((Cut{1, 0}).op(), 1);
}

// An env line, an erase and a write the device took at once (a profile
// without flash timing): the axis gives them the default timing and moves
// the rest on; the spans of the cut points meet end to end.
TEST(SweepTimeAxis, DefaultTimingAndTheSpansOfTheCutPoints) {
    const auto ops_taken_at_once = [] {
        std::vector<Operation> ops(3);
        ops[0].kind = "env";
        ops[0].start = 1.0, ops[0].end = 1.0;
        ops[1].kind = "erase";
        ops[1].start = ops[1].end = 2.0;
        ops[2].kind = "write";
        ops[2].length = 2048;
        ops[2].start = ops[2].end = 2.5;
        return ops;
    };
    std::vector<Operation> ops = ops_taken_at_once();
    const double end = lay_out(ops, 4.0, true);
    EXPECT_DOUBLE_EQ(ops[0].end, 1.0);
    EXPECT_DOUBLE_EQ(ops[1].start, 2.0);
    EXPECT_DOUBLE_EQ(ops[1].end, 2.6);
    EXPECT_DOUBLE_EQ(ops[2].start, 3.1);
    EXPECT_DOUBLE_EQ(ops[2].end, 3.102);
    EXPECT_DOUBLE_EQ(end, 4.602);
    // The profile's own timing: the axis as the device took it.
    std::vector<Operation> own = ops_taken_at_once();
    own[1].end = 2.3;
    EXPECT_DOUBLE_EQ(lay_out(own, 4.0, false), 4.0);
    EXPECT_DOUBLE_EQ(own[1].end, 2.3);

    const std::vector<Cut> cuts = cuts_with_inside({0, 1, 2, 3}, {0.25, 0.5, 0.75});
    const std::vector<Span> spans = spans_of(cuts, ops, end);
    ASSERT_EQ(spans.size(), cuts.size());
    double total = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_DOUBLE_EQ(spans[i].from, i == 0 ? 0.0 : spans[i - 1].to) << i;
        EXPECT_GE(spans[i].seconds(), 0) << i;
        total += spans[i].seconds();
    }
    EXPECT_DOUBLE_EQ(total, end);
    // Cut 0 holds until the env line; the line's inside cuts stand for no
    // time (the device wrote it at once).
    EXPECT_DOUBLE_EQ(spans[0].to, 1.0);
    EXPECT_DOUBLE_EQ(spans[2].seconds(), 0);
    // Cut 1 holds from the line to the erase; the erase's first eighth
    // (halfway to its cut 2.25) is its as well, each inside cut a quarter.
    EXPECT_EQ(cut_name(cuts[4]), "1");
    EXPECT_DOUBLE_EQ(spans[4].from, 1.0);
    EXPECT_DOUBLE_EQ(spans[4].to, 2.0 + 0.6 / 8);
    EXPECT_NEAR(spans[6].seconds(), 0.6 / 4, 1e-12);
    // The last cut: from halfway through the write's last quarter to the end.
    EXPECT_DOUBLE_EQ(spans.back().from, 3.102 - 0.002 / 8);
    EXPECT_DOUBLE_EQ(spans.back().to, end);
    EXPECT_DOUBLE_EQ(moment_of(cuts[6], ops), 2.3);
}

TEST(SweepSummary, TheSharesOfTheTimeTheWorseFirst) {
    const struct {
        double share;
        const char* text;
    } percents[] = {{0, "0 %"},        {0.0004, "<0.1 %"},   {0.025, "2.5 %"}, {0.714, "71 %"},
                    {0.953, "95.3 %"}, {0.99996, ">99.9 %"}, {1.0, "100 %"}};
    for (const auto& p : percents) {
        EXPECT_EQ(percent_text(p.share), p.text) << p.share;
    }
    SweepResults r;
    r.end = 10;
    const auto cut = [](const char* outcome, double from, double to) {
        CutResult c;
        c.outcome = outcome;
        c.span = {from, to};
        return c;
    };
    r.cuts = {cut("untouched", 0, 2), cut("bricked", 2, 8.5), cut("recovers", 8.5, 9),
              cut("complete", 9, 10)};
    EXPECT_EQ(shares_line(r),
              "a power cut at a random moment of this upgrade: bricked 65 %, recovers 5.0 %, "
              "complete 10 %, untouched 20 %");
    const auto j = report_json(r);
    EXPECT_DOUBLE_EQ(j["shares"]["bricked"].get<double>(), 0.65);
    EXPECT_DOUBLE_EQ(j["shares"]["stuck"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(j["cuts"][1]["share"].get<double>(), 0.65);
}

// Ten partitions "o" (old) or "n" (new) or "t" (torn) by letter.
DeviceState state(const std::string& parts, const std::string& sw_oem = "0") {
    DeviceState s;
    for (size_t i = 0; i < 10; ++i) {
        // A stand-alone hash made of letter and index, such as "o3" or "t3": two states agree on a
        // partition exactly when their letters do, and a "t" matches neither end.
        s.sha256[i] = std::string(1, parts[i]) + std::to_string(i);
        s.layout[i] = {static_cast<uint32_t>(i) * 0x10000, static_cast<uint32_t>(i + 1) * 0x10000};
    }
    s.env = {{"SW_OEM", sw_oem}, {"MID_VERSION", "0"}};
    return s;
}

Ends ends() {
    Ends e;
    e.before = state("oooooooooo");
    e.intended = state("onnnnooooo", "7");
    // The upgrade leaves 0 and 5..9 as they were.
    for (size_t i : {0u, 5u, 6u, 7u, 8u, 9u}) {
        e.intended.sha256[i] = e.before.sha256[i];
    }
    // Indexed by partition: 1, 2 and 6 are the ones the pack burns. A torn partition 6 can
    // therefore be restored by a retry, while a torn 4 or 7 to 9 is lost data.
    e.written = {false, true, true, false, false, false, true, false, false, false};
    // A torn partition from this list means bricked, which outranks lost data: with partition 3
    // torn the environment is lost too, yet the outcome is bricked.
    e.boot_needs = {0, 1, 2, 3, 5};
    return e;
}

TEST(SweepJudge, EachStateItsOutcome) {
    struct Case {
        const char* name;
        std::string parts, sw_oem;
        const char* outcome;  // with a retry that reaches the end
        const char* env;
        const char* config;
    } cases[] = {
        {"as before", "oooooooooo", "0", "untouched", "kept", "kept"},
        {"at the end", "onnnnooooo", "7", "complete", "new", "new"},
        {"kernel torn", "otoooooooo", "0", "bricked", "kept", "kept"},
        {"boot environment torn", "onntnooooo", "7", "bricked", "lost", "new"},
        {"configuration torn", "onnntooooo", "7", "data lost", "new", "lost"},
        {"factory data torn", "onnnnoottt", "7", "data lost", "new", "new"},
        {"applications torn", "onnnnotooo", "7", "recovers", "new", "new"},
        {"kernel new, the rest old", "onoooooooo", "0", "recovers", "kept", "kept"},
        {"variables new, partition 3 old", "onnonooooo", "7", "recovers", "mixed", "new"},
        {"a variable neither", "onnnnooooo", "3", "data lost", "lost", "new"},
    };
    const Ends e = ends();
    // Stands for the device after a successful retry; outcome_of needs it to tell "recovers" from
    // "stuck".
    const Judgement at_end = judge(e.intended, e);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceState now = state(c.parts, c.sw_oem);
        for (size_t i = 0; i < 10; ++i) {
            if (c.parts[i] == 'o') {
                now.sha256[i] = e.before.sha256[i];
            } else if (c.parts[i] == 'n') {
                now.sha256[i] = e.intended.sha256[i];
            }
        }
        const Judgement j = judge(now, e);
        // In the last row SW_OEM is 3, neither the old 0 nor the new 7, so the variables count as
        // lost although every partition is intact.
        EXPECT_EQ(outcome_of(j, &at_end), c.outcome);
        EXPECT_EQ(j.env, c.env);
        EXPECT_EQ(j.config, c.config);
    }
    // Bootable, nothing lost, but the retry does not reach the end: stuck.
    DeviceState half = e.before;
    // The same state as the row "kernel new, the rest old", which recovers when the retry
    // completes. Here the retry's judgement is the half-done state itself, or absent, so the
    // outcome turns to stuck.
    half.sha256[1] = e.intended.sha256[1];
    const Judgement j = judge(half, e);
    EXPECT_EQ(outcome_of(j, &j), "stuck");
    EXPECT_EQ(outcome_of(j, nullptr), "stuck");
    EXPECT_THAT(j.differs, ::testing::Contains("rootfs old"));
    // A map that differs is no end.
    DeviceState moved = e.intended;
    // Every hash and variable still matches the intended end; only the region of partition 3
    // differs, and that alone must prevent completion.
    moved.layout[3] = {0x70000, 0x80000};
    EXPECT_FALSE(judge(moved, e).complete);
}

// A stuck cut says why: how the retry ended and its last error line, then
// where it left the device.
TEST(SweepSummary, AStuckCutSaysWhyTheRetryStopped) {
    CutResult c;
    c.outcome = "stuck";
    c.after = Judgement{};
    c.after->differs = {"env SW_VERSION = 52.0.6.0, not (none)", "mtd2 torn", "mtd3 old"};
    c.retry_end = "exit status 1";
    c.retry_line = "rom version same, no upgrade";
    EXPECT_EQ(detail_of(c),
              "the retry ends with exit status 1 (\"rom version same, no upgrade\"); after the "
              "retry: env SW_VERSION = 52.0.6.0, not (none), mtd2 torn");
    c.retry_line.clear();
    EXPECT_THAT(detail_of(c), ::testing::StartsWith("the retry ends with exit status 1; after"));
}

TEST(SweepSummary, RangesJoinConsecutiveCutsOfOnePhaseAndOutcome) {
    SweepResults r;
    r.ops = operations_of(layout_journal());
    r.phases = phases_of(r.ops);
    auto cut = [](long k, const char* outcome, std::vector<std::string> torn = {}) {
        CutResult c;
        c.cut = {k, 0};
        c.outcome = outcome;
        c.judged.torn_needed = torn;
        return c;
    };
    r.cuts = {cut(0, "untouched"),
              cut(1, "untouched"),
              cut(2, "bricked", {"env"}),
              cut(3, "bricked", {"env"}),
              cut(4, "bricked", {"env"}),
              cut(5, "bricked", {"env"}),
              cut(6, "bricked", {"env"}),
              cut(7, "bricked", {"env", "kernel"}),
              cut(8, "bricked", {"env", "kernel"}),
              cut(9, "complete")};
    std::vector<std::string> rows;
    for (const Range& g : ranges_of(r)) {
        rows.push_back(cut_name(g.first) + "-" + cut_name(g.last) + " " + phase_text(r, g.phase) +
                       ": " + g.outcome + (g.detail.empty() ? "" : ", " + g.detail));
    }
    EXPECT_THAT(rows, ElementsAre("0-0 before the first operation: untouched",
                                  "1-1 boot environment: untouched",
                                  "2-2 moving mtd3 (env): bricked, env torn",
                                  "3-3 moving mtd4 (config): bricked, env torn",
                                  "4-5 erasing mtd4 (config): bricked, env torn",
                                  "6-6 writing mtd4 (config): bricked, env torn",
                                  "7-8 writing mtd4 (config): bricked, env, kernel torn",
                                  "9-9 erasing mtd1 (kernel): complete"));
    const auto j = report_json(r);
    EXPECT_EQ(j["operations"], 9);
    EXPECT_EQ(j["cuts"].size(), 10u);
    EXPECT_TRUE(j["cuts"][0]["after"].is_null());
    EXPECT_EQ(j["cuts"][9]["after"]["kind"], "erase");
    EXPECT_EQ(j["cuts"][9]["cut"], "9");
    EXPECT_EQ(j["totals"]["bricked"], 7);
    EXPECT_EQ(j["totals"]["stuck"], 0);
}

// A burn of erased flash: every cut inside an erase tears its block, every
// cut between two leaves it erased. One row for each, not one per cut.
TEST(SweepSummary, AlternatingOutcomesInsideAndBetweenAreTwoRows) {
    SweepResults r;
    r.ops.resize(3);
    for (size_t i = 0; i < 3; ++i) {
        r.ops[i].number = static_cast<long>(i) + 1;
        r.ops[i].kind = "erase";
        r.ops[i].partition = 1;
    }
    r.phases = phases_of(r.ops);
    auto cut = [](long ops, double f, const char* outcome) {
        CutResult c;
        c.cut = {ops, f};
        c.outcome = outcome;
        if (std::string(outcome) == "bricked") {
            c.judged.torn_needed = {"kernel"};
        }
        return c;
    };
    r.cuts = {cut(0, 0, "untouched"), cut(0, 0.5, "bricked"), cut(1, 0, "recovers"),
              cut(1, 0.5, "bricked"), cut(2, 0, "recovers"),  cut(2, 0.5, "bricked"),
              cut(3, 0, "complete")};
    std::vector<std::string> rows;
    for (const Range& g : ranges_of(r)) {
        rows.push_back(cut_name(g.first) + "-" + cut_name(g.last) + " " + g.outcome + ": " +
                       what_of(g));
    }
    EXPECT_THAT(
        rows, ElementsAre("0-0 untouched: ", "1.5-3.5 bricked: kernel torn, inside operations",
                          "1-2 recovers: between operations", "3-3 complete: between operations"));
    // Outcomes that only follow each other stay rows of consecutive cuts.
    r.cuts = {cut(0, 0, "untouched"), cut(0, 0.5, "bricked"), cut(1, 0, "bricked"),
              cut(1, 0.5, "bricked"), cut(2, 0, "recovers"),  cut(3, 0, "complete")};
    rows.clear();
    for (const Range& g : ranges_of(r)) {
        rows.push_back(cut_name(g.first) + "-" + cut_name(g.last) + " " + g.outcome + g.where);
    }
    EXPECT_THAT(rows,
                ElementsAre("0-0 untouched", "1.5-2.5 bricked", "2-2 recovers", "3-3 complete"));
}

// The child runs of a batch: an upgrade takes every option of the batch's
// runs and the cut's setting; the run that makes the device takes the
// profile and the time-out alone.
// Parsed by a CI's XML reader, a name from a fleet or a pack's path may hold
// markup, control characters (which XML 1.0 cannot carry) or bytes that are
// not UTF-8: each comes out as text.
TEST(Junit, TextFromInputIsAlwaysWellFormed) {
    using devsim::batch::xml_text;
    const struct {
        std::string in, out;
    } cases[] = {
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"cut\x7f\x01", "cut\\x7f\\x01"},
        {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},  // UTF-8 kept
        {"\xff\xc3(", "\\xff\\xc3("},                              // not UTF-8
        {"\xe2\x80", "\\xe2\\x80"},                                // cut short
        {"line\nnext\tcol", "line\nnext\\x09col"},
        {"\xc2\x9b"
         "2J \xc2\xa0",
         "\\xc2\\x9b"
         "2J \xc2\xa0"},  // C1 CSI escaped, NBSP kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_text(c.in), c.out) << c.in;
    }
    const std::string xml = devsim::batch::junit_xml(
        "s", {{"ok", std::nullopt, ""}, {"bad", std::string("bricked: kernel torn"), ""}}, 1.5);
    EXPECT_THAT(xml, ::testing::HasSubstr(
                         "<testsuite name=\"s\" tests=\"2\" failures=\"1\" errors=\"0\" "
                         "time=\"1.500\">\n    <testcase classname=\"s\" name=\"ok\"/>\n"
                         "    <testcase classname=\"s\" name=\"bad\">\n      <failure "
                         "message=\"bricked: kernel torn\">bricked: kernel torn</failure>"));
}

TEST(SweepChildren, TheirCommandLinesCarryTheBatchsOptions) {
    devsim::UpgradeOptions o;
    o.mode = "shm";
    o.clock = "device";
    o.upgrader = "/u";
    o.timeout = 0.1;
    o.profile = "/p.ini";
    devsim::ChildRun cut;
    cut.pack = "/x.rom";
    cut.device = "/d";
    cut.report = "/r.json";
    cut.settings = {"faults.power_cut_after_ops=7"};
    EXPECT_THAT(devsim::child_argv("devsim", o, cut),
                ElementsAre("devsim", "upgrade", "/x.rom", "--quiet", "--device", "/d", "--report",
                            "/r.json", "--mode", "shm", "--profile", "/p.ini", "--set",
                            "faults.power_cut_after_ops=7", "--clock", "device", "--upgrader", "/u",
                            "--timeout", "0.10000000000000001"));
    devsim::ChildRun make;
    make.command = "run";
    make.device = "/d";
    make.command_line = {"/bin/true"};
    o.timeout.reset();
    EXPECT_THAT(devsim::child_argv("devsim", o, make),
                ElementsAre("devsim", "run", "--quiet", "--device", "/d", "--profile", "/p.ini",
                            "--", "/bin/true"));
}

}  // namespace
