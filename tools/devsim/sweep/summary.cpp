// The sweep's terminal table, its JSON report and its JUnit XML.
#include <algorithm>
#include <filesystem>
#include <map>

#include "tools/devsim/batch/junit.h"
#include "tools/devsim/batch/printable.h"
#include "tools/devsim/batch/wrap.h"
#include "tools/devsim/sweep/results.h"

namespace devsim::sweep {

namespace {

// The separator goes in front of a word once there is text, so none leads or trails. An empty list
// gives an empty string, so detail_of checks its list of further losses before adding " lost" to
// it.
std::string joined(const std::vector<std::string>& words, const char* sep = ", ") {
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : sep) + w;
    }
    return out;
}

// The terminal's form, with a plain hyphen; the page's cuts_html uses an HTML entity instead and
// can't serve here.
std::string cuts_text(const Cut& first, const Cut& last) {
    return first == last ? cut_name(first) : cut_name(first) + "-" + cut_name(last);
}

// An array of ten states whose position is the mtd number. The environment and the configuration
// are not in it: report_json gives them under keys of their own.
nlohmann::ordered_json judgement_json(const Judgement& j) {
    nlohmann::ordered_json p = nlohmann::ordered_json::array();
    for (const std::string& s : j.partitions) {
        p.push_back(s);
    }
    return p;
}

// An env line has no partition or region, so it carries the variable's name instead; readers of
// the report must look at "kind" before they expect the other keys.
nlohmann::ordered_json operation_json(const Operation& op) {
    nlohmann::ordered_json o = {{"op", op.number}, {"kind", op.kind}};
    if (op.kind == "env") {
        o["name"] = op.name;
    } else {
        o["partition"] = op.partition;
        o["offset"] = op.offset;
        o["length"] = op.length;
    }
    o["start"] = op.start;
    o["end"] = op.end;
    return o;
}

// With an empty fail_on nothing fails, and the sweep passes whatever the outcomes are.
bool fails(const SweepResults& r, const std::string& outcome) {
    return std::find(r.fail_on.begin(), r.fail_on.end(), outcome) != r.fail_on.end();
}

// The worse first: what a release engineer reads first.
const char* const kBySeverity[] = {"bricked",  "data lost", "stuck",
                                   "recovers", "complete",  "untouched"};

// A lower number is worse: bricked is 0, untouched 5. A word not in the table gets 6 and ranks
// after all of them. The loop's bound has to match the table's length.
int severity(const std::string& outcome) {
    for (int i = 0; i < 6; ++i) {
        if (outcome == kBySeverity[i]) {
            return i;
        }
    }
    return 6;
}

// The first cut point with the worst outcome that fails the sweep (null: none).
const CutResult* worst_cut(const SweepResults& r) {
    const CutResult* worst = nullptr;
    for (const CutResult& c : r.cuts) {
        // The strict comparison keeps the earliest of equally bad cut points. Outcomes outside
        // fail_on are passed over, so a bricked cut is not named here if the sweep was told to
        // fail only on others.
        if (fails(r, c.outcome) &&
            (worst == nullptr || severity(c.outcome) < severity(worst->outcome))) {
            worst = &c;
        }
    }
    return worst;
}

std::string where_text(const SweepResults& r, const CutResult& c) {
    const std::string detail = detail_of(c);
    // For example "cut 5.25 (erasing mtd1 (kernel)): kernel torn"; without a detail the text ends
    // at the bracket.
    return "cut " + cut_name(c.cut) + " (" + phase_text(r, phase_of_cut(r, c.cut)) + ")" +
           (detail.empty() ? "" : ": " + detail);
}

