// The run's report: the JSON of everything the device did (Run::report) and
// its readable summary for the terminal.
#include "tools/devsim/report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "tools/devsim/run.h"
#include "tools/devsim/support/digests.h"

namespace devsim {

void print_summary(const nlohmann::ordered_json& r, std::FILE* out) {
    const auto& end = r["end"];
    std::string kind = end["kind"].get<std::string>();
    std::fprintf(out, "devsim: device ended by %s", kind.c_str());
    if (!end["status"].is_null()) {
        std::fprintf(out, ", status %d", end["status"].get<int>());
    }
    std::fprintf(out, " at %.3f s\n", end["at"].get<double>());
    std::map<std::string, int> kinds;
    for (const auto& e : r["timeline"]) {
        kinds[e["kind"].get<std::string>()]++;
    }
    std::fprintf(out, "  stdout %zu lines, syslog %zu records, timeline %zu events",
                 r["stdout"].size(), r["syslog"].size(), r["timeline"].size());
    const char* sep = " (";
    for (const auto& [k, n] : kinds) {
        std::fprintf(out, "%s%s %d", sep, k.c_str(), n);
        sep = ", ";
    }
    std::fprintf(out, "%s\n", kinds.empty() ? "" : ")");
    for (const auto& e : r["timeline"]) {
        const std::string k = e["kind"].get<std::string>();
        if (k == "reboot" || k == "killapps" || k == "power_cut") {
            std::fprintf(out, "  %8.3f s %s %s\n", e["t"].get<double>(), k.c_str(),
                         e.dump().c_str());
        }
    }
    const auto& before = r["env"]["before"];
    const auto& after = r["env"]["after"];
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key())) {
            std::fprintf(out, "  env %s set to \"%s\"\n", it.key().c_str(),
                         it.value().get<std::string>().c_str());
        } else if (before[it.key()] != it.value()) {
            std::fprintf(out, "  env %s \"%s\" -> \"%s\"\n", it.key().c_str(),
                         before[it.key()].get<std::string>().c_str(),
                         it.value().get<std::string>().c_str());
        }
    }
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key())) {
            std::fprintf(out, "  env %s cleared\n", it.key().c_str());
        }
    }
    for (const auto& p : r["partitions"]) {
        bool changed = p["sha256_before"] != p["sha256_after"];
        if (changed || p["erased_blocks"].get<long long>() || p["written_bytes"].get<long long>() ||
            p.contains("moved_from")) {
            std::fprintf(out,
                         "  mtd%d 0x%06llX-0x%06llX: erased %lld blocks, wrote %lld bytes, %lld "
                         "NOR violations%s%s\n",
                         p["index"].get<int>(), p["start"].get<long long>(),
                         p["end"].get<long long>(), p["erased_blocks"].get<long long>(),
                         p["written_bytes"].get<long long>(), p["nor_violations"].get<long long>(),
                         changed ? ", contents changed" : ", contents unchanged",
                         p.contains("moved_from") ? ", moved" : "");
        }
    }
    for (const auto& f : r["files"]) {
        std::fprintf(out, "  file %s %s", f["path"].get<std::string>().c_str(),
                     f["change"].get<std::string>().c_str());
        if (!f["size"].is_null()) {
            std::fprintf(out, " (%lld bytes)", f["size"].get<long long>());
        }
        std::fprintf(out, "\n");
    }
    for (const auto& s : r["ipc"]["semaphores"]) {
        std::fprintf(out, "  semaphore 0x%X value %d\n", s["key"].get<int>(), s.value("value", -1));
    }
    for (const auto& s : r["ipc"]["segments"]) {
        std::fprintf(out, "  segment 0x%X %llu bytes\n", s["key"].get<int>(),
                     s["size"].get<unsigned long long>());
    }
    for (const auto& p : r["processes"]) {
        std::fprintf(out, "  still running at the end: pid %d %s\n", p["pid"].get<int>(),
                     p["name"].get<std::string>().c_str());
    }
    std::fprintf(out, "  memory: peak resident %ld kB, peak private %ld kB\n",
                 r["memory"]["peak_rss_kb"].get<long>(),
                 r["memory"]["peak_private_kb"].get<long>());
}

void scan_files(const std::string& host_dir, const std::string& device_prefix,
                const FileMap* before, FileMap& out, int depth) {
    DIR* dir = ::opendir(host_dir.c_str());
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
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            scan_files(host, dev, before, out, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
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
        if (::access(path.c_str(), W_OK) != 0) {
            fail("--report " + path + " cannot be written: " + std::strerror(errno));
        }
        ::unlink(path.c_str());
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("--report " + path + ": the folder " + dir + " does not exist");
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        fail("--report " + path + ": cannot write in " + dir + ": " + std::strerror(errno));
    }
}

