// What the run adds to its report beyond the device's own records, and the
// terminal's summary of the report the run keeps in its JSON form.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/devsim/report/run_report.h"

namespace devsim {

// The summary (report/run_summary.h) of a report in its JSON form.
void print_summary(const nlohmann::ordered_json& report, std::FILE* out);

// What devsim knows of an upgrade run beyond the device's own records, added
// to a finished report (upgrade_report.cpp):
// - `upgrade`: the pack and the mode; the check's verdict read from the
//   program's log ("accepted", "refused" with the refusal line, "not
//   reached"); the failure page the program showed, if any; why the pack's
//   payloads could not be read, if so;
// - `pack_payload` on each partition: the pack's last flash payload for that
//   partition, and whether the partition now holds exactly it, padded with
//   erased bytes (0xFF) to the partition's end; none when the pack has none.
// The pack is read from pack_path with every range checked against its real
// length; a pack that cannot be read leaves every pack_payload none.
void add_upgrade_facts(RunReport& report, const std::string& pack_path, const std::string& mode);

}  // namespace devsim