// The answer in one line: whether any cut point fails the sweep, how many
// of each failing outcome, and the worst.
std::string answer_line(const SweepResults& r, const std::map<std::string, size_t>& counts) {
    const size_t failing = failing_cuts(r);
    if (failing == 0) {
        std::string words;
        for (size_t i = 0; i < r.fail_on.size(); ++i) {
            // Joins as in a sentence: one word stands alone, two give "bricked or stuck", three
            // give "bricked, data lost or stuck".
            words += (i == 0 ? "" : i + 1 == r.fail_on.size() ? " or " : ", ") + r.fail_on[i];
        }
        return "PASS: none of " + std::to_string(r.cuts.size()) + " cut points " +
               (words.empty() ? "fails (no outcome fails this sweep)" : "ends " + words);
    }
    std::string each;
    // Goes through fail_on, not the counts, so a failing outcome that never came up is still
    // listed, with 0.
    for (const std::string& w : r.fail_on) {
        const auto it = counts.find(w);
        each += (each.empty() ? "" : ", ") + w + " " +
                std::to_string(it == counts.end() ? 0 : it->second);
    }
    // worst_cut can't be null here: failing is above 0, and both it and failing_cuts decide by
    // fails.
    return "FAIL: " + std::to_string(failing) + " of " + std::to_string(r.cuts.size()) +
           " cut points (" + each + "); worst: " + where_text(r, *worst_cut(r));
}

}  // namespace

std::string erased_note(const SweepResults& r) {
    return r.erased_before ? "note: every partition this upgrade writes was erased before it "
                             "(the built-in device); erasing an erased partition tears nothing "
                             "between its blocks (only a cut inside a block's erase does), so "
                             "these are not the outcomes of a device in the field: give "
                             "--profile with the old firmware (examples/installed.ini) to sweep "
                             "one"
                           : "";
}

size_t failing_cuts(const SweepResults& r) {
    return static_cast<size_t>(std::count_if(
        r.cuts.begin(), r.cuts.end(), [&](const CutResult& c) { return fails(r, c.outcome); }));
}

std::string junit_of(const SweepResults& r) {
    std::vector<batch::JunitCase> cases;
    for (const CutResult& c : r.cuts) {
        batch::JunitCase k;
        k.name = "cut " + cut_name(c.cut) + " " + phase_text(r, phase_of_cut(r, c.cut));
        // Only a cut point that fails the sweep gets a failure text; a bad outcome left out of
        // fail_on counts as a passed case.
        if (fails(r, c.outcome)) {
            const std::string detail = detail_of(c);
            k.failure = c.outcome + (detail.empty() ? "" : ": " + detail);
        }
        cases.push_back(std::move(k));
    }
    return batch::junit_xml("devsim sweep " + r.pack, cases, r.seconds);
}

// Puts the cause of an outcome in words, from the state right after the cut, except for "stuck",
// which is told from the state after the retry. stretch_ranges groups cut points by this text as
// well as by outcome, so a change of wording that varies from cut to cut also splits the rows of
// the table, the page and the report.
std::string detail_of(const CutResult& c) {
    const Judgement& j = c.judged;
    if (c.outcome == "bricked") {
        // What is lost besides, unless it is a torn partition named already.
        std::vector<std::string> also;
        for (const std::string& l : j.lost) {
            // With kernel torn and needed, and kernel and config lost, the text is "kernel torn,
            // config lost", not kernel twice.
            const bool named =
                std::find(j.torn_needed.begin(), j.torn_needed.end(), l) != j.torn_needed.end();
            if (!named) {
                also.push_back(l);
            }
        }
        return joined(j.torn_needed) + " torn" +
               (also.empty() ? "" : ", " + joined(also) + " lost");
    }
    if (c.outcome == "data lost") {
        return joined(j.lost) + " lost";
    }
    if (c.outcome == "stuck" && c.after) {
        // At most two differences are named to keep the row short; the min also keeps the end
        // iterator inside a list of one or none.
        std::vector<std::string> first(
            c.after->differs.begin(),
            c.after->differs.begin() + std::min<size_t>(2, c.after->differs.size()));
        // Why the retry stopped short, as its log says, then where it left the device.
        const std::string why =
            c.retry_end.empty()
                ? std::string()
                : "the retry ends with " + c.retry_end +
                      (c.retry_line.empty() ? "" : " (\"" + c.retry_line + "\")") + "; ";
        return why + "after the retry: " + joined(first);
    }
    if (c.outcome == "recovers") {
        std::vector<std::string> torn;
        // Looks at all ten partitions, since torn_needed holds only those the boot needs. When
        // none is torn there is nothing to name, and the detail stays empty.
        for (size_t i = 0; i < 10; ++i) {
            if (j.partitions[i] == "torn") {
                torn.push_back(partition_name(static_cast<int>(i)));
            }
        }
        return torn.empty() ? std::string() : joined(torn) + " torn, the retry mends it";
    }
    // Untouched and complete need no reason and end here, as does a stuck cut without a retry's
    // judgement.
    return "";
}

