#include "tools/devsim/trial/trial_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "tools/devsim/batch/children.h"
#include "tools/devsim/batch/pool.h"
#include "tools/devsim/batch/printable.h"
#include "tools/devsim/batch/progress.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/support/programs.h"
#include "tools/devsim/trial/fleet.h"
#include "tools/devsim/trial/outcome.h"
#include "tools/devsim/trial/trial_page.h"
#include "tools/devsim/trial/trial_report.h"
#include "tools/hostutil/file.h"

namespace devsim::trial {

namespace {

namespace fs = std::filesystem;

int bad_input(const std::string& line) {
    // The line may quote the fleet file or a report: never a raw control character.
    std::fprintf(stderr, "devsim: %s\n", batch::printable(line).c_str());
    return 2;
}

// A kind's name as a file name: what is not a letter, digit, '.', '-' or
// '_' becomes '_' (a matrix's combination holds '=', ',' and values).
std::string file_name_of(const Kind& k) {
    // The number in front is the kind's index plus one, which keeps file names apart even when two
    // kinds turn into the same text or are cut to the same 100 characters. Index 0 with the name
    // "a=1,b" gives "0001-a_1_b.json".
    std::string name;
    for (char c : k.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'
                    ? c
                    : '_';
    }
    if (name.size() > 100) {
        name.resize(100);
    }
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%04zu-", k.index + 1);
    return prefix + name + ".json";
}

// Where the kinds' own reports go: beside the trial's report (REPORT minus
// .json, plus .runs), else beside the page, else a temporary folder removed
// at the end.
struct RunsFolder {
    std::string path;
    bool temporary = false;
    bool made = false;          // by this trial
    std::set<std::string> had;  // the names it held before, when it was not made
    ~RunsFolder() {
        if (temporary && !path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    // An interrupted trial writes no report, so the runs would be orphans:
    // the folder goes when this trial made it, else what this trial put in.
    void discard() const {
        std::error_code ec;
        if (made) {
            fs::remove_all(path, ec);
            return;
        }
        for (const auto& e : fs::directory_iterator(path, ec)) {
            if (!had.count(e.path().filename().string())) {
                fs::remove_all(e.path(), ec);
            }
        }
    }
};

// At most one ending is taken off: "out/trial.json" and "out/trial.html" both give
// "out/trial.runs". A name that is nothing but the ending keeps it, so ".json" gives ".json.runs".
std::string runs_folder_for(const std::string& output) {
    std::string base = output;
    for (const char* ext : {".json", ".html"}) {
        if (base.size() > std::strlen(ext) && base.ends_with(ext)) {
            base.resize(base.size() - std::strlen(ext));
            break;
        }
    }
    return base + ".runs";
}

// The last line of text that is not empty, without a leading "devsim: ". Empty text gives an empty
// string, which run_kind replaces by the exit status.
std::string last_line(const std::string& text) {
    std::string last;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty()) {
            last = line;
        }
        if (nl == std::string::npos) {
            break;
        }
        at = nl + 1;
    }
    const std::string prefix = "devsim: ";
    return last.rfind(prefix, 0) == 0 ? last.substr(prefix.size()) : last;
}

bool write_output(const std::string& path, const std::string& text, std::string& error) {
    if (!hostutil::write_file_atomic(path, text)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes the report and the page, prints the summary; the exit status.
int finish(const ojson& report, const std::string& report_path, const std::string& html_path,
           const std::string& junit_path) {
    // Everything is made before anything is written: every file or none.
    // The page links each kind's report from the page's own folder.
    ojson linked = report;
    if (!html_path.empty()) {
        const fs::path from =
            report_path.empty() ? fs::path() : fs::absolute(fs::path(report_path)).parent_path();
        for (auto& rec : linked["records"]) {
            rebase_report(rec, from, fs::absolute(fs::path(html_path)).parent_path().string());
        }
    }
    const std::string page = html_path.empty() ? "" : trial_page(linked);
    const std::string junit = junit_path.empty() ? "" : junit_text(report);
    const std::string summary = summary_text(report);
    std::string error;
    // A kind's line may quote bytes from elsewhere (a path, a device's log):
    // never the end of the report.
    const std::string json = report.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
    if (!report_path.empty() && !write_output(report_path, json, error)) {
        return bad_input(error);
    }
    if (!html_path.empty() && !write_output(html_path, page, error)) {
        return bad_input(error);
    }
    if (!junit_path.empty() && !write_output(junit_path, junit, error)) {
        return bad_input(error);
    }
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    return report["unexpected"].empty() ? 0 : 1;
}

// The output files must be writable before an hour of runs is spent.
bool check_output(const std::string& path, std::string& error) {
    return path.empty() || hostutil::output_place(path, error);
}

// The argument vector of one kind's run: devsim upgrade with the kind's
// profile and settings, quiet, its report in the runs folder.
std::vector<std::string> run_argv(const TrialOptions& o, const Kind& k, const std::string& report) {
    ChildRun child;
    child.pack = o.pack;
    child.report = report;
    child.profile = k.profile;
    for (const auto& [key, value] : k.settings) {
        child.settings.push_back(key + "=" + value);
    }
    return child_argv(own_executable(), o.run, child);
}

ojson run_kind(const TrialOptions& o, const Kind& k, const std::string& report) {
    // devsim's own messages (its one line for a device it could not make);
    // REPORT.stderr is devsim's, for the device's standard error.
    const std::string err = report.substr(0, report.size() - 5) + ".devsim.txt";
    std::error_code ec;
    fs::remove(report, ec);
    const batch::ChildEnd end = batch::run_child(run_argv(o, k, report), {"", err});
    std::string err_text;
    hostutil::read_file(err, err_text);
    if (!end.started) {
        return error_outcome("devsim could not be started: " + end.error);
    }
    if (end.signal != 0) {
        return error_outcome("devsim ended by signal " + std::to_string(end.signal));
    }
    if (end.status != 0) {
        std::string line = last_line(err_text);
        // A setting devsim refused is the fleet's key: say it as the fleet does.
        for (const auto& [key, value] : k.settings) {
            const std::string named = "--set " + key + "=" + value + ": ";
            if (line.rfind(named, 0) == 0) {
                line = "[" + k.section + "] " + key + " = '" + value +
                       "': " + line.substr(named.size());
                break;
            }
        }
        return error_outcome(line.empty() ? "devsim exit status " + std::to_string(end.status)
                                          : line);
    }
    std::string text;
    ojson j;
    if (!hostutil::read_file(report, text) ||
        (j = ojson::parse(text, nullptr, false)).is_discarded()) {
        return error_outcome("devsim left no readable report " + report);
    }
    fs::remove(err, ec);  // nothing to tell beside a report
    RunReport r;
    try {
        r = j.get<RunReport>();
    } catch (const nlohmann::json::exception& e) {
        return error_outcome("devsim's report " + report + " is not what it writes: " + e.what());
    }
    return judge_upgrade_report(r);
}

}  // namespace

// The fourth conversion must find nothing: "2/8" fills three and passes, while "2/8x" fills four
// and "28" only one. The character check also turns away what sscanf would accept by itself, such
// as the blank and the sign in " +2/8". index and count are set only on success.
bool parse_shard(const std::string& text, size_t& index, size_t& count) {
    unsigned long i = 0, n = 0;
    char slash = 0, rest = 0;
    if (std::sscanf(text.c_str(), "%lu%c%lu%c", &i, &slash, &n, &rest) != 3 || slash != '/' ||
        text.find_first_not_of("0123456789/") != std::string::npos || n < 1 || n > 100000 ||
        i < 1 || i > n) {
        return false;
    }
    index = i;
    count = n;
    return true;
}

namespace {

// Makes the runs' folder: beside the report or the page, else a temporary
// one; false and the one-line error.
bool make_runs_folder(const TrialOptions& o, RunsFolder& runs, std::string& error) {
    const std::string output = !o.report.empty() ? o.report : o.html;
    if (!output.empty()) {
        runs.path = runs_folder_for(output);
        std::error_code ec;
        runs.made = fs::create_directories(runs.path, ec);
        for (const auto& e : fs::directory_iterator(runs.path, ec)) {
            runs.had.insert(e.path().filename().string());
        }
    } else {
        std::string tmpl = (std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") != '\0'
                                ? std::string(std::getenv("TMPDIR"))
                                : std::string("/tmp")) +
                           "/devsim-trial.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            error =
                "cannot make a folder for the runs' reports: " + std::string(std::strerror(errno));
            return false;
        }
        runs.path = tmpl;
        runs.temporary = true;
    }
    struct stat st {};
    if (::stat(runs.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "cannot make the folder " + runs.path + " for the runs' reports";
        return false;
    }
    return true;
}

// Runs the kinds, jobs at a time, into records (one per kind); the signal
// that interrupted them, or 0.
int run_kinds(const TrialOptions& o, const std::vector<const Kind*>& kinds, const RunsFolder& runs,
              std::vector<ojson>& records) {
    // Paths in the report: relative to the report's folder, so that the
    // report and its runs move together (a CI artifact).
    const fs::path report_dir =
        o.report.empty() ? fs::path() : fs::absolute(fs::path(o.report)).parent_path();
    records.assign(kinds.size(), ojson());
    batch::InterruptGuard guard;
    batch::Progress progress = batch::Progress::for_stderr(kinds.size());
    const unsigned jobs = o.jobs != 0 ? o.jobs : batch::processors();
    return batch::run_jobs(
        kinds.size(), jobs,
        [&](size_t i) {
            const Kind& k = *kinds[i];
            const std::string path = runs.path + "/" + file_name_of(k);
            const ojson outcome = run_kind(o, k, path);
            ojson where = nullptr;
            if (!runs.temporary && outcome.value("verdict", "") != "error") {
                const fs::path at = fs::absolute(path).lexically_normal();
                where =
                    report_dir.empty() ? at.string() : at.lexically_relative(report_dir).string();
            }
            records[i] = kind_record(k, outcome, where);
            return records[i].value("verdict", "error");
        },
        &progress);
}

}  // namespace

int run_trial(const TrialOptions& o) {
    const auto started = std::chrono::steady_clock::now();
    Fleet fleet;
    std::string error;
    if (!read_fleet(o.fleet, fleet, error)) {
        return bad_input(error);
    }
    if (!check_output(o.report, error) || !check_output(o.html, error) ||
        !check_output(o.junit, error)) {
        return bad_input(error);
    }
    std::string pack_sha;
    if (!sha256_file(o.pack, pack_sha)) {
        return bad_input("pack " + o.pack + ": cannot read it");
    }
    std::vector<const Kind*> kinds;
    for (const Kind& k : fleet.kinds) {
        if (k.index % o.shards == o.shard - 1) {
            kinds.push_back(&k);
        }
    }
    RunsFolder runs;
    if (!make_runs_folder(o, runs, error)) {
        return bad_input(error);
    }
    std::vector<ojson> records;
    if (const int interrupted = run_kinds(o, kinds, runs, records); interrupted != 0) {
        runs.discard();
        std::fprintf(stderr,
                     "devsim: trial interrupted by signal %d: every device ended, no report\n",
                     interrupted);
        return 128 + interrupted;
    }
    TrialInfo info;
    info.version = UPG_VERSION;
    info.pack = o.pack;
    info.pack_sha256 = pack_sha;
    info.fleet = o.fleet;
    info.fleet_sha256 = fleet.sha256;
    info.mode = o.run.mode;
    info.clock = o.run.clock;
    info.kinds = fleet.kinds.size();
    info.shard = o.shard;
    info.shards = o.shards;
    info.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ojson all = ojson::array();
    for (ojson& r : records) {
        all.push_back(std::move(r));
    }
    return finish(trial_report(info, std::move(all)), o.report, o.html, o.junit);
}

int merge_trials(const std::vector<std::string>& reports, const std::string& report,
                 const std::string& html, const std::string& junit) {
    std::string error;
    if (!check_output(report, error) || !check_output(html, error) || !check_output(junit, error)) {
        return bad_input(error);
    }
    ojson merged;
    const std::string out_dir =
        report.empty() ? "" : fs::absolute(fs::path(report)).parent_path().string();
    // The shards' reports are files from elsewhere: a field of the wrong
    // type is bad input, not a crash.
    try {
        if (!merge_reports(reports, out_dir, merged, error)) {
            return bad_input(error);
        }
        return finish(merged, report, html, junit);
    } catch (const nlohmann::json::exception& e) {
        return bad_input("merge: a report that is not a trial's: " + std::string(e.what()));
    }
}

}  // namespace devsim::trial
