#include "tools/devsim/sweep/sweep.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "tools/devsim/batch/children.h"
#include "tools/devsim/batch/pool.h"
#include "tools/devsim/batch/printable.h"
#include "tools/devsim/batch/progress.h"
#include "tools/devsim/model/journal.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/replay.h"
#include "tools/devsim/report/run_report.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/support/folders.h"
#include "tools/devsim/support/programs.h"
#include "tools/devsim/sweep/results.h"
#include "tools/hostutil/file.h"

namespace devsim::sweep {

namespace {

namespace fs = std::filesystem;

// A step of the sweep that cannot go on: one line, its exit status.
struct Stop {
    std::string message;
    int status = 2;
};

// How a run ended and the last error line it logged: why a retry left the
// device short of the upgrade's end.
void note_retry(const RunReport& r, CutResult& c) {
    c.retry_end = r.end.kind == "exit" && r.end.status
                      ? "exit status " + std::to_string(*r.end.status)
                      : r.end.kind;
    for (const SyslogRecord& s : r.syslog) {
        if (s.priority <= 3) {
            c.retry_line = s.log_text();
        }
    }
}

// A pack the device does not take is no sweep: nothing to cut.
void check_taken(const RunReport& reference, const std::string& pack) {
    if (!reference.upgrade || reference.upgrade->check != "refused") {
        return;
    }
    const UpgradeFacts& u = *reference.upgrade;
    if (u.pack_error) {
        throw Stop{pack + ": not a ROM pack the device can read (" + *u.pack_error +
                   "); the upgrader says: " + u.refusal.value_or("")};
    }
    throw Stop{
        "the device refuses " + pack + ": " + u.refusal.value_or("") + "; no cut point to sweep",
        3};
}

// The sweep's own folder: the prepared device, the reference, one folder per
// running cut point. Removed at the end, also when interrupted.
class WorkDir {
  public:
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in the string itself, so
    // pattern holds the real folder name only after the call, and path is set from it then.
    WorkDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devsim-sweep.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw Stop{"cannot create a work folder in " + pattern.substr(0, pattern.rfind('/')) +
                       ": " + std::strerror(errno)};
        }
        path = pattern;
    }
    ~WorkDir() { remove_tree(path); }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string path;
};

// A cut point's folder, gone with the cut point, also when it fails.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { remove_tree(path); }
};

// The absolute folder a file is written in.
std::string folder_of(const std::string& path) {
    return fs::absolute(fs::path(path)).parent_path().string();
}

// The last line of a child's log: what it said when it failed.
std::string last_line(const std::string& log) {
    std::string text;
    hostutil::read_file(log, text);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// The key of a device state: states of one key are one device, and the
// same upgrade on it ends the same.
std::string state_key(const DeviceState& s) {
    std::string key;
    for (size_t i = 0; i < s.sha256.size(); ++i) {
        key += s.sha256[i] + ":" + std::to_string(s.layout[i].start) + "-" +
               std::to_string(s.layout[i].end) + ";";
    }
    for (const auto& [name, value] : s.env) {
        key +=
            std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":" + value;
    }
    return key;
}

// A bootable device the upgrade neither left alone nor finished: the device
// tries the upgrade again when it powers on, so a retry judges it.
bool needs_retry(const Judgement& j) {
    return !j.untouched && !j.complete && j.bootable;
}

// The retry of one device state, run once for all the cut points that leave it.
struct Retry {
    std::once_flag once;
    Judgement after;
    std::string end, line;  // how it ended, its last error line
    std::string stem;       // its report (+ .json) and console (+ .json.log)
};

class Sweep {
  public:
    explicit Sweep(const SweepOptions& o) : o_(o), self_(own_executable()) {}
    int run();

  private:
    void load();
    void make_prepared();
    void reference(SweepResults& results);
    void run_cuts(SweepResults& results);
    RunReport upgrade(const std::string& device, const std::string& report,
                      const std::optional<Cut>& cut, const std::string& journal = "") const;
    void copy_prepared(const std::string& to) const;
    std::string keep(const std::string& dir, const Cut& cut, bool retry) const;
    void keep_file(const std::string& from, const std::string& to) const;
    DeviceState state_of(const std::string& device, bool keep_bytes = false) const;
    CutResult live_cut(const Cut& cut, size_t index);
    CutResult replayed_cut(const Cut& cut, size_t index);
    const Retry& retry_of(const DeviceState& state, const Cut& cut, const std::string& dir);
    void note_error(const std::string& message) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (first_error_.empty()) {
            first_error_ = message;
        }
    }

    const SweepOptions& o_;
    std::string self_;
    Profile profile_;
    std::unique_ptr<WorkDir> work_;
    std::string prepared_;
    Ends ends_;
    long n_ = 0;
    Journal journal_;
    std::unique_ptr<Replay> replay_;
    std::mutex retries_mutex_;
    std::map<std::string, std::shared_ptr<Retry>> retries_;
    std::mutex error_mutex_;
    std::string first_error_;
};