std::string phase_text(const SweepResults& r, int phase) {
    return phase < 0 ? std::string("before the first operation")
                     : phase_label(r.phases[static_cast<size_t>(phase)]);
}

int phase_of_cut(const SweepResults& r, const Cut& cut) {
    // Uses op(), not ops: cut 3 belongs to the phase of operation 3, but cut 4.5, also with three
    // whole operations done, to that of operation 4. Cut 0 gives -1.
    return phase_of(cut.op(), r.phases);
}

namespace {

// The ranges of one stretch of a phase, cuts[from, to): one per outcome
// and detail, in the order they first come.
void stretch_ranges(const SweepResults& r, size_t from, size_t to, std::vector<Range>& out) {
    // The first pass gathers cut points of equal outcome and detail into groups and notes whether
    // any group was interrupted. If none was, the groups are plain runs and the second pass writes
    // them in order; otherwise each group becomes one range.
    std::vector<Range> groups;
    // Both run parallel to groups: the index in r.cuts of a group's latest member, and how many of
    // its members lie inside an operation.
    std::vector<size_t> last_index, inside;
    bool alternate = false;
    for (size_t i = from; i < to; ++i) {
        const CutResult& c = r.cuts[i];
        const std::string detail = detail_of(c);
        size_t g = 0;
        // Ends at groups.size() when no group matches, which the next test takes as the sign to
        // open a new one.
        while (g < groups.size() &&
               (groups[g].outcome != c.outcome || groups[g].detail != detail)) {
            ++g;
        }
        if (g == groups.size()) {
            groups.push_back({c.cut, c.cut, phase_of_cut(r, c.cut), c.outcome, detail, 0, ""});
            last_index.push_back(i);
            inside.push_back(0);
        }
        // A gap since the group's last member means another result came between. With torn, old,
        // torn at 5, 6, 7, the third step finds 5 + 1 < 7 and sets the flag. A group just opened
        // has i as its last index and can't set it.
        alternate = alternate || last_index[g] + 1 < i;
        groups[g].last = c.cut;
        groups[g].seconds += c.span.seconds();
        last_index[g] = i;
        inside[g] += c.cut.inside() ? 1 : 0;
    }
    if (!alternate) {
        // Consecutive cut points alike, as they come.
        for (size_t i = from; i < to; ++i) {
            const CutResult& c = r.cuts[i];
            const std::string detail = detail_of(c);
            // The test on i comes first for two reasons: out may still be empty, and its last
            // range may belong to the phase before, which must not grow into this one even when
            // the outcome is the same.
            if (i > from && out.back().outcome == c.outcome && out.back().detail == detail) {
                out.back().last = c.cut;
                out.back().seconds += c.span.seconds();
            } else {
                out.push_back({c.cut, c.cut, phase_of_cut(r, c.cut), c.outcome, detail,
                               c.span.seconds(), ""});
            }
        }
        return;
    }
    // These ranges overlap: first and last are a group's outer members, and cut points between
    // them may belong to another group. The seconds don't overlap, as each cut point was added to
    // one group only.
    for (size_t g = 0; g < groups.size(); ++g) {
        size_t count = 0;
        for (size_t i = from; i < to; ++i) {
            count +=
                r.cuts[i].outcome == groups[g].outcome && detail_of(r.cuts[i]) == groups[g].detail;
        }
        // A group of four with four inside is "inside operations", with none inside "between
        // operations"; a mixed one stays blank, as neither would be true.
        groups[g].where = inside[g] == count ? "inside operations"
                          : inside[g] == 0   ? "between operations"
                                             : "";
        out.push_back(groups[g]);
    }
}

}  // namespace

