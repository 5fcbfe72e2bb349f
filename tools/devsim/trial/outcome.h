// What one kind's upgrade did, read from its devsim report as an engineer
// reads it: the verdict with its code, result name, log line and failure
// page; the partitions burnt and those skipped with why; the boot-environment
// changes, the file payloads placed, the post-upgrade edits, the reboot
// time; warnings; and what the picture of the run needs (the flash map and
// the timeline of broadcasts, erases, writes and the reboot).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/report/run_report.h"

namespace devsim::trial {

using ojson = nlohmann::ordered_json;

// The record of one kind's outcome, as the trial's report holds it:
//   verdict (upgraded, refused, failed, stranded: the applications stopped
//   and the run ended without a burn or a reboot; no upgrade, error), code (int or null), result
//   (the code's name or null), log_line, failure_page (title or null), burnt [{partition, start,
//   end, erased_blocks, written_bytes, matches, why}], skipped [{partition, why}], env_changes
//   [{name, before, after}], env_rewrites (writes of values it already had),
//   files_placed / edits [{path, change}], reboot_at (device seconds or
//   null), end ({kind, at}), warnings [text], map [{partition, start, end}],
//   timeline [{t, kind, partition?, what?}].
ojson judge_upgrade_report(const RunReport& report);

// The record of a kind whose device could not be made (devsim's one line).
ojson error_outcome(const std::string& line);

// The short words for a code, for totals: "hardware family" for -95,
// "burn" for -191; empty when there are none.
std::string code_words(int code);

}  // namespace devsim::trial
