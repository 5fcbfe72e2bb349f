// devsim sweep: the power-cut sweep of one upgrade. A reference run counts
// the operations that change what survives a power cut; then, for each cut
// point, a copy of one prepared device runs the upgrade with the power cut
// right after that many operations, is judged, and (when it still boots)
// runs the upgrade again as a retry would.
#pragma once

#include <string>

namespace devsim::sweep {

struct SweepOptions {
    std::string pack;
    std::string profile_path;  // empty: the built-in device
    std::string mode = "file";
    std::string upgrader;  // --upgrader of the runs
    std::string clock;     // --clock of the runs, when given
    unsigned jobs = 0;     // 0: the number of processors
    long every = 0;        // 0: every operation
    std::string report_path, html_path;
    double timeout = 300;  // of each run
};

// 0 when the sweep ran (whatever it found), 2 with one line for bad input or
// a run that could not be carried out, 128 + N when signal N interrupted it.
int sweep_main(const SweepOptions& options);

}  // namespace devsim::sweep
