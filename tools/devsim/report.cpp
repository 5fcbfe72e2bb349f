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
#include "tools/hostutil/hex.h"

namespace devsim {

namespace {

// One line of the summary: a label in a column of its own, then the text.
void line(std::FILE* out, const char* label, const std::string& text) {
    // The label is padded to ten characters and never cut, so texts line up as long as labels stay
    // within ten; "broadcast" and "semaphore", at nine, fit.
    std::fprintf(out, "  %-10s %s\n", label, text.c_str());
}

// "1.234 s"
std::string seconds(const ojson& t) {
    // A time near the largest double would need far more than 32 characters; snprintf then cuts
    // the text instead of writing past the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", t.get<double>());
    return text;
}

// A flash offset, "0x020000"
std::string offset(const ojson& value) {
    // Six hex digits is a minimum width: 0x1000000 prints with all seven. Even sixteen digits with
    // the prefix and the terminator take 19 of the 24 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%06llX", value.get<long long>());
    return text;
}

// The value goes between the quotes as it is, without escaping, and must be a JSON string, since
// get throws on any other type.
std::string quoted(const ojson& value) {
    return "\"" + value.get<std::string>() + "\"";
}

// "burnt" or not, and what it holds against the pack's payload for it.
std::string flash_text(const ojson& p, bool upgrade) {
    // The end is exclusive, so the length is a plain difference: start 0x020000 and end 0x040000
    // give 131072 bytes.
    std::string text = "mtd" + std::to_string(p["index"].get<int>()) + " " + offset(p["start"]) +
                       "-" + offset(p["end"]) + " (" +
                       std::to_string(p["end"].get<long long>() - p["start"].get<long long>()) +
                       " bytes)";
    const long long erased = p["erased_blocks"].get<long long>();
    const long long written = p["written_bytes"].get<long long>();
    // The digests are compared apart from the counters, because neither implies the other: a block
    // erased and rewritten with the same bytes counts as work yet leaves the contents unchanged,
    // and contents can differ with both counters at zero.
    const bool changed = p["sha256_before"] != p["sha256_after"];
    if (erased || written) {
        text += ": erased " + std::to_string(erased) + " blocks, wrote " + std::to_string(written) +
                " bytes, " + std::to_string(p["nor_violations"].get<long long>()) +
                " NOR violations";
        text += changed ? "" : ", contents unchanged";
    } else {
        text += changed ? ": contents changed" : ": untouched";
    }
    if (p.contains("moved_from")) {
        text += ", moved from " + offset(p["moved_from"]["start"]) + "-" +
                offset(p["moved_from"]["end"]);
    }
    // Only the report of an upgrade run has "pack_payload". p is const, and operator[] on a const
    // JSON object requires the key to exist, so other runs must leave before it is read.
    if (!upgrade) {
        return text;
    }
    text += ", sha256 " + p["sha256_after"].get<std::string>().substr(0, 16) + "...";
    const ojson& payload = p["pack_payload"];
    if (payload.is_null()) {
        return text + " (no payload of the pack for it)";
    }
    const std::string n = std::to_string(payload["number"].get<int>());
    // A payload larger than the partition cannot be held whole, so its size is given as the reason
    // for the mismatch and "matches" is not consulted.
    if (!payload["fits"].get<bool>()) {
        text += " != payload " + n + " (" + std::to_string(payload["size"].get<long long>()) +
                " bytes, larger than the partition)";
    } else {
        text += (payload["matches"].get<bool>() ? " = payload " : " != payload ") + n;
    }
    if (!payload["checksum_ok"].get<bool>()) {
        text += " (which fails its checksum)";
    }
    // An empty payload is padded with erased bytes over the whole partition, so " = payload 3"
    // here means the partition is blank. The note keeps that from reading as if data had been
    // burnt.
    if (payload["size"].get<long long>() == 0) {
        text += " (empty: erases mtd" + std::to_string(p["index"].get<int>()) + " entirely)";
    }
    return text;
}

// A move alone counts as a touch, even with no erase, no write and equal digests, so that the line
// naming the old range is printed.
bool touched(const ojson& p) {
    return p["erased_blocks"].get<long long>() || p["written_bytes"].get<long long>() ||
           p["sha256_before"] != p["sha256_after"] || p.contains("moved_from");
}

void print_flash(const ojson& r, bool upgrade, std::FILE* out) {
    // The order of the operands matters: "upgrade" is looked up only once the flag says that the
    // key is there.
    const bool accepted = upgrade && r["upgrade"]["check"] == "accepted";
    bool any = false;
    for (const auto& p : r["partitions"]) {
        // Past the check, an untouched partition the pack has a payload for
        // was not reached.
        if (touched(p) || (accepted && !p["pack_payload"].is_null())) {
            line(out, "flash", flash_text(p, upgrade));
            // A partition listed only because its payload never reached it leaves this false. An
            // accepted upgrade that burnt nothing therefore lists those partitions and still ends
            // with "nothing burnt".
            any |= touched(p);
        }
    }
    if (!any) {
        line(out, "flash", upgrade ? "nothing burnt" : "untouched");
    }
}

void print_env_changes(const ojson& r, std::FILE* out) {
    const auto& before = r["env"]["before"];
    const auto& after = r["env"]["after"];
    int changes = 0;
    // This pass finds new and altered variables, and the second finds those that went. With before
    // {a:1, b:2} and after {a:3, c:4} the lines are a "1" -> "3", c set to "4", then b cleared.
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key())) {
            line(out, "env", it.key() + " set to " + quoted(it.value()));
            ++changes;
        } else if (before[it.key()] != it.value()) {
            line(out, "env",
                 it.key() + " " + quoted(before[it.key()]) + " -> " + quoted(it.value()));
            ++changes;
        }
    }
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key())) {
            line(out, "env", it.key() + " cleared");
            ++changes;
        }
    }
    if (changes == 0) {
        // With no net change, the timeline tells a device that never wrote its environment from
        // one that did. Each comparison below adds 1 for an "env" event and 0 for any other.
        long writes = 0;
        for (const auto& e : r["timeline"]) {
            writes += e["kind"] == "env";
        }
        if (writes == 0) {
            line(out, "env", "unchanged");
        } else {
            line(out, "env",
                 "unchanged (" + std::to_string(writes) + (writes == 1 ? " write" : " writes") +
                     " of values it already had)");
        }
    }
}