// One devsim upgrade on the kept device, the power cut at `cut` (none: no
// cut); its report.
RunReport Sweep::upgrade(const std::string& device, const std::string& report,
                         const std::optional<Cut>& cut, const std::string& journal) const {
    ChildRun child;
    child.pack = o_.pack;
    child.device = device;
    child.report = report;
    child.journal = journal;
    if (cut) {
        child.settings.push_back(power_cut_setting(CutPoint{cut->ops, cut->fraction}));
    }
    const std::vector<std::string> a = child_argv(self_, o_.run, child);
    const std::string log = report + ".log";
    batch::ChildEnd end = batch::run_child(a, {log, log});
    if (batch::interrupt_signal() != 0) {
        throw Stop{"interrupted"};
    }
    if (!end.ok()) {
        throw Stop{"devsim upgrade " + o_.pack + " failed" +
                   (end.started ? " (status " + std::to_string(end.status) + ")" : "") + ": " +
                   (end.started ? last_line(log) : end.error)};
    }
    RunReport r;
    std::string error;
    if (!read_run_report(report, r, error)) {
        throw Stop{error};
    }
    return r;
}

// Copies a cut point's reports and consoles into the keep folder: cut-K.json
// and .log, and cut-K.retry.json and .log when a retry ran. The stem.
std::string Sweep::keep(const std::string& dir, const Cut& cut, bool retry) const {
    const std::string stem =
        fs::absolute(fs::path(o_.keep_dir) / ("cut-" + cut_name(cut))).string();
    std::vector<std::pair<std::string, std::string>> files = {
        {dir + ".cut.json", stem + ".json"}, {dir + ".cut.json.log", stem + ".log"}};
    if (retry) {
        files.push_back({dir + ".retry.json", stem + ".retry.json"});
        files.push_back({dir + ".retry.json.log", stem + ".retry.log"});
    }
    for (const auto& [from, to] : files) {
        keep_file(from, to);
    }
    return stem;
}

void Sweep::keep_file(const std::string& from, const std::string& to) const {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        throw Stop{"cannot keep " + to + ": " + ec.message()};
    }
}

// Symbolic links are copied as links. Followed, they would put the target's content into the copy,
// which would then differ from the prepared device.
void Sweep::copy_prepared(const std::string& to) const {
    std::error_code ec;
    fs::copy(prepared_, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        throw Stop{"cannot copy the prepared device to " + to + ": " + ec.message()};
    }
}

DeviceState Sweep::state_of(const std::string& device, bool keep_bytes) const {
    DeviceState s;
    std::string error;
    if (!read_device_state(profile_, device, s, error, keep_bytes)) {
        throw Stop{error};
    }
    return s;
}