std::vector<Range> ranges_of(const SweepResults& r) {
    std::vector<Range> ranges;
    for (size_t from = 0; from < r.cuts.size();) {
        const int phase = phase_of_cut(r, r.cuts[from].cut);
        size_t to = from + 1;
        // Cut points of one phase must stand next to each other, which time order gives. Starting
        // at from + 1 makes each stretch hold at least one cut point, so the outer loop moves on.
        while (to < r.cuts.size() && phase_of_cut(r, r.cuts[to].cut) == phase) {
            ++to;
        }
        stretch_ranges(r, from, to, ranges);
        from = to;
    }
    return ranges;
}

std::string what_of(const Range& g) {
    // When one of the two is empty, joining them without a comma simply gives the other.
    return g.detail.empty() || g.where.empty() ? g.detail + g.where : g.detail + ", " + g.where;
}

std::map<std::string, double> outcome_seconds(const SweepResults& r) {
    std::map<std::string, double> seconds;
    for (const CutResult& c : r.cuts) {
        // Only outcomes that some cut point has get an entry, so readers look up the others with
        // find and take zero.
        seconds[c.outcome] += c.span.seconds();
    }
    return seconds;
}

std::string percent_text(double share) {
    const double p = 100 * share;
    if (p <= 0) {
        return "0 %";
    }
    if (p >= 100) {
        return "100 %";
    }
    if (p < 0.1) {
        return "<0.1 %";
    }
    if (p > 99.9) {
        return ">99.9 %";
    }
    char text[32];
    std::snprintf(text, sizeof text, p >= 10 && p <= 90 ? "%.0f %%" : "%.1f %%", p);
    return text;
}

std::string shares_line(const SweepResults& r) {
    // Without device time the division below has no meaning, so the line says so instead.
    if (r.end <= 0) {
        return "the upgrade took no device time: no outcome has a share of it";
    }
    const std::map<std::string, double> seconds = outcome_seconds(r);
    std::string each;
    for (const char* w : kBySeverity) {
        const auto it = seconds.find(w);
        // An outcome whose cut points stand for no time is left out here, though it is still
        // counted in the totals.
        if (it != seconds.end() && it->second > 0) {
            each += (each.empty() ? "" : ", ") + std::string(w) + " " +
                    percent_text(it->second / r.end);
        }
    }
    return "a power cut at a random moment of this upgrade: " + each;
}

namespace {

// How long the upgrade takes on the device, and whose timing that is.
std::string device_time_line(const SweepResults& r) {
    char text[200];
    if (r.default_timing) {
        // The constants are in seconds; the factor 1e3 turns them into the milliseconds the text
        // names.
        std::snprintf(text, sizeof text,
                      "device time %.1f s, the flash on the default timing (the profile gives "
                      "none): %g ms an erase block, %g ms a programmed KiB",
                      r.end, kDefaultEraseSecondsPerBlock * 1e3, kDefaultWriteSecondsPerKib * 1e3);
    } else {
        std::snprintf(text, sizeof text, "device time %.1f s, the flash on the profile's timing",
                      r.end);
    }
    return text;
}

}  // namespace

