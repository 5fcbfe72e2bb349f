// The trial's page: one self-contained HTML file with the fleet's totals as
// a chart, the table of kinds with their verdicts in colour, and per kind a
// small picture of its run: the partitions burnt on a map of the flash, and
// the timeline of broadcasts, erases, writes and the reboot.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace devsim::trial {

// The page of a trial report (trial_report.h).
std::string trial_page(const nlohmann::ordered_json& report);

}  // namespace devsim::trial