// A broadcast reaches each of the modules 1..15 in turn: the timeline's
// consecutive sends of one message with rising destinations are one broadcast.
void print_broadcasts(const ojson& r, std::FILE* out) {
    // State of the group being collected: first points at its opening event inside r, which stays
    // valid because r is not modified here, and null means that no group is open. The text gathers
    // the finished groups.
    std::string text;
    bool all_full = true;
    long dropped = 0;
    const ojson* first = nullptr;
    int last_destination = 0, reached = 0;
    // Ends the open group, if there is one, and appends its text, such as "5/2 at 1.234 s". It
    // runs whenever a new group starts and once more after the loop, without which the last
    // broadcast would be lost.
    auto close = [&] {
        if (!first) {
            return;
        }
        text += (text.empty() ? "" : ", ") + std::to_string((*first)["type"].get<int>()) + "/" +
                std::to_string((*first)["param1"].get<int>()) + " at " + seconds((*first)["t"]);
        // A single full broadcast needs no remark of its own, as the closing "each to modules"
        // covers it. One short group switches that off for the whole line, and the short groups
        // alone then carry a count, or the module number if they reached just one.
        if (reached != kModules) {
            all_full = false;
            text += reached == 1 ? " to module " + std::to_string(last_destination)
                                 : " to " + std::to_string(reached) + " modules";
        }
        first = nullptr;
    };
    for (const auto& e : r["timeline"]) {
        // Drops are only counted and leave the open group as it is, so sends before and after one
        // can still belong to the same broadcast. Events of other kinds do not split a group
        // either.
        if (e["kind"] == "broadcast_dropped") {
            ++dropped;
            continue;
        }
        if (e["kind"] != "broadcast") {
            continue;
        }
        const int destination = e.value("destination", 0);
        // The destination must rise strictly: after 1, 2, ... 15, another 1 opens a second
        // broadcast even if the message is identical. A field absent from both events compares as
        // -1 on each side and so counts as equal.
        const bool same = first && destination > last_destination &&
                          e.value("type", -1) == (*first).value("type", -1) &&
                          e.value("param1", -1) == (*first).value("param1", -1) &&
                          e.value("param2", -1) == (*first).value("param2", -1) &&
                          e.value("sender", -1) == (*first).value("sender", -1);
        if (!same) {
            close();
            first = &e;
            reached = 0;
        }
        last_destination = destination;
        ++reached;
    }
    close();
    // Tested before all_full, which is still true when nothing was sent and would otherwise add
    // the module range to an empty list.
    if (text.empty()) {
        text = "none";
    } else if (all_full) {
        text += " (each to modules 1.." + std::to_string(kModules) + ")";
    }
    if (dropped) {
        text += ", " + std::to_string(dropped) + " dropped";
    }
    line(out, "broadcast", text);
}