// Gathers the whole summary in one string and writes it once at the end, so that everything passes
// through printable. A line written straight to out would skip that step.
void print_summary(const SweepResults& r, std::FILE* out) {
    std::map<std::string, size_t> counts;
    for (const CutResult& c : r.cuts) {
        ++counts[c.outcome];
    }
    // Every line fits 80 columns; a row's detail goes on under its column.
    std::string text = batch::wrapped(answer_line(r, counts), 2);
    text += batch::wrapped(shares_line(r), 2);
    if (r.erased_before) {
        text += batch::wrapped(erased_note(r), 2);
    }
    std::string head = "devsim sweep: " + r.pack + ", " + std::to_string(r.ops.size()) +
                       " operations, " + std::to_string(r.cuts.size()) + " cut points";
    // Says how the cut points were chosen only when it isn't simply one after every operation: "(3
    // inside each operation; every 10 and each phase's first and last)".
    if (r.inside > 0 || r.every > 1) {
        std::string how = r.inside > 0 ? std::to_string(r.inside) + " inside each operation" : "";
        if (r.every > 1) {
            how += (how.empty() ? "" : "; ") + std::string("every ") + std::to_string(r.every) +
                   " and each phase's first and last";
        }
        head += " (" + how + ")";
    }
    char took[96];
    std::snprintf(took, sizeof took, ", %.1f s on %u jobs%s", r.seconds, r.jobs,
                  r.by_runs ? ", by runs" : "");
    text += batch::wrapped(head + took, 2);
    text += batch::wrapped(device_time_line(r), 2);
    if (r.inside > 0) {
        text += batch::wrapped(
            "cut K: after K operations; cut K.F: inside operation K, after 0.F of it", 2);
    }
    char line[512];
    // The column widths here and in the rows' format below must stay equal, or the headings no
    // longer stand over their columns.
    std::snprintf(line, sizeof line, "  %-13s %6s %-26s %-10s %s", "cuts", "time", "phase",
                  "outcome", "what");
    text += std::string(line) + "\n";
    for (const Range& g : ranges_of(r)) {
        // snprintf stops at the buffer's size, so a row is cut at 511 characters, however long the
        // retry's error line in its last column is.
        std::snprintf(line, sizeof line, "  %-13s %6s %-26s %-10s %s",
                      cuts_text(g.first, g.last).c_str(),
                      percent_text(r.end > 0 ? g.seconds / r.end : 0).c_str(),
                      phase_text(r, g.phase).c_str(), g.outcome.c_str(), what_of(g).c_str());
        std::string row = line;
        // A row with nothing in its last column ends in padding, which is dropped before wrapping.
        row.erase(row.find_last_not_of(' ') + 1);
        // 61 is where the last column starts: 2 + 13 + 1 + 6 + 1 + 26 + 1 + 10 + 1. It has to
        // follow any change of the widths above.
        text += batch::wrapped(row, 61);
    }
    std::string totals;
    for (const std::string& w : outcome_words()) {
        totals += (totals.empty() ? "" : ", ") + w + " " + std::to_string(counts[w]);
    }
    // 10 is the length of "  totals: ", so further lines go on under the first outcome.
    text += batch::wrapped("  totals: " + totals, 10);
    // The pack's path and the devices' log lines are input: shown, never obeyed.
    std::fputs(batch::printable(text, true).c_str(), out);
}

std::vector<KeptFile> kept_files(const SweepResults& r, const CutResult& c) {
    std::vector<KeptFile> files;
    if (c.kept.empty()) {
        return files;
    }
    // Only a cut made by a live run has its own report and console. A replayed one has just its
    // retry's files, so the list can be empty even when kept is set.
    if (r.by_runs) {
        files.push_back({"report", c.kept + ".json"});
        files.push_back({"console", c.kept + ".log"});
    }
    if (c.after) {
        files.push_back({"retry_report", c.kept + ".retry.json"});
        files.push_back({"retry_console", c.kept + ".retry.log"});
    }
    return files;
}

