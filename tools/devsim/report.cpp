// The run's report: the type filled from everything the device did
// (Run::report), the file snapshots it compares, and the check of the
// report's place before the device starts.
#include "tools/devsim/report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "tools/devsim/report/run_summary.h"
#include "tools/devsim/run.h"
#include "tools/devsim/support/digests.h"

namespace devsim {

// Adds the regular files below host_dir to out under their device paths, so several trees can
// share one map. The keys of before must be device paths of the same form; with a null before,
// every file is hashed.
void scan_files(const std::string& host_dir, const std::string& device_prefix,
                const FileMap* before, FileMap& out, int depth) {
    DIR* dir = ::opendir(host_dir.c_str());
    // A folder that cannot be opened adds nothing and is no error. The depth limit bounds the
    // recursion, and as the folder is already open when it is tested, that way out has to close
    // it.
    if (!dir || depth > 32) {
        if (dir) {
            ::closedir(dir);
        }
        return;
    }
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string host = host_dir + "/" + name, dev = device_prefix + "/" + name;
        // lstat does not follow symbolic links, so a link is neither recorded nor entered, which
        // keeps the scan inside the tree and free of link loops. An entry that has vanished since
        // readdir is skipped.
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            scan_files(host, dev, before, out, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            // Seconds are widened to 64 bits before the multiplication, so the nanosecond count
            // does not overflow where time_t is narrower.
            FileState fs{st.st_size,
                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         st.st_ino,
                         {}};
            const FileState* old = nullptr;
            if (before) {
                auto it = before->find(dev);
                if (it != before->end()) {
                    old = &it->second;
                }
            }
            // The old digest is reused only if size, time and inode all agree. The inode catches a
            // file replaced by another of equal size and timestamp, as a rename over it can do.
            if (old && old->size == fs.size && old->mtime_ns == fs.mtime_ns && old->ino == fs.ino) {
                fs.sha256 = old->sha256;  // untouched: no need to read it again
            } else {
                sha256_file(host, fs.sha256);
            }
            out[dev] = fs;
        }
    }
    ::closedir(dir);
}

// The report's place is checked before the device starts (a run's results
// must not be lost at its end), and the previous run's report is removed, so
// that a failed or interrupted run never leaves it looking like this one's.
void Run::check_report_path() {
    // No path means no report was asked for. Otherwise each failed check below leaves through
    // fail(), which throws SetupError and does not return.
    if (opt_.report_path.empty()) {
        return;
    }
    const std::string& path = opt_.report_path;
    for (const char* beside : {".stdout", ".stderr"}) {
        ::unlink((path + beside).c_str());  // what an earlier report left out
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            fail("--report " + path + " is a folder: give a file name");
        }
        if (!S_ISREG(st.st_mode)) {
            fail("--report " + path + " is not a regular file");
        }
        // Removing a file depends on the rights of its folder, not on its own. Without this test,
        // a report the user had made read-only could be deleted.
        if (::access(path.c_str(), W_OK) != 0) {
            fail("--report " + path + " cannot be written: " + std::strerror(errno));
        }
        ::unlink(path.c_str());
        return;
    }
    // The folder part is "." for "run.json", "/" for "/run.json" and "out" for "out/run.json". The
    // root needs its own case because the text before its slash is empty.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("--report " + path + ": the folder " + dir + " does not exist");
    }
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        fail("--report " + path + ": cannot write in " + dir + ": " + std::strerror(errno));
    }
}