// What the device did that ends or shapes an upgrade, in time order: the
// failure page, stopping the applications, flash faults, a power cut, the
// reboot requests.
void print_events(const ojson& r, bool upgrade, std::FILE* out) {
    // The label is a bare pointer that the struct does not own, so it must be given string
    // literals, as it is throughout this function.
    struct Line {
        double t;
        const char* label;
        std::string text;
    };
    std::vector<Line> lines;
    // The page comes from the upgrade facts and not from the timeline, so it is put in first,
    // whatever its time, and the sort below moves it to its place.
    if (upgrade && !r["upgrade"]["failure_page"].is_null()) {
        const auto& page = r["upgrade"]["failure_page"];
        lines.push_back({page["t"].get<double>(), "shown",
                         "failure page " + quoted(page["title"]) + " at " + seconds(page["t"])});
    }
    // Repeated faults of one kind share a single line, the first one's. The map is keyed by event
    // kind and keeps that line's index in lines.
    std::map<std::string, std::pair<size_t, int>> faults;  // first line, requests
    bool rebooted = false;
    for (const auto& e : r["timeline"]) {
        const std::string k = e["kind"].get<std::string>();
        const std::string t = seconds(e["t"]);
        Line l{e["t"].get<double>(), "", ""};
        if (k == "killapps") {
            l = {l.t, "killapps", "at " + t + ", status " + std::to_string(e.value("status", 0))};
        } else if (k == "power_cut") {
            l = {l.t, "power cut",
                 "at " + t + ", after " + std::to_string(e.value("written_bytes", 0LL)) +
                     " bytes written and " + std::to_string(e.value("erased_blocks", 0LL)) +
                     " blocks erased"};
        } else if (k == "erase_failed" || k == "write_failed" || k == "write_corrupted") {
            // The index stored is the one the push_back at the end of this pass will give the
            // line, so nothing may be added to lines in between. A later fault of the same kind
            // only raises the count.
            auto [it, first] = faults.try_emplace(k, lines.size(), 0);
            ++it->second.second;
            if (!first) {
                continue;
            }
            const std::string what =
                k == "write_corrupted" ? " stored with bits held at 0 from" : " failed at";
            l = {l.t, "fault",
                 std::string(k == "erase_failed" ? "erase" : "write") + " of mtd" +
                     std::to_string(e.value("partition", -1)) + what + " its offset " +
                     offset(e["offset"]) + " at " + t};
        } else if (k == "reboot") {
            // A request that did nothing still counts as made, so "not requested" is not printed
            // for it.
            rebooted = true;
            // An event with "via" names the busybox command used, whatever the run. Without it the
            // route follows from the kind of run alone.
            std::string how = e.contains("via") ? "busybox's " + e["via"].get<std::string>()
                              : upgrade         ? "/tmp/reboot"
                                                : "the reboot script";
            const std::string args = e.value("args", "");
            if (!args.empty()) {
                how += " " + args;
            }
            l = {l.t, "reboot",
                 "requested at " + t + " through " + how +
                     (e.value("does_nothing", false) ? ", which did nothing (the profile's)" : "")};
        } else {
            continue;
        }
        lines.push_back(l);
    }
    // This must come before the sort, since the stored indexes hold only while lines is in
    // insertion order. Three "write_failed" events leave one line ending in ", 3 failed requests";
    // a lone fault gets no count.
    for (const auto& [kind, seen] : faults) {
        if (seen.second > 1) {
            lines[seen.first].text +=
                ", " + std::to_string(seen.second) +
                (kind == "write_corrupted" ? " corrupted requests" : " failed requests");
        }
    }
    // Stability matters for equal times: such events keep their timeline order, and the failure
    // page, inserted first, stays ahead of an event at the same moment.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& x, const Line& y) { return x.t < y.t; });
    for (const Line& l : lines) {
        line(out, l.label, l.text);
    }
    if (upgrade && !rebooted) {
        line(out, "reboot", "not requested");
    }
}