ojson Run::report() {
    ojson r;
    r["schema"] = 1;
    ojson end = {{"kind", end_kind_}, {"status", nullptr}, {"at", std::round(end_at_ * 1e6) / 1e6}};
    if (end_status_) {
        end["status"] = *end_status_;
    }
    if (end_signal_) {
        end["signal"] = *end_signal_;
    }
    r["end"] = end;
    r["stdout"] = stdout_lines_.lines();
    r["stderr"] = stderr_lines_.lines();
    // A stream too long for the report keeps its first and last lines there;
    // the lines between are in a file beside the report.
    for (const auto& [name, lines] :
         {std::pair<const char*, const BoundedLines*>{"stdout", &stdout_lines_},
          std::pair<const char*, const BoundedLines*>{"stderr", &stderr_lines_}}) {
        if (lines->omitted() > 0) {
            r[std::string(name) + "_omitted"] = {
                {"lines", lines->omitted()},
                {"after_line", BoundedLines::kHead},
                {"file", lines->overflow_file().empty() ? nullptr : ojson(lines->overflow_file())}};
        }
    }
    r["syslog"] = syslog_;
    ojson tl = ojson::array();
    // Threads of the model and devsim's own loop add events; each takes its
    // time just before it queues, so neighbours may be out of order by a hair.
    std::vector<Event> events = timeline_.events();
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.t < b.t; });
    for (const Event& e : events) {
        ojson ev = {{"t", std::round(e.t * 1e6) / 1e6}, {"kind", e.kind}};
        if (e.fields.is_object()) {
            for (auto it = e.fields.begin(); it != e.fields.end(); ++it) {
                ev[it.key()] = it.value();
            }
        } else if (!e.fields.is_null()) {
            ev["value"] = e.fields;
        }
        tl.push_back(ev);
    }
    r["timeline"] = tl;
    ojson before = ojson::object(), after = ojson::object();
    for (const auto& [k, v] : env_before_) {
        before[k] = v;
    }
    if (model_) {
        for (const auto& [k, v] : model_->env()) {
            after[k] = v;
        }
    } else {
        after = before;
    }
    r["env"] = {{"before", before}, {"after", after}};
    ojson parts = ojson::array();
    if (model_) {
        for (int i = 0; i < 10; ++i) {
            PartitionStats s = model_->stats(i);
            ojson p = {{"index", i},
                       {"start", s.region.start},
                       {"end", s.region.end},
                       {"sha256_before", sha_before_[static_cast<size_t>(i)]},
                       {"sha256_after", model_->partition_sha256(i)},
                       {"erased_blocks",
                        s.erased_blocks - stats_before_[static_cast<size_t>(i)].erased_blocks},
                       {"written_bytes",
                        s.written_bytes - stats_before_[static_cast<size_t>(i)].written_bytes},
                       {"nor_violations",
                        s.nor_violations - stats_before_[static_cast<size_t>(i)].nor_violations}};
            const Region old = stats_before_[static_cast<size_t>(i)].region;
            if (!(old == s.region)) {
                p["moved_from"] = {{"start", old.start}, {"end", old.end}};
            }
            parts.push_back(p);
        }
    }
    r["partitions"] = parts;
    FileMap after_files;
    scan_files(run_dir_ + "/tmp", "/tmp", &files_before_, after_files);
    scan_files(device_dir_ + "/config", "/config", &files_before_, after_files);
    ojson files = ojson::array();
    for (const auto& [path, fs] : after_files) {
        auto it = files_before_.find(path);
        if (it == files_before_.end() || it->second.sha256 != fs.sha256 ||
            it->second.size != fs.size) {
            files.push_back({{"path", path},
                             {"size", static_cast<long long>(fs.size)},
                             {"sha256", fs.sha256},
                             {"change", it == files_before_.end() ? "created" : "changed"}});
        }
    }
    for (const auto& [path, fs] : files_before_) {
        if (!after_files.count(path)) {
            files.push_back(
                {{"path", path}, {"size", nullptr}, {"sha256", nullptr}, {"change", "removed"}});
        }
    }
    r["files"] = files;
    r["ipc"] = ipc_;
    r["processes"] = processes_;
    r["memory"] = {{"peak_rss_kb", peak_rss_kb_},
                   {"peak_private_kb", peak_private_kb_},
                   {"samples", mem_samples_}};
    return r;
}

}  // namespace devsim
