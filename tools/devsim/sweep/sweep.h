// devsim sweep: the power-cut sweep of one upgrade. A reference run keeps
// the journal of the operations that change what survives a power cut;
// then each cut point's device (between two operations, or inside one) is
// built from the prepared device and that journal in this process, judged,
// and (when it still boots) runs the upgrade again as a retry would. Each
// cut point stands for a span of the upgrade's device time, so the outcomes
// come with the chance of each. --by-runs makes each device by a live run
// instead.
#pragma once

#include <string>
#include <vector>

#include "tools/devsim/options/upgrade_options.h"

namespace devsim::sweep {

struct SweepOptions {
    std::string pack;
    UpgradeOptions run;    // of every run (profile: the device every run starts from)
    unsigned jobs = 0;     // 0: the number of processors
    long every = 0;        // 0: every operation
    int inside = 3;        // cut points inside each operation (0: between operations only)
    bool by_runs = false;  // each cut point's device made by a run with its power cut live
    std::string report_path, html_path, junit_path;
    std::string keep_dir;  // each cut point's reports and consoles kept there (empty: none)
    // The outcomes that fail the sweep (exit status 1): a CI job's gate.
    std::vector<std::string> fail_on = {"bricked", "data lost", "stuck"};
};

// The words of --fail-on: outcomes apart by commas ("data-lost" for "data
// lost"), or "none". false and the one-line error for any other.
bool parse_fail_on(const std::string& text, std::vector<std::string>& out, std::string& error);

// The exit status: 0 when the sweep ran and no cut point has an outcome of
// fail_on, 1 when some has, 2 with one line for bad input or a run that could
// not be carried out, 128 + N when signal N interrupted it.
int sweep_main(const SweepOptions& options);

}  // namespace devsim::sweep