void print_upgrade(const ojson& u, std::FILE* out) {
    // The refusal line is read only under a "refused" verdict; any other verdict is printed as it
    // stands.
    const std::string check = u["check"].get<std::string>();
    if (check == "refused") {
        line(out, "check", "REFUSED (" + u["refusal"].get<std::string>() + ")");
    } else {
        line(out, "check", check);
    }
    if (!u["pack_error"].is_null()) {
        line(out, "pack", u["pack_error"].get<std::string>());
    }
}

}  // namespace

// Works from the finished JSON alone. Apart from "upgrade", whose presence marks an upgrade run,
// the top-level keys it reads must all be there, so a key dropped or renamed in Run::report has to
// be changed here too.
void print_summary(const ojson& r, std::FILE* out) {
    const auto& end = r["end"];
    std::string kind = end["kind"].get<std::string>();
    std::fprintf(out, "devsim: device ended by %s", kind.c_str());
    // The status is null unless the run recorded an exit status, and the line then goes straight
    // to the time.
    if (!end["status"].is_null()) {
        std::fprintf(out, ", status %d", end["status"].get<int>());
    }
    std::fprintf(out, " at %.3f s\n", end["at"].get<double>());
    const bool upgrade = r.contains("upgrade");
    if (upgrade) {
        print_upgrade(r["upgrade"], out);
    }
    print_flash(r, upgrade, out);
    print_env_changes(r, out);
    print_broadcasts(r, out);
    print_events(r, upgrade, out);
    for (const auto& f : r["files"]) {
        std::string size;
        // A removed file has a null size, and its line shows just the path and the change.
        if (!f["size"].is_null()) {
            size = " (" + std::to_string(f["size"].get<long long>()) + " bytes)";
        }
        line(out, "file",
             f["path"].get<std::string>() + " " + f["change"].get<std::string>() + size);
    }
    for (const auto& s : r["ipc"]["semaphores"]) {
        // The key is kept as a signed int; the cast preserves its 32 bits, so -1 is formatted as
        // 4294967295. A semaphore without a recorded value shows -1.
        line(out, "semaphore",
             hostutil::hex32(static_cast<uint32_t>(s["key"].get<int>())) + " value " +
                 std::to_string(s.value("value", -1)));
    }
    for (const auto& s : r["ipc"]["segments"]) {
        line(out, "segment",
             hostutil::hex32(static_cast<uint32_t>(s["key"].get<int>())) + " " +
                 std::to_string(s["size"].get<unsigned long long>()) + " bytes");
    }
    for (const auto& p : r["processes"]) {
        line(out, "running",
             "at the end: pid " + std::to_string(p["pid"].get<int>()) + " " +
                 p["name"].get<std::string>());
    }
    line(out, "memory",
         "peak resident " + std::to_string(r["memory"]["peak_rss_kb"].get<long>()) +
             " kB, peak private " + std::to_string(r["memory"]["peak_private_kb"].get<long>()) +
             " kB");
    // The map sorts the kinds by name, so the counts come out alphabetically and not in order of
    // occurrence. The opening bracket comes with the first kind, and an empty timeline gets no
    // brackets at all.
    std::map<std::string, int> kinds;
    for (const auto& e : r["timeline"]) {
        kinds[e["kind"].get<std::string>()]++;
    }
    std::string counts;
    for (const auto& [k, n] : kinds) {
        counts += (counts.empty() ? " (" : ", ") + k + " " + std::to_string(n);
    }
    line(out, "records",
         "stdout " + std::to_string(r["stdout"].size()) + " lines, syslog " +
             std::to_string(r["syslog"].size()) + " records, timeline " +
             std::to_string(r["timeline"].size()) + " events" + counts +
             (counts.empty() ? "" : ")"));
}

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

