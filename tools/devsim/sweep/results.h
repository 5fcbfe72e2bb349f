// The results of a sweep and their three forms: the terminal's summary
// table, the JSON report and the HTML page.
#pragma once

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/sweep/judge.h"
#include "tools/devsim/sweep/operations.h"
#include "tools/devsim/sweep/time_axis.h"

namespace devsim::sweep {

struct CutResult {
    Cut cut;
    Span span;  // the device time it stands for, on the sweep's axis
    std::string outcome;
    Judgement judged;                // right after the cut
    std::optional<Judgement> after;  // after the retry, when one ran
    long power_cut_ops = -1;         // the count the device's power cut reported (-1: none)
    std::string retry_end;           // how the retry ended: "exit status 1", "reboot"
    std::string retry_line;          // the retry's last error line (empty: none)
    // With --keep: the kept files' stem (absolute), + .json/.log of the cut
    // run (by runs), + .retry.json/.log when a retry ran (empty: none).
    std::string kept;
};

// A kept file: what it is (report, console, retry_report, retry_console,
// journal) and its absolute path.
struct KeptFile {
    const char* what;
    std::string path;
};

struct SweepResults {
    std::string pack, mode, profile;
    std::string version;               // of devsim
    std::string clock;                 // real, device: the runs' clock
    std::string pack_sha256;           // of the pack's file
    std::string profile_sha256;        // of the profile's file (empty: the built-in device)
    std::vector<std::string> fail_on;  // the outcomes that fail the sweep
    bool erased_before = false;        // every partition the upgrade writes was erased
    std::vector<Operation> ops;        // laid out on the time axis
    std::vector<Phase> phases;
    std::vector<CutResult> cuts;  // in time order
    double end = 0;               // the upgrade's end on the axis: its device time
    bool default_timing = false;  // the axis gives erases and writes the default timing
    bool by_runs = false;         // each cut point's device made by a run cut live
    int inside = 0;               // cut points inside each operation
    long every = 0;
    unsigned jobs = 0;
    double seconds = 0;
    std::string kept_reference;  // with --keep: the reference run's kept stem (absolute)
};

// The cut points of one stretch of a phase with the same outcome and
// detail: consecutive ones, or, where the outcomes inside the operations and
// those between them alternate (a burn of erased flash: every cut inside an
// erase tears a block, every cut between two leaves it erased), all of one
// kind in the stretch.
struct Range {
    Cut first, last;
    int phase = -1;  // index into phases; -1 before the first operation
    std::string outcome, detail;
    double seconds = 0;  // the device time its cut points stand for
    // Where the outcomes alternate: "inside operations", "between
    // operations" or "" (some of each); else "".
    std::string where;
};

// What a cut's outcome comes from, in a few words: "kernel torn",
// "config lost".
std::string detail_of(const CutResult& c);
std::vector<Range> ranges_of(const SweepResults& r);
// A range's detail and where it is: "kernel torn, inside operations".
std::string what_of(const Range& g);
std::string phase_text(const SweepResults& r, int phase);
// The phase a cut point is in: of the operation it is inside of or after.
int phase_of_cut(const SweepResults& r, const Cut& cut);

// The device time of the upgrade each outcome stands for, in seconds.
std::map<std::string, double> outcome_seconds(const SweepResults& r);
// "a power cut at a random moment of this upgrade: bricked 71 %, recovers
// 2 %, complete 27 %": each outcome's share of the time, the worse first.
std::string shares_line(const SweepResults& r);
// A share as the summary gives it: "71 %", "2.5 %", "<0.1 %", "0 %".
std::string percent_text(double share);

// The cut points whose outcome is one of fail_on.
size_t failing_cuts(const SweepResults& r);

// The warning a sweep of a device whose partitions were erased needs, or "".
std::string erased_note(const SweepResults& r);

void print_summary(const SweepResults& r, std::FILE* out);
// links_from: the folder the report or the page is in; the kept runs'
// paths are relative to it (empty: absolute).
nlohmann::ordered_json report_json(const SweepResults& r, const std::string& links_from = "");
std::string page_html(const SweepResults& r, const std::string& links_from = "");
// The kept files of a cut point: its run's report and console (by runs),
// its retry's when one ran.
std::vector<KeptFile> kept_files(const SweepResults& r, const CutResult& c);
// The reference run's: report, console, journal (none without --keep).
std::vector<KeptFile> kept_reference_files(const SweepResults& r);
// The path of a kept file as a link from that folder.
std::string kept_link(const std::string& path, const std::string& links_from);
// One test case per cut point, failed when its outcome fails the sweep.
std::string junit_of(const SweepResults& r);

}  // namespace devsim::sweep