namespace {

// Times of the report: to the microsecond.
double microseconds(double t) {
    return std::round(t * 1e6) / 1e6;
}

// A stream too long for the report keeps its first and last lines there;
// the lines between are in a file beside the report.
std::optional<OmittedLines> omitted_of(const BoundedLines& lines) {
    if (lines.omitted() == 0) {
        return std::nullopt;
    }
    OmittedLines o{
        static_cast<long long>(lines.omitted()), static_cast<long long>(BoundedLines::kHead), {}};
    if (!lines.overflow_file().empty()) {
        o.file = lines.overflow_file();
    }
    return o;
}

// In the order the device did them (the timeline sorts them); a kind's
// value that is no record of fields is its field "value".
std::vector<TimelineEvent> timeline_of(const std::vector<Event>& events) {
    std::vector<TimelineEvent> out;
    out.reserve(events.size());
    for (const Event& e : events) {
        TimelineEvent ev{microseconds(e.t), e.kind, ojson::object()};
        if (e.fields.is_object()) {
            for (auto it = e.fields.begin(); it != e.fields.end(); ++it) {
                ev.fields[it.key()] = it.value();
            }
        } else if (!e.fields.is_null()) {
            ev.fields["value"] = e.fields;
        }
        out.push_back(std::move(ev));
    }
    return out;
}

// Each partition's region and digests, and its flash counts of this run
// (the model's counts less those at the start).
std::vector<PartitionReport> partitions_of(DeviceModel& model,
                                           const std::vector<PartitionStats>& before) {
    std::vector<PartitionReport> out;
    for (int i = 0; i < 10; ++i) {
        const PartitionStats s = model.stats(i);
        const PartitionStats& b = before[static_cast<size_t>(i)];
        PartitionReport p;
        p.index = i;
        p.region = {s.region.start, s.region.end};
        p.sha256_before = model.partition_sha256_at_start(i);
        p.sha256_after = model.partition_sha256(i);
        p.erased_blocks = static_cast<long long>(s.erased_blocks - b.erased_blocks);
        p.written_bytes = static_cast<long long>(s.written_bytes - b.written_bytes);
        p.nor_violations = static_cast<long long>(s.nor_violations - b.nor_violations);
        p.read_requests = static_cast<long long>(s.read_requests - b.read_requests);
        p.read_bytes = static_cast<long long>(s.read_bytes - b.read_bytes);
        if (!(b.region == s.region)) {
            p.moved_from = FlashRange{b.region.start, b.region.end};
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Files created or changed (by size or content), then those removed.
std::vector<FileChange> file_changes(const FileMap& before, const FileMap& after) {
    std::vector<FileChange> out;
    for (const auto& [path, fs] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second.sha256 != fs.sha256 || it->second.size != fs.size) {
            out.push_back({path, static_cast<long long>(fs.size), fs.sha256,
                           it == before.end() ? "created" : "changed"});
        }
    }
    for (const auto& [path, fs] : before) {
        if (!after.count(path)) {
            out.push_back({path, std::nullopt, std::nullopt, "removed"});
        }
    }
    return out;
}

}  // namespace

ojson Run::report() {
    RunReport r;
    r.clock = timeline_.clock().name();
    r.end = {end_kind_, end_status_, end_signal_, microseconds(end_at_)};
    r.stdout_lines = stdout_lines_.lines().get<std::vector<std::string>>();
    r.stderr_lines = stderr_lines_.lines().get<std::vector<std::string>>();
    r.stdout_omitted = omitted_of(stdout_lines_);
    r.stderr_omitted = omitted_of(stderr_lines_);
    r.syslog = syslog_.get<std::vector<SyslogRecord>>();
    r.timeline = timeline_of(timeline_.events());
    r.env_before = env_before_;
    r.env_after = model_ ? model_->env() : env_before_;
    if (model_) {
        r.partitions = partitions_of(*model_, stats_before_);
    }
    FileMap after_files;
    scan_files(run_dir_ + "/tmp", "/tmp", &files_before_, after_files);
    scan_files(device_dir_ + "/config", "/config", &files_before_, after_files);
    r.files = file_changes(files_before_, after_files);
    r.ipc = ipc_.get<IpcLeft>();
    r.processes = processes_.get<std::vector<ProcessLeft>>();
    r.memory = {peak_rss_kb_, peak_private_kb_, mem_samples_};
    if (!opt_.upgrade_pack.empty()) {
        add_upgrade_facts(r, opt_.upgrade_pack, opt_.upgrade_mode);
    }
    return r;
}

void print_summary(const ojson& report, std::FILE* out) {
    print_summary(report.get<RunReport>(), out);
}

}  // namespace devsim