CutResult Sweep::live_cut(const Cut& cut, size_t index) {
    const std::string dir = work_->path + "/cut" + std::to_string(index);
    const RemovedAtEnd remove{dir};
    CutResult c;
    c.cut = cut;
    copy_prepared(dir);
    const RunReport r = upgrade(dir, dir + ".cut.json", cut);
    for (const TimelineEvent& e : r.timeline) {
        if (e.kind == "power_cut") {
            c.power_cut_ops = static_cast<long>(e.integer("ops", -1));
        }
    }
    c.judged = judge(state_of(dir), ends_);
    const bool retry = needs_retry(c.judged);
    if (retry) {
        note_retry(upgrade(dir, dir + ".retry.json", std::nullopt), c);
        c.after = judge(state_of(dir), ends_);
    }
    c.outcome = outcome_of(c.judged, c.after ? &*c.after : nullptr);
    if (!o_.keep_dir.empty()) {
        c.kept = keep(dir, cut, retry);
    }
    std::error_code ec;
    fs::remove(dir + ".cut.json", ec);
    fs::remove(dir + ".cut.json.log", ec);
    fs::remove(dir + ".retry.json", ec);
    fs::remove(dir + ".retry.json.log", ec);
    return c;
}

// Runs the retry of a state once, on a folder built for the first cut point
// that leaves it (in dir); the cut points that leave the same state wait
// for it and share it.
const Retry& Sweep::retry_of(const DeviceState& state, const Cut& cut, const std::string& dir) {
    std::shared_ptr<Retry> r;
    std::string stem;
    {
        std::lock_guard<std::mutex> lock(retries_mutex_);
        std::shared_ptr<Retry>& slot = retries_[state_key(state)];
        if (!slot) {
            slot = std::make_shared<Retry>();
        }
        r = slot;
        stem = work_->path + "/retry" + std::to_string(retries_.size());
    }
    std::call_once(r->once, [&] {
        std::string error;
        if (!replay_->build(CutPoint{cut.ops, cut.fraction}, dir, error)) {
            throw Stop{error};
        }
        CutResult noted;
        note_retry(upgrade(dir, stem + ".json", std::nullopt), noted);
        r->end = noted.retry_end;
        r->line = noted.retry_line;
        r->after = judge(state_of(dir), ends_);
        r->stem = stem;
    });
    return *r;
}

// The device of a cut point built from the prepared device and the
// reference run's journal, in memory in this process; a folder and a
// sandboxed run only for a retry, once for each state.
CutResult Sweep::replayed_cut(const Cut& cut, size_t index) {
    const std::string dir = work_->path + "/cut" + std::to_string(index);
    const RemovedAtEnd remove{dir};
    CutResult c;
    c.cut = cut;
    std::string error;
    ReplayedDevice device;
    if (!replay_->state(CutPoint{cut.ops, cut.fraction}, device, error)) {
        throw Stop{error};
    }
    const DeviceState state = cut_state(device, ends_);
    c.judged = judge(state, ends_);
    if (needs_retry(c.judged)) {
        const Retry& r = retry_of(state, cut, dir);
        c.after = r.after;
        c.retry_end = r.end;
        c.retry_line = r.line;
        if (!o_.keep_dir.empty()) {
            c.kept = fs::absolute(fs::path(o_.keep_dir) / ("cut-" + cut_name(cut))).string();
            keep_file(r.stem + ".json", c.kept + ".retry.json");
            keep_file(r.stem + ".json.log", c.kept + ".retry.log");
        }
    }
    c.outcome = outcome_of(c.judged, c.after ? &*c.after : nullptr);
    return c;
}

void Sweep::load() {
    std::string error;
    const std::string& profile_path = o_.run.profile;
    if (!load_profile(profile_path.empty() ? nullptr : profile_path.c_str(), profile_, error)) {
        throw Stop{error};
    }
    if (profile_.power_cut_after_ops >= 0 || profile_.power_cut_after_bytes >= 0 ||
        profile_.power_cut_after_blocks >= 0) {
        throw Stop{"profile " + profile_path +
                   ": it cuts the power itself; the sweep sets the cut of every run"};
    }
}

