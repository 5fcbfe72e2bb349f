#include "tools/devsim/trial/outcome.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "logging/logged_texts.h"
#include "result_codes/upd_msg.h"

namespace devsim::trial {

namespace {

// The text of a syslog record after the program's "name pid,tid,level: ".
std::string log_text(const ojson& record) {
    std::string text = record.value("text", "");
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) {
        text.erase(0, colon + 2);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

struct Line {
    int priority;
    std::string text;
};

std::vector<Line> log_lines(const ojson& report) {
    std::vector<Line> out;
    if (report.contains("syslog") && report["syslog"].is_array()) {
        for (const auto& s : report["syslog"]) {
            out.push_back({s.value("priority", 7), log_text(s)});
        }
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
    if (end == line.c_str() + id + 3) {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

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
        } else if (t == "UPD_MSG_PART_VERSION_SAME") {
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

double num(const ojson& j, const char* key, double fallback = 0) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : fallback;
}

// The run's timeline for its picture: broadcasts (once, not once per
// module), the stop, boot-environment writes, moves, the reboot, and the
// erases and writes of the burn, each run of them on one partition joined
// into one record (from t to t_end, with its count and bytes).
void add_timeline(const ojson& report, ojson& out) {
    ojson timeline = ojson::array();
    if (!report.contains("timeline") || !report["timeline"].is_array()) {
        out["timeline"] = std::move(timeline);
        return;
    }
    for (const auto& e : report["timeline"]) {
        const std::string kind = e.value("kind", "");
        const double t = num(e, "t");
        ojson x = {{"t", t}, {"kind", kind}};
        if (kind == "erase" || kind == "write") {
            const int partition = e.value("partition", -1);
            const long long bytes =
                kind == "erase" ? e.value("length", 0LL) : e.value("bytes", 0LL);
            // The last erase or write record, past the stop and the others:
            // records that travel through the device's init (killapps) may be
            // stamped among the erases they came before.
            ojson* last = nullptr;
            for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
                const std::string k = (*it)["kind"];
                if (k == "erase" || k == "write" || k == "erase_failed" || k == "write_failed") {
                    last = &*it;
                    break;
                }
            }
            if (last != nullptr && (*last)["kind"] == kind &&
                last->value("partition", -2) == partition) {
                (*last)["t_end"] = t;
                (*last)["count"] = last->value("count", 1) + 1;
                (*last)["bytes"] = last->value("bytes", 0LL) + bytes;
                continue;
            }
            x["t_end"] = t;
            x["partition"] = partition;
            x["count"] = 1;
            x["bytes"] = bytes;
        } else if (kind == "broadcast") {
            // One broadcast reaches fifteen sockets: keep it once.
            if (e.value("destination", 0) != 1) {
                continue;
            }
            x["what"] =
                std::to_string(e.value("type", 0)) + "/" + std::to_string(e.value("param1", 0));
        } else if (kind == "erase_failed" || kind == "write_failed" || kind == "relocate" ||
                   kind == "relocate_refused") {
            x["partition"] = e.value("partition", -1);
        } else if (kind == "env") {
            x["what"] = e.value("name", "") + " " + e.value("value", "");
        } else if (kind == "killapps") {
            x["what"] = "status " + std::to_string(e.value("status", 0));
        } else if (kind != "reboot" && kind != "power_cut") {
            continue;
        }
        timeline.push_back(std::move(x));
    }
    out["timeline"] = std::move(timeline);
}

}  // namespace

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

ojson judge_upgrade_report(const ojson& report) {
    const std::vector<Line> lines = log_lines(report);
    const ojson upgrade = report.value("upgrade", ojson::object());
    const ojson end = report.value("end", ojson::object());
    const std::string end_kind = end.value("kind", "");
    const ojson partitions = report.value("partitions", ojson::array());

    ojson out = error_outcome("");
    out["end"] = {{"kind", end_kind}, {"at", num(end, "at")}};

    // Reboot request (the first one: later ones repeat it).
    std::optional<double> reboot_at;
    for (const auto& e : report.value("timeline", ojson::array())) {
        if (e.value("kind", "") == "reboot") {
            reboot_at = num(e, "t");
            break;
        }
    }
    out["reboot_at"] = reboot_at ? ojson(*reboot_at) : ojson(nullptr);

    // Partitions: the map, what was burnt and why, what the pack had and was
    // not burnt.
    const std::map<int, Choice> choices = check_choices(lines);
    const bool kernel_only = has_line(lines, upg::logged::kKernelOnly);
    bool relocated = false;
    for (const auto& e : report.value("timeline", ojson::array())) {
        relocated |= e.value("kind", "") == "relocate";
    }
    ojson map = ojson::array(), burnt = ojson::array(), skipped = ojson::array(),
          warnings = ojson::array();
    for (const auto& p : partitions) {
        const int index = p.value("index", -1);
        map.push_back(
            {{"partition", index}, {"start", p.value("start", 0)}, {"end", p.value("end", 0)}});
        const long long erased = p.value("erased_blocks", 0LL),
                        written = p.value("written_bytes", 0LL);
        const ojson payload = p.contains("pack_payload") ? p["pack_payload"] : ojson(nullptr);
        const std::string mtd = "mtd" + std::to_string(index);
        if (erased > 0 || written > 0) {
            std::string why;
            if (payload.is_null()) {
                why = relocated && (index == 3 || index == 4)
                          ? "its saved blocks written back after a move"
                          : "no payload of the pack for it";
            } else {
                const auto c = choices.find(index);
                why = c != choices.end() ? c->second.why : "chosen by the check";
            }
            burnt.push_back(
                {{"partition", index},
                 {"start", p.value("start", 0)},
                 {"end", p.value("end", 0)},
                 {"erased_blocks", erased},
                 {"written_bytes", written},
                 {"matches",
                  payload.is_null() ? ojson(nullptr) : payload.value("matches", ojson(nullptr))},
                 {"why", why}});
            if (!payload.is_null() && payload.value("size", 1) == 0 && erased > 0) {
                warnings.push_back("erases " + mtd +
                                   " entirely (the pack's payload for it is empty)");
            } else if (!payload.is_null() && !payload.value("matches", false) &&
                       end_kind == "reboot") {
                warnings.push_back(mtd + " does not hold the pack's payload " +
                                   std::to_string(payload.value("number", 0)) + " after the burn");
            }
            if (payload.is_null() && why == "no payload of the pack for it") {
                warnings.push_back(mtd + " written though the pack has no payload for it");
            }
            if (p.value("nor_violations", 0) > 0) {
                warnings.push_back(mtd + ": " + std::to_string(p.value("nor_violations", 0)) +
                                   " writes over bits that were not erased");
            }
        } else if (!payload.is_null()) {
            const auto c = choices.find(index);
            std::string why;
            if (c != choices.end() && c->second.same_version) {
                why = c->second.why;
            } else if (kernel_only && index != 1) {
                why =
                    "kernel only: the pack's layout differs and the kernel cannot move partitions";
            } else {
                why = "the run ended before its burn";
            }
            skipped.push_back({{"partition", index}, {"why", why}});
        }
        if (!payload.is_null() && !payload.value("fits", true)) {
            warnings.push_back("the pack's payload " + std::to_string(payload.value("number", 0)) +
                               " does not fit " + mtd);
        }
        if (!payload.is_null() && !payload.value("checksum_ok", true)) {
            warnings.push_back("the pack's payload " + std::to_string(payload.value("number", 0)) +
                               " has a wrong checksum");
        }
    }
    // A partition moved whose saved blocks were never written back holds
    // whatever its new region held before.
    for (const auto& e : report.value("timeline", ojson::array())) {
        if (e.value("kind", "") != "relocate") {
            continue;
        }
        const int index = e.value("partition", -1);
        bool written = false;
        for (const auto& b : burnt) {
            written |= b.value("partition", -2) == index && b.value("written_bytes", 0) > 0;
        }
        if (!written) {
            warnings.push_back("mtd" + std::to_string(index) +
                               " was moved to its new region, but its saved blocks were never "
                               "written back");
        }
    }
    out["map"] = std::move(map);
    out["burnt"] = burnt;
    out["skipped"] = std::move(skipped);

    // The boot environment: what changed, and the writes of values it had.
    const ojson env = report.value("env", ojson::object());
    const ojson before = env.value("before", ojson::object()),
                after = env.value("after", ojson::object());
    ojson changes = ojson::array();
    for (const auto& [name, value] : after.items()) {
        if (!before.contains(name) || before[name] != value) {
            changes.push_back({{"name", name},
                               {"before", before.contains(name) ? before[name] : ojson(nullptr)},
                               {"after", value}});
        }
    }
    for (const auto& [name, value] : before.items()) {
        if (!after.contains(name)) {
            changes.push_back({{"name", name}, {"before", value}, {"after", nullptr}});
        }
    }
    int rewrites = 0;
    std::map<std::string, std::string> current;
    for (const auto& [name, value] : before.items()) {
        current[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    for (const auto& e : report.value("timeline", ojson::array())) {
        if (e.value("kind", "") != "env") {
            continue;
        }
        const std::string name = e.value("name", ""), value = e.value("value", "");
        rewrites += current.count(name) != 0 && current[name] == value;
        current[name] = value;
    }
    out["env_changes"] = std::move(changes);
    out["env_rewrites"] = rewrites;

    // Files: the payloads the check placed, and the post-upgrade edits of
    // /config (the device's working files under /tmp are left out).
    ojson placed = ojson::array(), edits = ojson::array();
    for (const auto& f : report.value("files", ojson::array())) {
        const std::string path = f.value("path", "");
        ojson x = {{"path", path}, {"change", f.value("change", "")}};
        if (is_placed_payload(path)) {
            placed.push_back(std::move(x));
        } else if (path.rfind("/config/", 0) == 0) {
            edits.push_back(std::move(x));
        }
    }
    out["files_placed"] = std::move(placed);
    out["edits"] = std::move(edits);

    // Warnings the device logged itself.
    for (const Line& l : lines) {
        if (l.priority == 4) {
            warnings.push_back("device: " + l.text);
        }
    }
    out["warnings"] = std::move(warnings);
    add_timeline(report, out);

    // The verdict.
    const ojson page = upgrade.value("failure_page", ojson(nullptr));
    const std::string title = page.is_object() ? page.value("title", "") : "";
    out["failure_page"] = title.empty() ? ojson(nullptr) : ojson(title);
    const std::string check = upgrade.value("check", "");
    std::string last_error;
    std::optional<int> run_code;
    for (const Line& l : lines) {
        if (const auto c = run_code_of(l.text)) {
            run_code = c;
            last_error = l.text;
        } else if (l.priority <= 3 && !run_code && l.text != title) {
            last_error = l.text;
        }
    }
    const ojson status = end.value("status", ojson(nullptr));
    if (check == "refused") {
        const std::string line = upgrade.value("refusal", "");
        std::optional<int> code = refusal_code(line);
        if (!code && upgrade.value("mode", "") == "bare") {
            code = -194;
        }
        out["verdict"] = "refused";
        out["code"] = code ? ojson(*code) : ojson(nullptr);
        out["result"] = name_of(code);
        out["log_line"] = line;
        return out;
    }
    if (end_kind == "power_cut" || end_kind == "timeout") {
        out["verdict"] = "failed";
        out["log_line"] = end_kind == "power_cut" ? "power cut" : "the device timed out";
        return out;
    }
    if (!title.empty() || run_code || (status.is_number_integer() && status.get<int>() != 0)) {
        std::optional<int> code = run_code;
        if (!code && status.is_number_integer() && status.get<int>() != 0) {
            const int s = status.get<int>();
            code = s > 127 && s < 256 ? s - 256 : s;
        }
        out["verdict"] = "failed";
        out["code"] = code ? ojson(*code) : ojson(nullptr);
        out["log_line"] = last_error;
        return out;
    }
    // Burnt: a partition of the pack's payloads (blocks written back after a
    // move alone are no upgrade).
    bool burnt_payload = false;
    for (const auto& p : partitions) {
        burnt_payload |= p.contains("pack_payload") && !p["pack_payload"].is_null() &&
                         (p.value("erased_blocks", 0) > 0 || p.value("written_bytes", 0) > 0);
    }
    if (burnt_payload && reboot_at) {
        out["verdict"] = "upgraded";
        out["code"] = 0;
        return out;
    }
    if (burnt_payload) {
        out["verdict"] = "failed";
        out["log_line"] = "burnt, but no reboot was requested";
        return out;
    }
    out["verdict"] = "no upgrade";
    if (has_line(lines, "UPD_MSG_ROM_VERSION_SAME")) {
        out["code"] = UPD_MSG_ROM_VERSION_SAME;
        out["result"] = "UPD_MSG_ROM_VERSION_SAME";
        out["log_line"] = "UPD_MSG_ROM_VERSION_SAME";
    } else {
        // Ended with 0 and nothing burnt: what it logged last says why.
        const bool plain = status.is_number_integer() && status.get<int>() == 0;
        out["code"] = status.is_number_integer() && !plain ? status : ojson(nullptr);
        out["log_line"] = last_error;
    }
    return out;
}

}  // namespace devsim::trial
