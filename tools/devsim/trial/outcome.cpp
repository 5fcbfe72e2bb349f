#include "tools/devsim/trial/outcome.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "logging/logged_texts.h"
#include "result_codes/upd_msg.h"

namespace devsim::trial {

namespace {

// A line of the program's log: its priority and its own text.
struct Line {
    int priority;
    std::string text;
};

std::vector<Line> log_lines(const RunReport& report) {
    std::vector<Line> out;
    out.reserve(report.syslog.size());
    for (const SyslogRecord& s : report.syslog) {
        out.push_back({s.priority, s.log_text()});
    }
    return out;
}

// The run codes of the failure lines the upgrade sequences log before
// their failure end (or their exit).
struct RunLine {
    const char* text;
    bool suffix;  // the line ends with a blank and text ("PATH File open failed!")
    int code;
};
namespace logged = upg::logged;
constexpr RunLine kRunLines[] = {
    {logged::kConfigUnmountFailed, false, -187},
    {logged::kLayoutChangeFailed, false, -188},
    {logged::kCopyBinsFailed, false, -189},
    // The control module's own line (not in the shared texts: it logs it
    // through the misc device's helper with its line end).
    {"/dev/misc0 ctrl failed!", false, -190},
    {logged::kBurnFailed, false, -191},
    {logged::kConfigWriteBackFailed, false, -191},
    {logged::kEnvWriteBackFailed, false, -191},
    {logged::kKillappsFailed, false, -192},
    {logged::kMapFailed, false, -195},
    {logged::kFileOpenFailed, true, -196},
    {logged::kStateWordFailed, false, -199},
};

std::optional<int> run_code_of(const std::string& text) {
    for (const RunLine& r : kRunLines) {
        const std::string wanted = r.suffix ? std::string(" ") + r.text : std::string(r.text);
        const size_t n = wanted.size();
        const bool hit = r.suffix
                             ? text.size() >= n && text.compare(text.size() - n, n, wanted) == 0
                             : text == wanted;
        if (hit) {
            return r.code;
        }
    }
    return std::nullopt;
}

// The code a refusal line carries: "rom pack check failed! ID:-95".
std::optional<int> refusal_code(const std::string& line) {
    const size_t id = line.find("ID:");
    if (id == std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long n = std::strtol(line.c_str() + id + 3, &end, 10);
    // strtol leaves end at its start when no number follows "ID:". Without this test such a line
    // would yield code 0, which reads as success.
    if (end == line.c_str() + id + 3) {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

// Gives JSON null both for no code and for a code that the result table has no name for, so the
// record never holds an empty name.
ojson name_of(std::optional<int> code) {
    if (!code) {
        return nullptr;
    }
    const char* name = update_msg_name(*code);
    return name != nullptr ? ojson(name) : ojson(nullptr);
}

// Why the check chose or skipped each flash partition, from its log: the
// lines after "mtdN start_addr:..." (the last decision counts: a pack's tool
// checks the pack again).
struct Choice {
    std::string why;
    bool same_version = false;
};

std::map<int, Choice> check_choices(const std::vector<Line>& lines) {
    std::map<int, Choice> out;
    int current = -1;
    std::string installed;
    for (const Line& l : lines) {
        const std::string& t = l.text;
        int n = -1;
        if (std::sscanf(t.c_str(), "mtd%d start_addr:", &n) == 1 &&
            t.find(" start_addr:") != std::string::npos) {
            current = n;
            continue;
        }
        if (current < 0 || current > 9) {
            continue;
        }
        if (t == "rom force upgrade!") {
            out[current] = {"forced: the pack's header has process_type 1", false};
        } else if (t == "mtd" + std::to_string(current) + " force upgrade!") {
            out[current] = {"forced: its partition header has process_type 1", false};
        } else if (t == "Mtd" + std::to_string(current) + "Version env isnot exist!") {
            out[current] = {"no Mtd" + std::to_string(current) + "Version installed", false};
        } else if (t.rfind("mtdn_version:", 0) == 0) {
            const size_t v = t.find(" version:");
            installed = t.substr(13, v == std::string::npos ? std::string::npos : v - 13);
            const std::string pack = v == std::string::npos ? "" : t.substr(v + 9);
            out[current] = {"installed " + installed + ", the pack's " + pack, false};
        } else if (t == update_msg_name(UPD_MSG_PART_VERSION_SAME)) {
            out[current] = {"the same version (" + installed + ") is installed", true};
        }
    }
    return out;
}

bool has_line(const std::vector<Line>& lines, const std::string& text) {
    for (const Line& l : lines) {
        if (l.text == text) {
            return true;
        }
    }
    return false;
}

// The file payloads the check places.
bool is_placed_payload(const std::string& path) {
    return path == "/tmp/upgrader_tool" || path == "/tmp/mtd.conf" ||
           path == "/config/config_modify";
}

// What a partition's facts need beside the partition: the check's
// choices, whether the burn was kernel-only, whether a partition moved, how
// the run ended.
struct PartitionContext {
    std::map<int, Choice> choices;
    bool kernel_only = false;
    bool relocated = false;
    std::string end_kind;
    std::map<long long, std::string> failed;  // partition -> "erase failed", "write failed"
};

bool burnt(const PartitionReport& p) {
    return p.erased_blocks > 0 || p.written_bytes > 0;
}

std::string payload_number(const PackPayload& payload) {
    return std::to_string(payload.number);
}

// Why a burnt partition was burnt.
std::string burnt_why(const PartitionReport& p, const PartitionContext& c) {
    if (!p.pack_payload) {
        return c.relocated && (p.index == 3 || p.index == 4)
                   ? "its saved blocks written back after a move"
                   : "no payload of the pack for it";
    }
    const auto choice = c.choices.find(p.index);
    return choice != c.choices.end() ? choice->second.why : "chosen by the check";
}

// Why a partition the pack has a payload for was not burnt.
std::string skipped_why(const PartitionReport& p, const PartitionContext& c) {
    const auto choice = c.choices.find(p.index);
    if (choice != c.choices.end() && choice->second.same_version) {
        return choice->second.why;
    }
    if (c.kernel_only && p.index != 1) {
        return "kernel only: the pack's layout differs and the kernel cannot move partitions";
    }
    // The flash refused it: the burn began and went no further.
    const auto failed = c.failed.find(p.index);
    if (failed != c.failed.end()) {
        return failed->second;
    }
    return "the run ended before its burn";
}

// What a burnt partition holds that an engineer should look at.
void burnt_warnings(const PartitionReport& p, const std::string& why, const PartitionContext& c,
                    ojson& warnings) {
    const std::string mtd = "mtd" + std::to_string(p.index);
    const std::optional<PackPayload>& payload = p.pack_payload;
    if (payload && payload->size == 0 && p.erased_blocks > 0) {
        warnings.push_back("erases " + mtd + " entirely (the pack's payload for it is empty)");
    } else if (payload && !payload->matches && c.end_kind == "reboot") {
        warnings.push_back(mtd + " does not hold the pack's payload " + payload_number(*payload) +
                           " after the burn");
    }
    if (!payload && why == "no payload of the pack for it") {
        warnings.push_back(mtd + " written though the pack has no payload for it");
    }
    if (p.nor_violations > 0) {
        warnings.push_back(mtd + ": " + std::to_string(p.nor_violations) +
                           " writes over bits that were not erased");
    }
}

void payload_warnings(const PartitionReport& p, ojson& warnings) {
    if (!p.pack_payload) {
        return;
    }
    const std::string n = payload_number(*p.pack_payload);
    if (!p.pack_payload->fits) {
        warnings.push_back("the pack's payload " + n + " does not fit mtd" +
                           std::to_string(p.index));
    }
    if (!p.pack_payload->checksum_ok) {
        warnings.push_back("the pack's payload " + n + " has a wrong checksum");
    }
}

// The flash map, what was burnt and why, what the pack had and was not
// burnt, and the warnings of each partition.
void add_partitions(const RunReport& report, const std::vector<Line>& lines, ojson& out,
                    ojson& warnings) {
    PartitionContext c;
    c.choices = check_choices(lines);
    c.kernel_only = has_line(lines, upg::logged::kKernelOnly);
    for (const TimelineEvent& e : report.timeline) {
        c.relocated |= e.kind == "relocate";
        if (e.kind == "erase_failed" || e.kind == "write_failed") {
            c.failed.emplace(e.integer("partition", -1),
                             e.kind == "erase_failed" ? "erase failed" : "write failed");
        }
    }
    c.end_kind = report.end.kind;
    ojson map = ojson::array(), burnt_list = ojson::array(), skipped = ojson::array();
    for (const PartitionReport& p : report.partitions) {
        map.push_back({{"partition", p.index}, {"start", p.region.start}, {"end", p.region.end}});
        if (burnt(p)) {
            const std::string why = burnt_why(p, c);
            burnt_list.push_back(
                {{"partition", p.index},
                 {"start", p.region.start},
                 {"end", p.region.end},
                 {"erased_blocks", p.erased_blocks},
                 {"written_bytes", p.written_bytes},
                 {"matches", p.pack_payload ? ojson(p.pack_payload->matches) : ojson(nullptr)},
                 {"why", why}});
            burnt_warnings(p, why, c, warnings);
        } else if (p.pack_payload) {
            skipped.push_back({{"partition", p.index}, {"why", skipped_why(p, c)}});
        }
        payload_warnings(p, warnings);
    }
    // A partition moved whose saved blocks were never written back holds
    // whatever its new region held before.
    for (const TimelineEvent& e : report.timeline) {
        if (e.kind != "relocate") {
            continue;
        }
        const long long index = e.integer("partition", -1);
        bool written = false;
        for (const PartitionReport& p : report.partitions) {
            written |= p.index == index && burnt(p) && p.written_bytes > 0;
        }
        if (!written) {
            warnings.push_back("mtd" + std::to_string(index) +
                               " was moved to its new region, but its saved blocks were never "
                               "written back");
        }
    }
    out["map"] = std::move(map);
    out["burnt"] = std::move(burnt_list);
    out["skipped"] = std::move(skipped);
}

// The boot environment: what changed, and the writes of values it had.
void add_env(const RunReport& report, ojson& out) {
    ojson changes = ojson::array();
    for (const auto& [name, value] : report.env_after) {
        const std::string* before = env_value(report.env_before, name);
        if (before == nullptr || *before != value) {
            changes.push_back({{"name", name},
                               {"before", before ? ojson(*before) : ojson(nullptr)},
                               {"after", value}});
        }
    }
    for (const auto& [name, value] : report.env_before) {
        if (env_value(report.env_after, name) == nullptr) {
            changes.push_back({{"name", name}, {"before", value}, {"after", nullptr}});
        }
    }
    int rewrites = 0;
    std::map<std::string, std::string> current(report.env_before.begin(), report.env_before.end());
    for (const TimelineEvent& e : report.timeline) {
        if (e.kind != "env") {
            continue;
        }
        const std::string name = e.text("name"), value = e.text("value");
        rewrites += current.count(name) != 0 && current[name] == value;
        current[name] = value;
    }
    out["env_changes"] = std::move(changes);
    out["env_rewrites"] = rewrites;
}

// Files: the payloads the check placed, and the post-upgrade edits of
// /config (the device's working files under /tmp are left out).
void add_files(const RunReport& report, ojson& out) {
    ojson placed = ojson::array(), edits = ojson::array();
    for (const FileChange& f : report.files) {
        ojson x = {{"path", f.path}, {"change", f.change}};
        if (is_placed_payload(f.path)) {
            placed.push_back(std::move(x));
        } else if (f.path.rfind("/config/", 0) == 0) {
            edits.push_back(std::move(x));
        }
    }
    out["files_placed"] = std::move(placed);
    out["edits"] = std::move(edits);
}

bool is_flash_record(const std::string& kind) {
    return kind == "erase" || kind == "write" || kind == "erase_failed" || kind == "write_failed";
}

// An erase or write joins the last flash record when it is of its kind and
// partition: the last erase or write record, past the stop and the others
// (records that travel through the device's init, killapps, may be stamped
// among the erases they came before). false when it starts a record.
bool join_flash_record(ojson& timeline, const TimelineEvent& e, long long bytes) {
    for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
        if (!is_flash_record((*it)["kind"])) {
            continue;
        }
        ojson& last = *it;
        if (last["kind"] != e.kind || last.value("partition", -2) != e.integer("partition", -1)) {
            return false;
        }
        last["t_end"] = e.t;
        last["count"] = last.value("count", 1) + 1;
        last["bytes"] = last.value("bytes", 0LL) + bytes;
        return true;
    }
    return false;
}

// The record of one event for the run's picture; null for those it leaves
// out, and for an erase or write joined to the record before.
ojson picture_record(ojson& timeline, const TimelineEvent& e) {
    const std::string& kind = e.kind;
    ojson x = {{"t", e.t}, {"kind", kind}};
    if (kind == "erase" || kind == "write") {
        const long long bytes = kind == "erase" ? e.integer("length") : e.integer("bytes");
        if (join_flash_record(timeline, e, bytes)) {
            return nullptr;
        }
        x["t_end"] = e.t;
        x["partition"] = e.integer("partition", -1);
        x["count"] = 1;
        x["bytes"] = bytes;
    } else if (kind == "broadcast") {
        // One broadcast reaches fifteen sockets: keep it once.
        if (e.integer("destination") != 1) {
            return nullptr;
        }
        x["what"] = std::to_string(e.integer("type")) + "/" + std::to_string(e.integer("param1"));
    } else if (kind == "erase_failed" || kind == "write_failed" || kind == "relocate" ||
               kind == "relocate_refused") {
        x["partition"] = e.integer("partition", -1);
    } else if (kind == "env") {
        x["what"] = e.text("name") + " " + e.text("value");
    } else if (kind == "killapps") {
        x["what"] = "status " + std::to_string(e.integer("status"));
    } else if (kind != "reboot" && kind != "power_cut") {
        return nullptr;
    }
    return x;
}

// The run's timeline for its picture: broadcasts (once, not once per
// module), the stop, boot-environment writes, moves, the reboot, and the
// erases and writes of the burn, each run of them on one partition joined
// into one record (from t to t_end, with its count and bytes).
void add_timeline(const RunReport& report, ojson& out) {
    ojson timeline = ojson::array();
    for (const TimelineEvent& e : report.timeline) {
        ojson x = picture_record(timeline, e);
        if (!x.is_null()) {
            timeline.push_back(std::move(x));
        }
    }
    out["timeline"] = std::move(timeline);
}

// The last failure line the run logged: the last line that names a run
// code, else the last error line (the failure page's title aside).
struct LastFailure {
    std::string line;
    std::optional<int> run_code;
};

LastFailure last_failure(const std::vector<Line>& lines, const std::string& title) {
    LastFailure f;
    for (const Line& l : lines) {
        if (const auto c = run_code_of(l.text)) {
            f.run_code = c;
            f.line = l.text;
        } else if (l.priority <= 3 && !f.run_code && l.text != title) {
            f.line = l.text;
        }
    }
    return f;
}

void set_refused(const UpgradeFacts& upgrade, ojson& out) {
    const std::string line = upgrade.refusal.value_or("");
    std::optional<int> code = refusal_code(line);
    if (!code && upgrade.mode == "bare") {
        code = -194;
    }
    out["verdict"] = "refused";
    out["code"] = code ? ojson(*code) : ojson(nullptr);
    out["result"] = name_of(code);
    out["log_line"] = line;
}

// A run that burnt none of the pack's payloads: the same ROM, or what it
// logged last says why.
void set_no_upgrade(const std::vector<Line>& lines, const RunEnd& end, const LastFailure& failure,
                    ojson& out) {
    out["verdict"] = "no upgrade";
    if (has_line(lines, update_msg_name(UPD_MSG_ROM_VERSION_SAME))) {
        out["code"] = UPD_MSG_ROM_VERSION_SAME;
        out["result"] = update_msg_name(UPD_MSG_ROM_VERSION_SAME);
        out["log_line"] = update_msg_name(UPD_MSG_ROM_VERSION_SAME);
        return;
    }
    out["code"] = end.status && *end.status != 0 ? ojson(*end.status) : ojson(nullptr);
    out["log_line"] = failure.line;
}

// The applications were stopped (the stop script ran and succeeded).
bool applications_stopped(const RunReport& report) {
    for (const TimelineEvent& e : report.timeline) {
        if (e.kind == "killapps" && e.integer("status", -1) == 0) {
            return true;
        }
    }
    return false;
}

// The verdict, its code, result name and log line.
void set_verdict(const RunReport& report, const std::vector<Line>& lines, ojson& out) {
    const std::optional<UpgradeFacts>& upgrade = report.upgrade;
    const std::string title =
        upgrade && upgrade->failure_page ? upgrade->failure_page->title : std::string();
    out["failure_page"] = title.empty() ? ojson(nullptr) : ojson(title);
    const LastFailure failure = last_failure(lines, title);
    const RunEnd& end = report.end;
    if (upgrade && upgrade->check == "refused") {
        set_refused(*upgrade, out);
        return;
    }
    if (end.kind == "power_cut" || end.kind == "timeout") {
        out["verdict"] = "failed";
        out["log_line"] = end.kind == "power_cut" ? "power cut" : "the device timed out";
        return;
    }
    const bool failed_status = end.status && *end.status != 0;
    if (!title.empty() || failure.run_code || failed_status) {
        std::optional<int> code = failure.run_code;
        if (!code && failed_status) {
            const int s = *end.status;
            code = s > 127 && s < 256 ? s - 256 : s;
        }
        out["verdict"] = "failed";
        out["code"] = code ? ojson(*code) : ojson(nullptr);
        out["log_line"] = failure.line;
        return;
    }
    // Burnt: a partition of the pack's payloads (blocks written back after a
    // move alone are no upgrade).
    bool burnt_payload = false;
    for (const PartitionReport& p : report.partitions) {
        burnt_payload |= p.pack_payload && burnt(p);
    }
    if (burnt_payload && !out["reboot_at"].is_null()) {
        out["verdict"] = "upgraded";
        out["code"] = 0;
    } else if (burnt_payload) {
        out["verdict"] = "failed";
        out["log_line"] = "burnt, but no reboot was requested";
    } else if (applications_stopped(report) && out["reboot_at"].is_null()) {
        // Kept out of the flash after it stopped the applications (the burn
        // semaphore held): the program ends there, and nothing starts them
        // again. The device is no worse in its flash, but out of service.
        out["verdict"] = "stranded";
        out["code"] = nullptr;
        out["log_line"] = failure.line;
        out["warnings"].push_back(
            "the applications were stopped and the upgrade ended without a burn or a reboot: "
            "the device runs without them until it is restarted");
    } else {
        set_no_upgrade(lines, end, failure, out);
    }
}

}  // namespace

// The map is built once, on the first call. An unlisted code gives an empty string rather than an
// error, and 0 is not listed.
std::string code_words(int code) {
    static const std::map<int, const char*> words = {
        {-100, "not a ROM pack"},
        {-99, "ROM header tail"},
        {-98, "ROM header checksum"},
        {-97, "ROM checksum"},
        {-95, "hardware family"},
        {-94, "match value"},
        {-93, "partition header magic"},
        {-92, "partition header checksum"},
        {-91, "partition checksum"},
        {-90, "partition id"},
        {-89, "partition type"},
        {-88, "boot environment unreadable"},
        {-87, "hardware version unreadable"},
        {-86, "the same version"},
        {-85, "partition missing from the boot environment"},
        {-84, "partition too small"},
        {-83, "partition cannot be opened"},
        {-82, "flash erase"},
        {-81, "flash write"},
        {-79, "too many partitions"},
        {-78, "MID version and OEM"},
        {-77, "protected device, header size"},
        {-76, "protected device, OEM"},
        {-75, "unprotected device, protected pack"},
        {-74, "hardware revision needs a newer ROM"},
        {-187, "configuration unmount"},
        {-188, "flash layout"},
        {-189, "copy of /bin"},
        {-190, "watchdog"},
        {-191, "burn"},
        {-192, "killapps"},
        {-193, "check"},
        {-194, "check (bare mode)"},
        {-195, "pack mapping"},
        {-196, "pack open"},
        {-198, "shared memory"},
        {-199, "state word"},
        {-200, "usage"},
    };
    const auto it = words.find(code);
    return it == words.end() ? "" : it->second;
}

// Also the starting point of every judged report, so both kinds of record have the same keys. The
// JSON type keeps insertion order, and assigning to a key later does not move it, so the order
// here is the order in the output.
ojson error_outcome(const std::string& line) {
    return {{"verdict", "error"},
            {"code", nullptr},
            {"result", nullptr},
            {"log_line", line},
            {"failure_page", nullptr},
            {"burnt", ojson::array()},
            {"skipped", ojson::array()},
            {"env_changes", ojson::array()},
            {"env_rewrites", 0},
            {"files_placed", ojson::array()},
            {"edits", ojson::array()},
            {"reboot_at", nullptr},
            {"end", nullptr},
            {"warnings", ojson::array()},
            {"map", ojson::array()},
            {"timeline", ojson::array()}};
}

ojson judge_upgrade_report(const RunReport& report) {
    const std::vector<Line> lines = log_lines(report);
    ojson out = error_outcome("");
    out["end"] = {{"kind", report.end.kind}, {"at", report.end.at}};
    // The reboot request (the first one: later ones repeat it).
    out["reboot_at"] = nullptr;
    for (const TimelineEvent& e : report.timeline) {
        if (e.kind == "reboot") {
            out["reboot_at"] = e.t;
            break;
        }
    }
    ojson warnings = ojson::array();
    add_partitions(report, lines, out, warnings);
    add_env(report, out);
    add_files(report, out);
    // Warnings the device logged itself.
    for (const Line& l : lines) {
        if (l.priority == 4) {
            warnings.push_back("device: " + l.text);
        }
    }
    out["warnings"] = std::move(warnings);
    add_timeline(report, out);
    set_verdict(report, lines, out);
    return out;
}

}  // namespace devsim::trial
