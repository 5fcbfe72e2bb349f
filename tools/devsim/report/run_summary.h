// The readable summary of a run's report, for the terminal: how the device
// ended, the check's verdict, what the flash and the boot environment now
// hold, the broadcasts, the events that end or shape an upgrade, the files,
// the IPC objects and processes left, the memory and the record counts.
#pragma once

#include <cstdio>

#include "tools/devsim/report/run_report.h"

namespace devsim {

void print_summary(const RunReport& report, std::FILE* out);

}  // namespace devsim