// The device every run starts from, made once.
void Sweep::make_prepared() {
    prepared_ = work_->path + "/prepared";
    ChildRun make;
    make.command = "run";
    make.device = prepared_;
    make.command_line = {"/bin/true"};
    const std::string log = work_->path + "/prepared.log";
    batch::ChildEnd made = batch::run_child(child_argv(self_, o_.run, make), {log, log});
    if (batch::interrupt_signal() != 0) {
        throw Stop{"interrupted"};
    }
    if (!made.ok()) {
        throw Stop{"the device could not be made: " + last_line(log)};
    }
    ends_.before = state_of(prepared_, true);
    ends_.boot_needs = profile_.boot_needs;
}

// The reference run: the operations in its journal, and the intended end.
void Sweep::reference(SweepResults& results) {
    const std::string ref = work_->path + "/reference";
    copy_prepared(ref);
    const RunReport reference = upgrade(ref, ref + ".json", std::nullopt, ref + ".journal");
    check_taken(reference, o_.pack);
    std::string error;
    if (!read_journal(ref + ".journal", journal_, error)) {
        throw Stop{error};
    }
    if (!o_.keep_dir.empty()) {
        results.kept_reference = fs::absolute(fs::path(o_.keep_dir) / "reference").string();
        keep_file(ref + ".json", results.kept_reference + ".json");
        keep_file(ref + ".json.log", results.kept_reference + ".log");
        keep_file(ref + ".journal", results.kept_reference + ".journal");
    }
    results.clock = reference.clock;
    results.ops = operations_of(journal_);
    results.phases = phases_of(results.ops);
    results.default_timing = profile_.erase_ms_per_block == 0 && profile_.write_us_per_kib == 0;
    results.end = lay_out(results.ops, journal_.end, results.default_timing);
    ends_.intended = state_of(ref, true);
    for (const Operation& op : results.ops) {
        if ((op.kind == "erase" || op.kind == "write") && op.partition >= 0 && op.partition < 10) {
            ends_.written[static_cast<size_t>(op.partition)] = true;
        }
    }
    results.erased_before = false;
    for (size_t i = 0; i < 10; ++i) {
        if (ends_.written[i]) {
            if (!ends_.before.erased[i]) {
                results.erased_before = false;
                break;
            }
            results.erased_before = true;
        }
    }
    n_ = static_cast<long>(results.ops.size());
    replay_ = std::make_unique<Replay>(profile_, prepared_, journal_);
}

// Every cut point, jobs at a time; the first error of any stops the sweep.
void Sweep::run_cuts(SweepResults& results) {
    const std::vector<Cut> cuts =
        cuts_with_inside(cut_points(n_, o_.every, results.phases), inside_fractions(o_.inside));
    results.cuts.resize(cuts.size());
    results.jobs = o_.jobs > 0 ? o_.jobs : batch::processors();
    batch::Progress progress = batch::Progress::for_stderr(cuts.size());
    const int sig = batch::run_jobs(
        cuts.size(), results.jobs,
        [&](size_t i) -> std::string {
            try {
                results.cuts[i] = o_.by_runs ? live_cut(cuts[i], i) : replayed_cut(cuts[i], i);
                return results.cuts[i].outcome;
            } catch (const Stop& s) {
                note_error("cut " + cut_name(cuts[i]) + ": " + s.message);
            } catch (const std::exception& e) {
                note_error("cut " + cut_name(cuts[i]) + ": " + e.what());
            }
            return "failed";
        },
        &progress);
    if (sig != 0) {
        throw Stop{"interrupted"};
    }
    if (!first_error_.empty()) {
        throw Stop{first_error_};
    }
    const std::vector<Span> spans = spans_of(cuts, results.ops, results.end);
    for (size_t i = 0; i < cuts.size(); ++i) {
        results.cuts[i].span = spans[i];
    }
}

