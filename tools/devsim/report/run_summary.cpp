/*
 * Turns a finished RunReport into labelled lines of text on the stream the caller passes.
 * print_summary is the entry point: it writes the headline itself, then hands the report to one
 * printer per topic, and most of what follows goes out through line(). The printers only read the
 * report and share no state but the stream, so their call order matters only as the order of the
 * output. Broadcasts, events and record counts are each worked out afresh from the same timeline,
 * while flash and environment come from comparing the state before the run with the state after
 * it.
 */
#include "tools/devsim/report/run_summary.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tools/hostutil/hex.h"

namespace devsim {

namespace {

// One line of the summary: a label in a column of its own, then the text.
void line(std::FILE* out, const char* label, const std::string& text) {
    // A label shorter than ten characters is padded so that the texts line up; a longer one would
    // push its text to the right, not be cut.
    std::fprintf(out, "  %-10s %s\n", label, text.c_str());
}

// "1.234 s"
std::string seconds(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", t);
    return text;
}

// A flash offset, "0x020000"
std::string offset(long long value) {
    char text[24];
    // Six digits is a minimum: 0x20000 prints as 0x020000, and a larger offset simply gets wider.
    // Sixteen digits, the prefix and the terminator still fit the buffer.
    std::snprintf(text, sizeof text, "0x%06llX", value);
    return text;
}

// The cast selects the signed overload above; without it this function would call itself for ever.
std::string offset(uint64_t value) {
    return offset(static_cast<long long>(value));
}

std::string quoted(const std::string& value) {
    return "\"" + value + "\"";
}

// What the partition holds against the pack's payload for it.
std::string payload_text(const PartitionReport& p) {
    // The text starts with a space because flash_text appends it directly after the shortened
    // hash.
    if (!p.pack_payload) {
        return " (no payload of the pack for it)";
    }
    const PackPayload& payload = *p.pack_payload;
    const std::string n = std::to_string(payload.number);
    std::string text;
    // A payload that does not fit is reported as different without looking at matches. The
    // checksum and empty notes below are added on top of either verdict, so one line can carry
    // several.
    if (!payload.fits) {
        text += " != payload " + n + " (" + std::to_string(payload.size) +
                " bytes, larger than the partition)";
    } else {
        text += (payload.matches ? " = payload " : " != payload ") + n;
    }
    if (!payload.checksum_ok) {
        text += " (which fails its checksum)";
    }
    if (payload.size == 0) {
        text += " (empty: erases mtd" + std::to_string(p.index) + " entirely)";
    }
    return text;
}

// "burnt" or not, and what it holds against the pack's payload for it.
std::string flash_text(const PartitionReport& p, bool upgrade) {
    // The end is exclusive, so the size is a plain difference: 0x020000 to 0x0B0000 gives 589824
    // bytes.
    std::string text = "mtd" + std::to_string(p.index) + " " + offset(p.region.start) + "-" +
                       offset(p.region.end) + " (" +
                       std::to_string(static_cast<long long>(p.region.end) -
                                      static_cast<long long>(p.region.start)) +
                       " bytes)";
    // The hashes tell whether the contents differ, the counters whether the flash was worked on.
    // Both are needed: a partition erased and rewritten with the same bytes has equal hashes but
    // still shows its erases and writes, with "contents unchanged".
    const bool changed = p.sha256_before != p.sha256_after;
    if (p.erased_blocks || p.written_bytes) {
        text += ": erased " + std::to_string(p.erased_blocks) + " blocks, wrote " +
                std::to_string(p.written_bytes) + " bytes, " + std::to_string(p.nor_violations) +
                " NOR violations";
        text += changed ? "" : ", contents unchanged";
    } else {
        text += changed ? ": contents changed" : ": untouched";
    }
    if (p.moved_from) {
        text += ", moved from " + offset(p.moved_from->start) + "-" + offset(p.moved_from->end);
    }
    if (!upgrade) {
        return text;
    }
    // Sixteen hex digits are enough to recognise the hash by eye; the comparison with the payload
    // comes from the report's own fields, not from this shortened text.
    return text + ", sha256 " + p.sha256_after.substr(0, 16) + "..." + payload_text(p);
}

void print_flash(const RunReport& r, std::FILE* out) {
    const bool upgrade = r.upgrade.has_value();
    const bool accepted = upgrade && r.upgrade->check == "accepted";
    bool any = false;
    for (const PartitionReport& p : r.partitions) {
        // Past the check, an untouched partition the pack has a payload for
        // was not reached.
        if (p.touched() || (accepted && p.pack_payload)) {
            line(out, "flash", flash_text(p, upgrade));
            // Only touched partitions count here, so after an accepted check "nothing burnt" can
            // follow lines for partitions that were listed merely because the pack has a payload
            // for them.
            any |= p.touched();
        }
    }
    if (!any) {
        line(out, "flash", upgrade ? "nothing burnt" : "untouched");
    }
}

// Compares by name in two passes: the first finds added and changed variables, the second those
// that are gone. A different order of the same variables is not a change.
void print_env_changes(const RunReport& r, std::FILE* out) {
    int changes = 0;
    for (const auto& [name, value] : r.env_after) {
        const std::string* before = env_value(r.env_before, name);
        if (before == nullptr) {
            line(out, "env", name + " set to " + quoted(value));
            ++changes;
        } else if (*before != value) {
            line(out, "env", name + " " + quoted(*before) + " -> " + quoted(value));
            ++changes;
        }
    }
    for (const auto& [name, value] : r.env_before) {
        if (env_value(r.env_after, name) == nullptr) {
            line(out, "env", name + " cleared");
            ++changes;
        }
    }
    if (changes != 0) {
        return;
    }
    // With no net change, the env events tell an environment nobody wrote from one that was
    // written and ended with the values it began with.
    const long writes = std::count_if(r.timeline.begin(), r.timeline.end(),
                                      [](const TimelineEvent& e) { return e.kind == "env"; });
    if (writes == 0) {
        line(out, "env", "unchanged");
    } else {
        line(out, "env",
             "unchanged (" + std::to_string(writes) + (writes == 1 ? " write" : " writes") +
                 " of values it already had)");
    }
}

// Two sends are of one broadcast when they carry the same message.
bool same_message(const TimelineEvent& a, const TimelineEvent& b) {
    for (const char* key : {"type", "param1", "param2", "sender"}) {
        // A field missing from both events reads as -1 on each side and so counts as equal.
        if (a.integer(key, -1) != b.integer(key, -1)) {
            return false;
        }
    }
    return true;
}

// A broadcast reaches each of the modules 1..15 in turn: the timeline's
// consecutive sends of one message with rising destinations are one broadcast.
void print_broadcasts(const RunReport& r, std::FILE* out) {
    std::string text;
    bool all_full = true;
    long dropped = 0;
    // Points at the first send of the open broadcast, null when none is open. It refers into
    // r.timeline, which stays unchanged while this runs.
    const TimelineEvent* first = nullptr;
    long long last_destination = 0;
    int reached = 0;
    // Ends the open broadcast and adds its entry, such as "5/1 at 2.500 s" for type 5 and param1
    // 1. The number of modules is given only when it is not the full set, and a single one is
    // named by its destination.
    auto close = [&] {
        if (!first) {
            return;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(first->integer("type")) + "/" +
                std::to_string(first->integer("param1")) + " at " + seconds(first->t);
        if (reached != kBroadcastModules) {
            all_full = false;
            text += reached == 1 ? " to module " + std::to_string(last_destination)
                                 : " to " + std::to_string(reached) + " modules";
        }
        first = nullptr;
    };
    for (const TimelineEvent& e : r.timeline) {
        if (e.kind == "broadcast_dropped") {
            ++dropped;
            continue;
        }
        if (e.kind != "broadcast") {
            continue;
        }
        const long long destination = e.integer("destination");
        // A destination that does not rise starts a new broadcast even for the same message. Sends
        // to 1..15 followed by 1..3 give two entries: the first is full, the second says "to 3
        // modules". Events of other kinds in between do not split a broadcast.
        if (!(first && destination > last_destination && same_message(e, *first))) {
            // This must run before last_destination and reached are updated, since it reports the
            // previous broadcast from them.
            close();
            first = &e;
            reached = 0;
        }
        last_destination = destination;
        ++reached;
    }
    // The last broadcast has no later send to close it, so it is closed here.
    close();
    if (text.empty()) {
        text = "none";
    } else if (all_full) {
        // One shared note replaces a module count per entry, which is right only when every
        // broadcast was full.
        text += " (each to modules 1.." + std::to_string(kBroadcastModules) + ")";
    }
    if (dropped) {
        text += ", " + std::to_string(dropped) + " dropped";
    }
    line(out, "broadcast", text);
}

// One line of print_events, held back until all are known and sorted by t. The label is kept as a
// bare pointer, so it has to be a string literal or something else that outlives the list.
struct EventLine {
    double t;
    const char* label;
    std::string text;
};

// A recorded "via" field decides the wording first; only without it does the kind of run choose
// between the two scripts.
std::string reboot_text(const TimelineEvent& e, bool upgrade) {
    std::string how = e.has("via") ? "busybox's " + e.text("via")
                      : upgrade    ? "/tmp/reboot"
                                   : "the reboot script";
    const std::string args = e.text("args");
    if (!args.empty()) {
        how += " " + args;
    }
    return "requested at " + seconds(e.t) + " through " + how +
           (e.flag("does_nothing") ? ", which did nothing (the profile's)" : "");
}

// For example, "write of mtd3 failed at its offset 0x020000 at 1.234 s". The offset counts from
// the start of the partition, and a missing partition field shows as mtd-1.
std::string fault_text(const TimelineEvent& e) {
    const std::string what =
        e.kind == "write_corrupted" ? " stored with bits held at 0 from" : " failed at";
    return std::string(e.kind == "erase_failed" ? "erase" : "write") + " of mtd" +
           std::to_string(e.integer("partition", -1)) + what + " its offset " +
           offset(e.integer("offset")) + " at " + seconds(e.t);
}

// What the device did that ends or shapes an upgrade, in time order: the
// failure page, stopping the applications, flash faults (each kind once,
// with its count), a power cut, the reboot requests.
void print_events(const RunReport& r, std::FILE* out) {
    const bool upgrade = r.upgrade.has_value();
    std::vector<EventLine> lines;
    if (upgrade && r.upgrade->failure_page) {
        const FailurePage& page = *r.upgrade->failure_page;
        lines.push_back(
            {page.t, "shown", "failure page " + quoted(page.title) + " at " + seconds(page.t)});
    }
    // Keyed by event kind. The line is remembered by index because a pointer into the vector would
    // dangle once push_back reallocates it.
    std::map<std::string, std::pair<size_t, int>> faults;  // first line, requests
    bool rebooted = false;
    for (const TimelineEvent& e : r.timeline) {
        const std::string& k = e.kind;
        if (k == "killapps") {
            lines.push_back(
                {e.t, "killapps",
                 "at " + seconds(e.t) + ", status " + std::to_string(e.integer("status"))});
        } else if (k == "power_cut") {
            lines.push_back({e.t, "power cut",
                             "at " + seconds(e.t) + ", after " +
                                 std::to_string(e.integer("written_bytes")) +
                                 " bytes written and " +
                                 std::to_string(e.integer("erased_blocks")) + " blocks erased"});
        } else if (k == "erase_failed" || k == "write_failed" || k == "write_corrupted") {
            // lines.size() is the index the new line is about to get, so the entry must be made
            // before the push_back. Later faults of the kind only raise the count: three
            // write_failed events leave one line, ending in ", 3 failed requests".
            auto [it, first] = faults.try_emplace(k, lines.size(), 0);
            ++it->second.second;
            if (first) {
                lines.push_back({e.t, "fault", fault_text(e)});
            }
        } else if (k == "reboot") {
            rebooted = true;
            lines.push_back({e.t, "reboot", reboot_text(e, upgrade)});
        }
    }
    // The counts have to be appended before the sort, which moves lines away from the remembered
    // indices.
    for (const auto& [kind, seen] : faults) {
        if (seen.second > 1) {
            lines[seen.first].text +=
                ", " + std::to_string(seen.second) +
                (kind == "write_corrupted" ? " corrupted requests" : " failed requests");
        }
    }
    // Being stable, the sort keeps lines of equal time in the order they were added: the failure
    // page first, then timeline order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const EventLine& x, const EventLine& y) { return x.t < y.t; });
    for (const EventLine& l : lines) {
        line(out, l.label, l.text);
    }
    // Only an upgrade is expected to ask for a reboot, so other runs get no line about its
    // absence.
    if (upgrade && !rebooted) {
        line(out, "reboot", "not requested");
    }
}

void print_upgrade(const UpgradeFacts& u, std::FILE* out) {
    if (u.check == "refused") {
        line(out, "check", "REFUSED (" + u.refusal.value_or("") + ")");
    } else {
        // Verdicts other than a refusal are printed exactly as the report words them.
        line(out, "check", u.check);
    }
    if (u.pack_error) {
        line(out, "pack", *u.pack_error);
    }
}

// The files, IPC objects and processes the device left.
void print_left(const RunReport& r, std::FILE* out) {
    for (const FileChange& f : r.files) {
        // A removed file has no size, so its line ends after the change.
        const std::string size = f.size ? " (" + std::to_string(*f.size) + " bytes)" : "";
        line(out, "file", f.path + " " + f.change + size);
    }
    for (const SemaphoreLeft& s : r.ipc.semaphores) {
        // Keys are signed in the report; the cast shows a negative one as its 32-bit pattern. A
        // value of -1 stands for a semaphore that could not be read.
        line(out, "semaphore",
             hostutil::hex32(static_cast<uint32_t>(s.key)) + " value " +
                 std::to_string(s.value.value_or(-1)));
    }
    for (const SegmentLeft& s : r.ipc.segments) {
        line(out, "segment",
             hostutil::hex32(static_cast<uint32_t>(s.key)) + " " + std::to_string(s.size) +
                 " bytes");
    }
    for (const ProcessLeft& p : r.processes) {
        line(out, "running", "at the end: pid " + std::to_string(p.pid) + " " + p.name);
    }
}

void print_records(const RunReport& r, std::FILE* out) {
    // The map sorts the kinds by name, so the counts come in the same order whatever the order of
    // events.
    std::map<std::string, int> kinds;
    for (const TimelineEvent& e : r.timeline) {
        kinds[e.kind]++;
    }
    std::string counts;
    for (const auto& [k, n] : kinds) {
        // An empty counts string marks the first kind and opens the bracket; the same test below
        // closes it only if it was opened. Two kinds give "timeline 5 events (env 2, reboot 3)".
        counts += (counts.empty() ? " (" : ", ") + k + " " + std::to_string(n);
    }
    line(out, "records",
         "stdout " + std::to_string(r.stdout_lines.size()) + " lines, syslog " +
             std::to_string(r.syslog.size()) + " records, timeline " +
             std::to_string(r.timeline.size()) + " events" + counts + (counts.empty() ? "" : ")"));
}

}  // namespace

// The status is left out when the report has none, which is the case when the device ended before
// the command. The check's verdict is printed ahead of the flash lines because it decides how they
// read.
void print_summary(const RunReport& r, std::FILE* out) {
    std::fprintf(out, "devsim: device ended by %s", r.end.kind.c_str());
    if (r.end.status) {
        std::fprintf(out, ", status %d", *r.end.status);
    }
    std::fprintf(out, " at %.3f s\n", r.end.at);
    if (r.upgrade) {
        print_upgrade(*r.upgrade, out);
    }
    print_flash(r, out);
    print_env_changes(r, out);
    print_broadcasts(r, out);
    print_events(r, out);
    print_left(r, out);
    line(out, "memory",
         "peak resident " + std::to_string(r.memory.peak_rss_kb) + " kB, peak private " +
             std::to_string(r.memory.peak_private_kb) + " kB");
    print_records(r, out);
}

}  // namespace devsim
