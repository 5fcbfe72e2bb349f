// devsim sweep: the power-cut sweep of one upgrade. A reference run counts
// the operations that change what survives a power cut; then, for each cut
// point, a copy of one prepared device runs the upgrade with the power cut
// right after that many operations, is judged, and (when it still boots)
// runs the upgrade again as a retry would.
#pragma once

#include <string>

#include "tools/devsim/options/upgrade_options.h"

namespace devsim::sweep {

struct SweepOptions {
    std::string pack;
    UpgradeOptions run;  // of every run (profile: the device every run starts from)
    unsigned jobs = 0;   // 0: the number of processors
    long every = 0;      // 0: every operation
    std::string report_path, html_path;
};

// 0 when the sweep ran (whatever it found), 2 with one line for bad input or
// a run that could not be carried out, 128 + N when signal N interrupted it.
int sweep_main(const SweepOptions& options);

}  // namespace devsim::sweep