int Sweep::run() {
    const auto t0 = std::chrono::steady_clock::now();
    load();
    if (!o_.keep_dir.empty()) {
        std::error_code ec;
        fs::create_directories(o_.keep_dir, ec);
        if (!fs::is_directory(o_.keep_dir)) {
            throw Stop{"--keep " + o_.keep_dir + ": not a folder it can make"};
        }
    }
    work_ = std::make_unique<WorkDir>();
    SweepResults results;
    {
        // The device and the reference upgrade come before any cut point: on
        // the real clock or a timed chip that is seconds to minutes, and the
        // terminal or the CI log must not sit silent meanwhile.
        batch::Progress steps = batch::Progress::for_stderr(2, "making the device");
        struct Vanish {
            batch::Progress& p;
            ~Vanish() { p.vanish(); }
        } vanish{steps};
        steps.started(0);
        make_prepared();
        steps.done(0, "made");
        steps.set_label("the reference upgrade");
        steps.started(1);
        reference(results);
        steps.done(1, "made");
    }
    run_cuts(results);
    results.pack = o_.pack;
    results.mode = o_.run.mode;
    results.profile = o_.run.profile;
    results.every = std::max(o_.every, 1L);
    results.inside = static_cast<int>(inside_fractions(o_.inside).size());
    results.by_runs = o_.by_runs;
    results.version = UPG_VERSION;
    results.fail_on = o_.fail_on;
    if (!sha256_file(o_.pack, results.pack_sha256)) {
        throw Stop{"pack " + o_.pack + ": cannot read it"};
    }
    if (!o_.run.profile.empty() && !sha256_file(o_.run.profile, results.profile_sha256)) {
        throw Stop{"profile " + o_.run.profile + ": cannot read it"};
    }
    results.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    print_summary(results, stdout);
    if (!o_.report_path.empty() &&
        !hostutil::write_file(o_.report_path,
                              report_json(results, folder_of(o_.report_path)).dump(2) + "\n")) {
        throw Stop{"cannot write the report " + o_.report_path + ": " + std::strerror(errno)};
    }
    if (!o_.html_path.empty() &&
        !hostutil::write_file(o_.html_path, page_html(results, folder_of(o_.html_path)))) {
        throw Stop{"cannot write the page " + o_.html_path + ": " + std::strerror(errno)};
    }
    if (!o_.junit_path.empty() && !hostutil::write_file(o_.junit_path, junit_of(results))) {
        throw Stop{"cannot write the JUnit file " + o_.junit_path + ": " + std::strerror(errno)};
    }
    return failing_cuts(results) > 0 ? 1 : 0;
}

}  // namespace

bool parse_fail_on(const std::string& text, std::vector<std::string>& out, std::string& error) {
    out.clear();
    if (text == "none") {
        return true;
    }
    const std::vector<std::string>& words = outcome_words();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        std::string word = text.substr(at, comma - at);
        std::replace(word.begin(), word.end(), '-', ' ');
        if (std::find(words.begin(), words.end(), word) == words.end()) {
            error = "--fail-on " + text +
                    ": give outcomes apart by commas (untouched, complete, recovers, bricked, "
                    "data-lost, stuck) or none";
            return false;
        }
        if (std::find(out.begin(), out.end(), word) == out.end()) {
            out.push_back(word);
        }
        at = comma + 1;
    }
    return true;
}

int sweep_main(const SweepOptions& options) {
    batch::InterruptGuard guard;
    try {
        Sweep sweep(options);
        return sweep.run();
    } catch (const Stop& s) {
        const int sig = batch::interrupt_signal();
        if (sig != 0) {
            std::fprintf(stderr, "devsim sweep: interrupted (signal %d), every device ended\n",
                         sig);
            return 128 + sig;
        }
        std::fprintf(stderr, "devsim sweep: %s\n", batch::printable(s.message).c_str());
        return s.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devsim sweep: %s\n", e.what());
        return 2;
    }
}

}  // namespace devsim::sweep
