// `devsim trial PACK --fleet FLEET.ini` and `devsim trial merge REPORT.json ...`:
// one pack against every kind of device of a fleet, each kind an upgrade of
// its own on a fresh device, in parallel; the summary table, the report and
// the page; exit status 1 when a kind ended otherwise than expected.
#pragma once

#include <string>
#include <vector>

#include "tools/devsim/options/upgrade_options.h"

namespace devsim::trial {

struct TrialOptions {
    std::string pack, fleet;
    unsigned jobs = 0;  // 0: the number of processors
    size_t shard = 1, shards = 1;
    UpgradeOptions run;  // of every kind's run (its profile is the kind's)
    std::string report, html, junit;
};

// Exit status: 0 every expectation held, 1 some kind ended otherwise than
// expected, 2 bad input (one line on stderr), 128 + N when signal N
// interrupted it (every device ended, no report).
int run_trial(const TrialOptions& options);

int merge_trials(const std::vector<std::string>& reports, const std::string& report,
                 const std::string& html, const std::string& junit);

// "I/N" with 1 <= I <= N; false for anything else.
bool parse_shard(const std::string& text, size_t& index, size_t& count);

}  // namespace devsim::trial
