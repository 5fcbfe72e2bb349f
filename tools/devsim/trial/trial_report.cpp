/*
 * Builds the trial report and turns it into text. kind_record makes one record from a kind and its
 * outcome, and trial_report sorts the records and derives the totals and the list of unexpected
 * kinds from them; summary_text, totals_sentence and junit_text only read the result.
 * merge_reports goes the other way round: it reads shard reports into a Shards, checks that they
 * belong to one trial and cover its kinds exactly once, and passes their records to trial_report
 * again, so totals are counted afresh and not added up. Failures in merging are told by false and
 * an error text.
 */
#include "tools/devsim/trial/trial_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "tools/devsim/batch/junit.h"
#include "tools/devsim/batch/printable.h"
#include "tools/devsim/batch/wrap.h"
#include "tools/devsim/trial/outcome.h"
#include "tools/hostutil/file.h"

namespace devsim::trial {

namespace {

namespace fs = std::filesystem;

// The words follow a number in totals_sentence, as in "20 are stranded, their applications
// stopped", so each must read on from a plural count. A verdict without an entry is shown under
// its own name.
constexpr const char* kVerbs[][2] = {{"upgraded", "upgrade"},
                                     {"refused", "refuse"},
                                     {"failed", "fail"},
                                     {"stranded", "are stranded, their applications stopped"},
                                     {"no upgrade", "get no upgrade"},
                                     {"error", "could not be made"}};

std::string verb_of(const std::string& verdict) {
    for (const auto& v : kVerbs) {
        if (verdict == v[0]) {
            return v[1];
        }
    }
    return verdict;
}

std::string verdict_text(const ojson& r) {
    std::string v = r.value("verdict", "");
    // Asks for the key before reading it, because operator[] on a const object must not be given a
    // missing one.
    if (v != "upgraded" && r.contains("code") && r["code"].is_number_integer()) {
        v += " " + std::to_string(r["code"].get<int>());
    }
    return v;
}

}  // namespace

bool burnt_but_torn(const ojson& burnt) {
    // Only a "matches" that is false makes a burn torn; when it is null or absent, nothing is
    // known and nothing is said. The page uses the same rule for its list of partitions.
    return burnt.contains("matches") && burnt["matches"] == false;
}

namespace {

std::string burnt_text(const ojson& r) {
    std::string out;
    // The copy that value() returns is bound by the loop and lives as long as it does; a record
    // without a list simply gives "-".
    for (const auto& b : r.value("burnt", ojson::array())) {
        out += (out.empty() ? "" : " ") + std::string("mtd") +
               std::to_string(b.value("partition", -1)) + (burnt_but_torn(b) ? " (torn)" : "");
    }
    return out.empty() ? "-" : out;
}

std::string seconds_text(const ojson& v) {
    if (!v.is_number()) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", v.get<double>());
    return buf;
}

ojson totals_of(const ojson& records) {
    // Two counts run side by side: kinds go up by 1 per record, devices by the record's count, so
    // one record of 500 devices weighs 1 in the first and 500 in the second.
    long long devices = 0;
    std::map<std::string, long long> by_verdict, kinds;
    // verdict -> (code, or the log line when there is none) -> devices
    std::map<std::string, std::map<std::pair<std::optional<int>, std::string>, long long>> by_code;
    for (const auto& r : records) {
        const long long n = r.value("count", 1LL);
        const std::string v = r.value("verdict", "");
        devices += n;
        by_verdict[v] += n;
        kinds[v] += 1;
        if (v == "upgraded") {
            continue;
        }
        if (r.contains("code") && r["code"].is_number_integer()) {
            // With a code the log line is left out of the key, so devices with the same code fall
            // into one group however their lines differ. Without one, the line itself tells the
            // groups apart. Two records of code 7 with 5 and 3 devices become one group of 8.
            by_code[v][{r["code"].get<int>(), ""}] += n;
        } else {
            by_code[v][{std::nullopt, r.value("log_line", "")}] += n;
        }
    }
    ojson t = {{"kinds", records.size()}, {"devices", devices}};
    ojson verdicts_json = ojson::object();
    // Goes through all verdicts and not just those seen, so each gets an entry even with zero
    // devices. totals_sentence and the page's chart rely on that when they index by verdict.
    for (const std::string& v : verdicts()) {
        ojson codes = ojson::array();
        for (const auto& [key, n] : by_code[v]) {
            const auto& [code, line] = key;
            codes.push_back({{"code", code ? ojson(*code) : ojson(nullptr)},
                             {"devices", n},
                             {"words", code ? code_words(*code) : line}});
        }
        // Largest group first. The map delivers the groups in key order, those without a code
        // ahead of the rest, and the stable sort keeps that order among equals, so the same
        // records give the same report.
        std::stable_sort(codes.begin(), codes.end(), [](const ojson& a, const ojson& b) {
            return a.value("devices", 0LL) > b.value("devices", 0LL);
        });
        verdicts_json[v] = {{"kinds", kinds[v]}, {"devices", by_verdict[v]}, {"codes", codes}};
    }
    t["verdicts"] = std::move(verdicts_json);
    return t;
}

// Text as wide as the column or wider comes back whole and is never cut, which also keeps the
// subtraction below from wrapping around.
std::string pad(const std::string& s, size_t width, bool right = false) {
    if (s.size() >= width) {
        return s;
    }
    return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

bool read_json(const std::string& path, ojson& out, std::string& error) {
    std::string text;
    if (!hostutil::read_input("report", path, kLargestShardReport, &text, error)) {
        return false;
    }
    // The last argument turns exceptions off: text that does not parse comes back as a discarded
    // value. An array or a bare number parses, but is turned down as well, since the callers look
    // up keys.
    out = ojson::parse(text, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        error = "report " + path + ": not JSON";
        return false;
    }
    return true;
}

// A record of a shard as a trial writes it: a name, a verdict the trial
// gives, a count a fleet may give. Empty when so, else what is wrong.
std::string record_fault(const ojson& rec) {
    // The name is checked first because the later messages use it to say which kind is meant.
    if (!rec.is_object() || !rec.contains("name") || !rec["name"].is_string()) {
        return "a record without its name";
    }
    const std::string named = "kind " + rec["name"].get<std::string>() + ": ";
    const ojson verdict = rec.value("verdict", ojson(nullptr));
    const auto& known = verdicts();
    // totals_of makes entries for the known verdicts alone; an unknown one would count among the
    // devices and appear under no verdict.
    if (!verdict.is_string() ||
        std::find(known.begin(), known.end(), verdict.get<std::string>()) == known.end()) {
        return named + "the verdict " + verdict.dump() + " is none a trial gives";
    }
    const ojson count = rec.value("count", ojson(nullptr));
    // The type is asked before the value, so a text or a fraction is refused and not converted. An
    // unsigned number too large for long long turns negative in the conversion and fails the lower
    // bound.
    if (!count.is_number_integer() || count.get<long long>() < 1 ||
        count.get<long long>() > kMaxCount) {
        return named + "the count " + count.dump() + " is not from 1 to " +
               std::to_string(kMaxCount);
    }
    return "";
}

}  // namespace

std::string grouped(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes before each digit that has a multiple of three digits from itself to the
        // end: in 12000 that is the one at position 2, with 5 - 2 = 3 left, giving "12 000". The
        // sign is set apart so that it is not counted.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out;
}

bool expectation_met(const ojson& record) {
    // Nothing expected means nothing can be missed. A text that cannot be parsed counts as not
    // met, so it shows up among the unexpected kinds instead of passing unnoticed.
    if (!record.contains("expect") || record["expect"].is_null()) {
        return true;
    }
    Expectation x;
    if (!parse_expectation(record["expect"].get<std::string>(), x)) {
        return false;
    }
    if (record.value("verdict", "") != x.verdict) {
        return false;
    }
    // An expectation without a code accepts any code of its verdict; one with a code needs the
    // same number, and a record whose code is null does not meet it.
    return !x.code || (record["code"].is_number_integer() && record["code"].get<int>() == *x.code);
}

ojson kind_record(const Kind& kind, const ojson& outcome, const ojson& report_path) {
    // The object keeps the order of insertion, so this list also sets the order of the fields in
    // the written report. An outcome without a verdict is taken as "error".
    ojson r = {{"name", kind.name},
               {"count", kind.count},
               {"verdict", outcome.value("verdict", "error")},
               {"code", outcome.value("code", ojson(nullptr))},
               {"report", report_path},
               {"index", kind.index},
               {"section", kind.section},
               {"fleet_line", kind.line},
               {"profile", kind.profile.empty() ? ojson(nullptr) : ojson(kind.profile)}};
    ojson settings = ojson::object();
    for (const auto& [key, value] : kind.settings) {
        settings[key] = value;
    }
    r["settings"] = std::move(settings);
    r["expect"] = kind.expect ? ojson(kind.expect->text()) : ojson(nullptr);
    // The rest of the outcome is copied under its own keys. A key that the record already has
    // would be overwritten, so an outcome must not reuse names such as "count" or "index".
    for (const auto& [key, value] : outcome.items()) {
        if (key != "verdict" && key != "code") {
            r[key] = value;
        }
    }
    // Has to come after the verdict, the code and the expectation are in place, as it is worked
    // out from these three.
    r["expectation_met"] = expectation_met(r);
    return r;
}

ojson trial_report(const TrialInfo& info, ojson records) {
    // The order of the records handed in does not matter: they are put in the fleet's order by
    // index, so the report does not depend on which kind finished first.
    std::sort(records.begin(), records.end(), [](const ojson& a, const ojson& b) {
        return a.value("index", 0) < b.value("index", 0);
    });
    ojson unexpected = ojson::array();
    for (const auto& r : records) {
        if (!r.value("expectation_met", true)) {
            unexpected.push_back(r["name"]);
        }
    }
    ojson trial = {{"version", info.version},
                   {"pack", info.pack},
                   {"pack_sha256", info.pack_sha256},
                   {"fleet", info.fleet},
                   {"fleet_sha256", info.fleet_sha256},
                   {"mode", info.mode},
                   {"clock", info.clock.empty() ? ojson(nullptr) : ojson(info.clock)},
                   {"kinds", info.kinds},
                   {"shard", info.shards > 1 ? ojson({{"index", info.shard}, {"of", info.shards}})
                                             : ojson(nullptr)},
                   {"wall_seconds", std::round(info.wall_seconds * 1000) / 1000}};
    // Counted while records still holds its content, which the return below moves into the report.
    ojson totals = totals_of(records);
    return {{"schema", 1},
            {"trial", std::move(trial)},
            {"totals", std::move(totals)},
            {"unexpected", std::move(unexpected)},
            {"records", std::move(records)}};
}

std::string totals_sentence(const ojson& totals) {
    const long long devices = totals.value("devices", 0LL);
    const ojson& v = totals["verdicts"];
    std::string s = grouped(v["upgraded"].value("devices", 0LL)) + " of " + grouped(devices) +
                    (devices == 1 ? " device " : " devices ") + "upgrade";
    for (const std::string& verdict : verdicts()) {
        const long long n = v[verdict].value("devices", 0LL);
        if (verdict == "upgraded" || n == 0) {
            continue;
        }
        s += "; " + grouped(n) + " " + verb_of(verdict);
        // Each group by its code and words, or by the line it ended with.
        const ojson& codes = v[verdict]["codes"];
        // Alone after the colon, a group reads "7, words". Among several, commas already part the
        // groups, so it reads "7 (words)" instead. A group without a code quotes its log line,
        // since that is what the device wrote.
        const auto why = [](const ojson& c, bool alone) {
            const std::string words = c.value("words", "");
            if (!c["code"].is_number_integer()) {
                return words.empty() ? std::string("no reason logged") : "\"" + words + "\"";
            }
            const std::string code = std::to_string(c["code"].get<int>());
            return words.empty() ? code : alone ? code + ", " + words : code + " (" + words + ")";
        };
        // A single group needs no count of its own, as it would repeat the number just given for
        // the verdict. With more, each is led by its share, largest first as totals_of sorted
        // them.
        if (codes.size() == 1) {
            s += ": " + why(codes[0], true);
        } else if (codes.size() > 1) {
            std::string parts;
            for (const auto& c : codes) {
                parts += (parts.empty() ? "" : ", ") + grouped(c.value("devices", 0LL)) + " " +
                         why(c, false);
            }
            s += ": " + parts;
        }
    }
    return s;
}

std::string summary_text(const ojson& report) {
    // Names and lines come from the fleet file and the devices' logs (or a
    // merged report from elsewhere): shown, never obeyed by the terminal.
    const auto shown = [](const std::string& text) { return batch::printable(text); };
    const ojson& records = report["records"];
    std::vector<std::array<std::string, 5>> rows = {
        {"kind", "count", "verdict", "burnt", "reboot"}};
    for (const auto& r : records) {
        // The name is made printable before it is measured, so the column width is that of the
        // text as it will appear and not of the raw one.
        rows.push_back({shown(r.value("name", "")), grouped(r.value("count", 1LL)), verdict_text(r),
                        burnt_text(r), seconds_text(r.value("reboot_at", ojson(nullptr)))});
    }
    std::array<size_t, 5> width{};
    for (const auto& row : rows) {
        for (size_t c = 0; c < 5; ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    // A row wider than the terminal gives its kind's name a line of its own,
    // the other columns under it.
    size_t rest = 0;
    for (size_t c = 1; c < 5; ++c) {
        rest += width[c] + 2;
    }
    // The four other columns each cost their width plus a gap of 2. With a name column of 60 and
    // the rest at 40 the row needs 100, and the name moves to its own line if that is more than
    // kColumns.
    const bool name_apart = width[0] + rest > batch::kColumns;
    // The answer first: how many devices upgrade, and why the others do not.
    std::string out = batch::wrapped(shown(totals_sentence(report["totals"])), 2);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        std::string line = name_apart ? "  " : pad(row[0], width[0]) + "  ";
        for (size_t c = 1; c < 5; ++c) {
            // The count and the reboot time are set to the right so that their digits line up; the
            // last column gets no gap after it.
            line += pad(row[c], width[c], c == 1 || c == 4) + (c + 1 < 5 ? "  " : "");
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += (name_apart ? row[0] + "\n" : "") + line + "\n";
        // The warnings of a kind beside its row, not only on its run card.
        if (i > 0) {
            // Row 0 is the heading, so row i belongs to record i - 1.
            for (const auto& w : records[i - 1].value("warnings", ojson::array())) {
                out += batch::wrapped("    warning: " + shown(w.get<std::string>()), 6);
            }
        }
    }
    const ojson& unexpected = report["unexpected"];
    if (!unexpected.empty()) {
        out += std::to_string(unexpected.size()) + (unexpected.size() == 1 ? " kind" : " kinds") +
               " ended otherwise than expected:\n";
        // The list of unexpected kinds has only names, so the records are walked again for what
        // was expected and what came. An unmet record has a text in "expect", because
        // expectation_met answers true for null.
        for (const auto& r : records) {
            if (!r.value("expectation_met", true)) {
                out += batch::wrapped("  " + shown(r.value("name", "")) + ": expected " +
                                          shown(r.value("expect", "")) + ", got " + verdict_text(r),
                                      4);
            }
        }
    }
    return out;
}

void rebase_report(ojson& rec, const fs::path& shard_dir, const std::string& out_dir) {
    if (!rec.contains("report") || !rec["report"].is_string()) {
        return;
    }
    fs::path p = rec["report"].get<std::string>();
    // A relative path was written as seen from its shard's folder, and has to be joined to it
    // before it can be seen from elsewhere. A path that is absolute already is kept.
    if (p.is_relative()) {
        p = shard_dir / p;
    }
    p = p.lexically_normal();
    // For a shard report in /a/s1, the record's "runs/x.html" becomes /a/s1/runs/x.html, and with
    // /a/all as the output folder "../s1/runs/x.html". It is worked out from the text of the paths
    // alone, so the files need not exist.
    rec["report"] =
        out_dir.empty() ? p.string() : p.lexically_relative(fs::absolute(out_dir)).string();
}

std::string junit_text(const ojson& report) {
    std::vector<batch::JunitCase> cases;
    for (const auto& r : report["records"]) {
        batch::JunitCase c;
        c.name = r.value("name", "");
        // A case fails when the expectation was missed, not when the device did: a kind that was
        // expected to fail and does so passes.
        if (!r.value("expectation_met", true)) {
            c.failure = "expected " + r.value("expect", "") + ", got " + verdict_text(r);
        }
        cases.push_back(std::move(c));
    }
    const ojson& t = report["trial"];
    return batch::junit_xml("devsim trial " + t.value("pack", ""), cases,
                            t.value("wall_seconds", 0.0));
}

namespace {

// The records of the shards read so far: by kind index, each with the
// report it came from; the first shard's report, the longest wall time.
struct Shards {
    // Null until the first shard has been read, which is how read_shard knows there is nothing to
    // compare with yet.
    ojson first;
    std::map<size_t, std::pair<ojson, std::string>> records;
    double wall = 0;
};

// A record's own report, relative to the merged report's folder (out_dir;
// absolute when there is none) instead of its shard's.

// Reads one shard's report into shards: of the same trial as the first,
// each kind in one shard only.
bool read_shard(const std::string& path, const std::string& first_path, const std::string& out_dir,
                Shards& shards, std::string& error) {
    ojson r;
    if (!read_json(path, r, error)) {
        error = "merge: " + error;
        return false;
    }
    if (r.value("schema", 0) != 1 || !r.contains("trial") || !r["trial"].is_object() ||
        !r.contains("records") || !r["records"].is_array()) {
        error = "merge: " + path + ": not a trial report (schema 1)";
        return false;
    }
    const ojson& t = r["trial"];
    const ojson kinds = t.value("kinds", ojson(nullptr));
    // The limit matters beyond this check: complete() counts up to this number, so an absurd one
    // must be refused here.
    if (!kinds.is_number_integer() || kinds.get<long long>() < 1 ||
        kinds.get<long long>() > static_cast<long long>(kMaxKinds)) {
        error = "merge: " + path + ": the fleet's kinds " + kinds.dump() + " are not from 1 to " +
                std::to_string(kMaxKinds);
        return false;
    }
    if (shards.first.is_null()) {
        // A copy, since t refers into r and the records are still read from it below.
        shards.first = r;
    } else {
        // The contents must agree, by their hashes, as must the version and the way of running.
        // The paths of pack and fleet are not compared, because shards may have run in different
        // folders.
        for (const char* key :
             {"version", "pack_sha256", "fleet_sha256", "mode", "clock", "kinds"}) {
            if (t.value(key, ojson(nullptr)) != shards.first["trial"].value(key, ojson(nullptr))) {
                error = "merge: " + path + ": another trial than " + first_path + " (its " + key +
                        " differs)";
                return false;
            }
        }
    }
    shards.wall = std::max(shards.wall, t.value("wall_seconds", 0.0));
    const fs::path base = fs::absolute(fs::path(path)).parent_path();
    // Each record is taken by value, as its path is changed and it is then moved into the map.
    for (ojson rec : r["records"]) {
        if (const std::string fault = record_fault(rec); !fault.empty()) {
            error = "merge: " + path + ": " + fault;
            return false;
        }
        // The parser stores whole numbers from 0 up as unsigned, so a negative index or a fraction
        // is refused. Whether the index is too large is left to complete().
        if (!rec.contains("index") || !rec["index"].is_number_unsigned()) {
            error = "merge: " + path + ": a record without its index";
            return false;
        }
        const size_t index = rec["index"].get<size_t>();
        // Asked before storing, because the assignment below would silently replace the other
        // shard's record. The path kept with each record is there to name both reports in this
        // message.
        if (shards.records.count(index)) {
            error = "merge: kind " + rec.value("name", "") + " is in " +
                    shards.records[index].second + " and in " + path;
            return false;
        }
        rebase_report(rec, base, out_dir);
        shards.records[index] = {std::move(rec), path};
    }
    return true;
}

// Every kind of the fleet in some shard, and no other.
bool complete(const Shards& shards, size_t kinds, std::string& error) {
    std::vector<size_t> missing;
    for (size_t i = 0; i < kinds; ++i) {
        if (!shards.records.count(i)) {
            missing.push_back(i);
        }
    }
    if (!missing.empty()) {
        error = "merge: " + std::to_string(missing.size()) + " of the fleet's " +
                std::to_string(kinds) + " kinds are in no report (the first is kind " +
                std::to_string(missing[0] + 1) + "): a shard is missing";
        return false;
    }
    // With none missing, 0 to kinds - 1 are all present, so any surplus is an index outside the
    // fleet. For 3 kinds, indices 0, 1, 2 and 7 end here, while 0, 1 and 7 are reported above as
    // kind 3 missing.
    if (shards.records.size() != kinds) {
        error =
            "merge: a record's index lies outside the fleet's " + std::to_string(kinds) + " kinds";
        return false;
    }
    return true;
}

}  // namespace

bool merge_reports(const std::vector<std::string>& paths, const std::string& out_dir, ojson& merged,
                   std::string& error) {
    if (paths.empty()) {
        error = "merge: give the shard reports";
        return false;
    }
    Shards shards;
    for (const std::string& path : paths) {
        if (!read_shard(path, paths[0], out_dir, shards, error)) {
            return false;
        }
    }
    const ojson& t = shards.first["trial"];
    const size_t kinds = t.value("kinds", size_t{0});
    if (!complete(shards, kinds, error)) {
        return false;
    }
    // The values are given by position and must follow the order of TrialInfo's members. Shard 1
    // of 1 marks the result as whole, and the time is that of the slowest shard.
    TrialInfo info{t.value("pack", ""),
                   t.value("pack_sha256", ""),
                   t.value("fleet", ""),
                   t.value("fleet_sha256", ""),
                   t.value("mode", ""),
                   t["clock"].is_string() ? t["clock"].get<std::string>() : "",
                   kinds,
                   1,
                   1,
                   shards.wall,
                   t.value("version", "")};
    ojson all = ojson::array();
    for (auto& [index, rec] : shards.records) {
        all.push_back(std::move(rec.first));
    }
    // The output is assigned only here, after all checks, so a merge that fails leaves the
    // caller's value as it was.
    merged = trial_report(info, std::move(all));
    return true;
}

}  // namespace devsim::trial