std::vector<KeptFile> kept_reference_files(const SweepResults& r) {
    if (r.kept_reference.empty()) {
        return {};
    }
    return {{"report", r.kept_reference + ".json"},
            {"console", r.kept_reference + ".log"},
            {"journal", r.kept_reference + ".journal"}};
}

std::string kept_link(const std::string& path, const std::string& links_from) {
    const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    // Works on the text of the paths alone, without touching the disk: /out/kept/a.json seen from
    // /out is kept/a.json. links_from has to be absolute like the kept path, since
    // lexically_relative gives an empty path when only one of them is.
    return links_from.empty() ? p.string() : p.lexically_relative(links_from).string();
}

// The ordered type writes keys in the order they are set here. A value that doesn't apply is
// mostly written as null, not left out, so a reader finds the same keys for each cut.
nlohmann::ordered_json report_json(const SweepResults& r, const std::string& links_from) {
    nlohmann::ordered_json j;
    const auto or_null = [](const std::string& s) {
        return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s);
    };
    // 3: cut points inside operations ("cut" is the cut's name, "K" or
    // "K.F"), each with the span of device time it stands for; the time
    // axis, the shares. 2: a cut's partitions, env and config as "at_cut" and
    // "after_retry"; version, clock, digests, fail_on.
    j["schema"] = 3;
    j["version"] = r.version;
    j["pack"] = r.pack;
    j["pack_sha256"] = r.pack_sha256;
    j["mode"] = r.mode;
    j["clock"] = r.clock;
    j["profile"] = or_null(r.profile);
    j["profile_sha256"] = or_null(r.profile_sha256);
    j["fail_on"] = r.fail_on;
    j["erased_before"] = r.erased_before;
    j["failing"] = failing_cuts(r);
    j["operations"] = r.ops.size();
    j["every"] = r.every;
    j["inside"] = r.inside;
    j["judged_by"] = r.by_runs ? "runs" : "replay";
    j["device_seconds"] = r.end;
    j["timing"] =
        r.default_timing
            ? nlohmann::ordered_json({{"source", "default"},
                                      {"erase_seconds_per_block", kDefaultEraseSecondsPerBlock},
                                      {"write_seconds_per_kib", kDefaultWriteSecondsPerKib}})
            : nlohmann::ordered_json({{"source", "profile"}});
    j["jobs"] = r.jobs;
    j["seconds"] = r.seconds;
    nlohmann::ordered_json ops = nlohmann::ordered_json::array();
    for (const Operation& op : r.ops) {
        ops.push_back(operation_json(op));
    }
    j["timeline"] = ops;
    nlohmann::ordered_json phases = nlohmann::ordered_json::array();
    for (const Phase& p : r.phases) {
        // The environment's -1 becomes null, so no reader takes it for a partition number.
        phases.push_back({{"kind", p.kind},
                          {"partition", p.partition < 0 ? nlohmann::ordered_json()
                                                        : nlohmann::ordered_json(p.partition)},
                          {"first", p.first},
                          {"last", p.last},
                          {"label", phase_label(p)}});
    }
    j["phases"] = phases;
    nlohmann::ordered_json cuts = nlohmann::ordered_json::array();
    std::map<std::string, size_t> counts;
    for (const CutResult& c : r.cuts) {
        ++counts[c.outcome];
        nlohmann::ordered_json o;
        // Takes an operation's number, from 1, and gives null for 0, so that cut 0 has no
        // operation before it.
        const auto op_json = [&](long k) {
            return k > 0 && k <= static_cast<long>(r.ops.size())
                       ? operation_json(r.ops[static_cast<size_t>(k - 1)])
                       : nlohmann::ordered_json();
        };
        o["cut"] = cut_name(c.cut);
        o["ops"] = c.cut.ops;
        o["fraction"] = c.cut.fraction;
        // For cut 5.25, "after" is operation 4, the last one finished, and "inside" is operation
        // 5; a cut between operations has null for "inside".
        o["after"] = op_json(c.cut.ops);
        o["inside"] = c.cut.inside() ? op_json(c.cut.op()) : nlohmann::ordered_json();
        o["span"] = {{"from", c.span.from}, {"to", c.span.to}};
        // A fraction from 0 to 1, unlike the percentages of the table and the page.
        o["share"] = r.end > 0 ? c.span.seconds() / r.end : 0.0;
        o["phase"] = phase_text(r, phase_of_cut(r, c.cut));
        o["outcome"] = c.outcome;
        o["detail"] = detail_of(c);
        o["bootable"] = c.judged.bootable;
        o["fails"] = fails(r, c.outcome);
        o["partitions"] = {
            {"at_cut", judgement_json(c.judged)},
            {"after_retry", c.after ? judgement_json(*c.after) : nlohmann::ordered_json()}};
        o["env"] = {{"at_cut", c.judged.env},
                    {"after_retry",
                     c.after ? nlohmann::ordered_json(c.after->env) : nlohmann::ordered_json()}};
        o["config"] = {{"at_cut", c.judged.config},
                       {"after_retry", c.after ? nlohmann::ordered_json(c.after->config)
                                               : nlohmann::ordered_json()}};
        // What was lost at the cut; what is still wrong after the retry is in the next key, null
        // when no retry ran.
        o["lost"] = c.judged.lost;
        o["differs_after_retry"] =
            c.after ? nlohmann::ordered_json(c.after->differs) : nlohmann::ordered_json();
        o["retry"] =
            c.retry_end.empty()
                ? nlohmann::ordered_json()
                : nlohmann::ordered_json(
                      {{"end", c.retry_end},
                       {"line", c.retry_line.empty() ? nlohmann::ordered_json()
                                                     : nlohmann::ordered_json(c.retry_line)}});
        const std::vector<KeptFile> kept = kept_files(r, c);
        // Starts as null and turns into an object at the first file set in it, so a cut point with
        // no kept files stays null.
        o["kept"] = nlohmann::ordered_json();
        for (const KeptFile& f : kept) {
            o["kept"][f.what] = kept_link(f.path, links_from);
        }
        // -1 means the device reported no count; 0 is a real count and is kept.
        o["power_cut_ops"] = c.power_cut_ops < 0 ? nlohmann::ordered_json()
                                                 : nlohmann::ordered_json(c.power_cut_ops);
        cuts.push_back(o);
    }
    j["cuts"] = cuts;
    j["kept_reference"] = nlohmann::ordered_json();
    for (const KeptFile& f : kept_reference_files(r)) {
        j["kept_reference"][f.what] = kept_link(f.path, links_from);
    }
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (const Range& g : ranges_of(r)) {
        ranges.push_back({{"first", cut_name(g.first)},
                          {"last", cut_name(g.last)},
                          {"share", r.end > 0 ? g.seconds / r.end : 0.0},
                          {"phase", phase_text(r, g.phase)},
                          {"outcome", g.outcome},
                          {"detail", g.detail},
                          {"where", g.where.empty() ? nlohmann::ordered_json()
                                                    : nlohmann::ordered_json(g.where)}});
    }
    j["ranges"] = ranges;
    nlohmann::ordered_json totals;
    for (const std::string& w : outcome_words()) {
        // operator[] adds a zero for outcomes that never came up, so the report always has the
        // full set of keys.
        totals[w] = counts[w];
    }
    j["totals"] = totals;
    const std::map<std::string, double> seconds = outcome_seconds(r);
    nlohmann::ordered_json shares;
    for (const std::string& w : outcome_words()) {
        const auto it = seconds.find(w);
        // The shares follow the same fixed list of outcomes as the totals, with 0 for one that
        // never occurred or when the upgrade took no device time.
        shares[w] = r.end > 0 && it != seconds.end() ? it->second / r.end : 0.0;
    }
    j["shares"] = shares;
    return j;
}

}  // namespace devsim::sweep
