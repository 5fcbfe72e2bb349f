// The trial's report: one record per kind of device with its outcome, the
// fleet's totals weighted by count, the summary table people read at the end
// of a run, and the merge of shard reports into the report of one run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/trial/fleet.h"

namespace devsim::trial {

using ojson = nlohmann::ordered_json;

// The largest shard report a merge reads: a trial of the largest fleet
// writes some 50 MiB.
inline constexpr size_t kLargestShardReport = size_t{256} << 20;

// What the whole trial ran: the pack, the fleet, how, and which shard.
struct TrialInfo {
    std::string pack, pack_sha256, fleet, fleet_sha256, mode;
    std::string clock;  // empty: devsim's default
    size_t kinds = 0;   // in the whole fleet
    size_t shard = 1, shards = 1;
    double wall_seconds = 0;
    std::string version;  // of devsim
};

// A kind's record: name, count, verdict, code, report (the path of its full
// devsim report, or null), then where the kind stands in the fleet, its
// expectation, and the rest of its outcome (outcome.h).
ojson kind_record(const Kind& kind, const ojson& outcome, const ojson& report_path);

// The whole report (schema 1): trial (the info), records (in fleet order),
// totals, unexpected (the names of the kinds whose expectation failed).
ojson trial_report(const TrialInfo& info, ojson records);

// Whether a record ended as its kind was expected to (true without an expectation).
bool expectation_met(const ojson& record);

// "11 800 of 12 000 devices upgrade; 200 refuse: -95, hardware family".
std::string totals_sentence(const ojson& totals);

// The summary table (one row per kind: name, count, verdict, burnt
// partitions, reboot time), the totals sentence, and the kinds that ended
// otherwise than expected.
std::string summary_text(const ojson& report);

// A record's report path, relative to shard_dir (or absolute), made
// relative to out_dir (empty: absolute).
void rebase_report(ojson& rec, const std::filesystem::path& shard_dir, const std::string& out_dir);

// JUnit XML of the report: one test case per kind, failed when the kind
// ended otherwise than expected (what makes the trial's status 1).
std::string junit_text(const ojson& report);

// Joins shard reports of one fleet and pack into the report one run would
// have given; report paths are rebased onto out_dir (the folder of the
// merged report; empty: made absolute). false + one line when they are not
// shards of one trial, or a kind is missing or given twice.
bool merge_reports(const std::vector<std::string>& paths, const std::string& out_dir, ojson& merged,
                   std::string& error);

// A number with its thousands apart: 12 000.
std::string grouped(long long n);

// A partition of a record's "burnt" that does not hold the pack's payload
// after the run (a power cut inside its burn): torn, not burnt.
bool burnt_but_torn(const ojson& burnt);

}  // namespace devsim::trial