// Gathers the run's final state into one object whose keys keep the order of insertion. Partition
// and file changes are differences against the snapshots in stats_before_ and files_before_, so
// those must have been taken before the device could alter anything.
ojson Run::report() {
    ojson r;
    r["schema"] = 1;
    r["clock"] = timeline_.clock().name();
    // Times are rounded to microseconds, so 1.23456789 becomes 1.234568. "status" is always
    // present, null without an exit status, while "signal" appears only if there was one.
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
        // The "_omitted" entry exists only when lines were left out. Its "after_line" is the
        // number of leading lines kept, which is where the gap lies in the list above.
        if (lines->omitted() > 0) {
            r[std::string(name) + "_omitted"] = {
                {"lines", lines->omitted()},
                {"after_line", BoundedLines::kHead},
                {"file", lines->overflow_file().empty() ? nullptr : ojson(lines->overflow_file())}};
        }
    }
    r["syslog"] = syslog_;
    ojson tl = ojson::array();
    // In the order the device did them (the timeline sorts them).
    std::vector<Event> events = timeline_.events();
    for (const Event& e : events) {
        ojson ev = {{"t", std::round(e.t * 1e6) / 1e6}, {"kind", e.kind}};
        // An object's fields are laid beside "t" and "kind", so a field with either name would
        // overwrite it. Any other value goes under "value", and null adds nothing.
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
    // Without a model there is no later environment to read, so the earlier one is copied and the
    // summary finds no change.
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
            // The model's counters are running totals, so the snapshot is subtracted: 70 erased
            // blocks now against 64 then gives 6. stats_before_ must hold an entry for each of the
            // ten indexes whenever there is a model.
            ojson p = {
                {"index", i},
                {"start", s.region.start},
                {"end", s.region.end},
                {"sha256_before", model_->partition_sha256_at_start(i)},
                {"sha256_after", model_->partition_sha256(i)},
                {"erased_blocks",
                 s.erased_blocks - stats_before_[static_cast<size_t>(i)].erased_blocks},
                {"written_bytes",
                 s.written_bytes - stats_before_[static_cast<size_t>(i)].written_bytes},
                {"nor_violations",
                 s.nor_violations - stats_before_[static_cast<size_t>(i)].nor_violations},
                {"read_requests",
                 s.read_requests - stats_before_[static_cast<size_t>(i)].read_requests},
                {"read_bytes", s.read_bytes - stats_before_[static_cast<size_t>(i)].read_bytes}};
            // Present only if the region differs from the snapshot's; readers test for the key
            // itself, not for a null.
            const Region old = stats_before_[static_cast<size_t>(i)].region;
            if (!(old == s.region)) {
                p["moved_from"] = {{"start", old.start}, {"end", old.end}};
            }
            parts.push_back(p);
        }
    }
    r["partitions"] = parts;
    FileMap after_files;
    // Handing over the earlier snapshot spares rereading files that were not touched. The two
    // prefixes keep the trees apart in the shared map.
    scan_files(run_dir_ + "/tmp", "/tmp", &files_before_, after_files);
    scan_files(device_dir_ + "/config", "/config", &files_before_, after_files);
    ojson files = ojson::array();
    for (const auto& [path, fs] : after_files) {
        auto it = files_before_.find(path);
        // Only contents count: a file rewritten with the same bytes has a new time but is not
        // listed.
        if (it == files_before_.end() || it->second.sha256 != fs.sha256 ||
            it->second.size != fs.size) {
            files.push_back({{"path", path},
                             {"size", static_cast<long long>(fs.size)},
                             {"sha256", fs.sha256},
                             {"change", it == files_before_.end() ? "created" : "changed"}});
        }
    }
    // The reverse look finds paths that are gone. Their size and digest are null, which
    // print_summary relies on to leave the size out.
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
    // Comes last because it adds to the partitions and reads the program's log, both of which must
    // already be in r.
    if (!opt_.upgrade_pack.empty()) {
        add_upgrade_facts(r, opt_.upgrade_pack, opt_.upgrade_mode);
    }
    return r;
}

}  // namespace devsim
