// The results of a sweep and their three forms: the terminal's summary
// table, the JSON report and the HTML page.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/sweep/judge.h"
#include "tools/devsim/sweep/operations.h"

namespace devsim::sweep {

struct CutResult {
    long cut = 0;  // operations done before the power went
    std::string outcome;
    Judgement judged;                // right after the cut
    std::optional<Judgement> after;  // after the retry, when one ran
    long power_cut_ops = -1;         // the count the device's power cut reported (-1: none)
    std::string retry_end;           // how the retry ended: "exit status 1", "reboot"
    std::string retry_line;          // the retry's last error line (empty: none)
    std::string kept;  // with --keep: the kept files' stem (absolute), + .json/.log, .retry.*
};

struct SweepResults {
    std::string pack, mode, profile;
    std::string version;               // of devsim
    std::string clock;                 // real, device: the runs' clock
    std::string pack_sha256;           // of the pack's file
    std::string profile_sha256;        // of the profile's file (empty: the built-in device)
    std::vector<std::string> fail_on;  // the outcomes that fail the sweep
    bool erased_before = false;        // every partition the upgrade writes was erased
    std::vector<Operation> ops;
    std::vector<Phase> phases;
    std::vector<CutResult> cuts;  // in cut order
    long every = 0;
    unsigned jobs = 0;
    double seconds = 0;
};

// Consecutive cut points with the same phase, outcome and detail.
struct Range {
    long first = 0, last = 0;
    int phase = -1;  // index into phases; -1 before the first operation
    std::string outcome, detail;
};

// What a cut's outcome comes from, in a few words: "kernel torn",
// "config lost".
std::string detail_of(const CutResult& c);
std::vector<Range> ranges_of(const SweepResults& r);
std::string phase_text(const SweepResults& r, int phase);

// The cut points whose outcome is one of fail_on.
size_t failing_cuts(const SweepResults& r);

// The warning a sweep of a device whose partitions were erased needs, or "".
std::string erased_note(const SweepResults& r);

void print_summary(const SweepResults& r, std::FILE* out);
// links_from: the folder the report or the page is in; the kept runs'
// paths are relative to it (empty: absolute).
nlohmann::ordered_json report_json(const SweepResults& r, const std::string& links_from = "");
std::string page_html(const SweepResults& r, const std::string& links_from = "");
// The path of a kept file as a link from that folder.
std::string kept_link(const std::string& path, const std::string& links_from);
// One test case per cut point, failed when its outcome fails the sweep.
std::string junit_of(const SweepResults& r);

}  // namespace devsim::sweep
