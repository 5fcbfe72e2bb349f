// The JSON form of a run's report, field by field in the documented order.
#include "tools/devsim/report/run_report.h"

#include <cerrno>
#include <cstring>

#include "tools/hostutil/file.h"

namespace devsim {

namespace {

// An empty optional becomes an explicit null, so the key stays in the record. A value of 0 or ""
// is still a value and is written as such.
template <class T>
ojson or_null(const std::optional<T>& value) {
    return value ? ojson(*value) : ojson(nullptr);
}

// A missing key and a null both give an empty optional, so this reads back what or_null writes as
// well as keys that were left out. A value of the wrong type throws from get().
template <class T>
std::optional<T> optional_at(const ojson& j, const char* key) {
    if (!j.contains(key) || j.at(key).is_null()) {
        return std::nullopt;
    }
    return j.at(key).get<T>();
}

// Members come out in the order of the list. A name that occurs twice keeps its first place but
// takes its last value: A=1, B=2, A=3 gives {"A": 3, "B": 2}.
ojson env_object(const EnvList& env) {
    ojson out = ojson::object();
    for (const auto& [name, value] : env) {
        out[name] = value;
    }
    return out;
}

// The pairs come back in the order of the JSON object. A value that is not a string throws.
EnvList env_list(const ojson& j) {
    EnvList out;
    for (const auto& [name, value] : j.items()) {
        out.emplace_back(name, value.get<std::string>());
    }
    return out;
}

ojson range_json(const FlashRange& r) {
    return {{"start", r.start}, {"end", r.end}};
}

// "file" is null when the lines between were not kept in a file, while "lines" still says how many
// were left out.
ojson omitted_json(const OmittedLines& o) {
    return {{"lines", o.lines}, {"after_line", o.after_line}, {"file", or_null(o.file)}};
}

OmittedLines omitted_of(const ojson& j) {
    return {j.at("lines").get<long long>(), j.at("after_line").get<long long>(),
            optional_at<std::string>(j, "file")};
}

// The two optionals are written differently: "status" is there in every report, null when there is
// none, whereas "signal" appears only when there is one.
ojson end_json(const RunEnd& e) {
    ojson j = {{"kind", e.kind}, {"status", or_null(e.status)}, {"at", e.at}};
    if (e.signal) {
        j["signal"] = *e.signal;
    }
    return j;
}

// The values are matched to RunEnd's fields by position. status and signal are both optional ints,
// so swapping them would still compile and would exchange their meaning.
RunEnd end_of(const ojson& j) {
    return {j.at("kind").get<std::string>(), optional_at<int>(j, "status"),
            optional_at<int>(j, "signal"), j.at("at").get<double>()};
}

}  // namespace

// ---- records ------------------------------------------------------------------

const std::string* env_value(const EnvList& env, const std::string& name) {
    // The first pair of that name wins. The pointer goes into the caller's list, so it holds only
    // while that list lives unchanged; nullptr means the name is absent, which differs from a name
    // set to "".
    for (const auto& [n, v] : env) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

// Drops everything up to and including the first ": ", then the line ends and spaces at the end:
// "app[12]: check: ok \n" gives "check: ok". Text without ": " keeps its beginning.
std::string SyslogRecord::log_text() const {
    std::string out = text;
    const size_t colon = out.find(": ");
    if (colon != std::string::npos) {
        out.erase(0, colon + 2);
    }
    // The empty() test comes first because back() must not be called on an empty string, which is
    // what a text of only a tag and ": " leaves here.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

void to_json(ojson& j, const SyslogRecord& s) {
    j = {{"t", s.t}, {"priority", s.priority}, {"facility", s.facility}, {"text", s.text}};
}

void from_json(const ojson& j, SyslogRecord& s) {
    s = {j.at("t").get<double>(), j.at("priority").get<int>(), j.at("facility").get<int>(),
         j.at("text").get<std::string>()};
}

// Falls back when the key is missing or its value is no JSON number, so the string "12" gives the
// fallback. A fraction is accepted and cut towards zero: 2.9 gives 2.
long long TimelineEvent::integer(const char* key, long long fallback) const {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_number() ? it->get<long long>() : fallback;
}

double TimelineEvent::number(const char* key, double fallback) const {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string TimelineEvent::text(const char* key, const std::string& fallback) const {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true or false counts; a 1 or 0 gives the fallback.
bool TimelineEvent::flag(const char* key, bool fallback) const {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The event's fields are laid flat beside "t" and "kind" in one object, so a field must not bear
// either of those names: it would replace the event's own value.
void to_json(ojson& j, const TimelineEvent& e) {
    j = {{"t", e.t}, {"kind", e.kind}};
    for (const auto& [key, value] : e.fields.items()) {
        j[key] = value;
    }
}

void from_json(const ojson& j, TimelineEvent& e) {
    e.t = j.at("t").get<double>();
    e.kind = j.at("kind").get<std::string>();
    e.fields = ojson::object();
    // Undoes the flattening: whatever is not the time or the kind goes back into fields, so kinds
    // of event unknown to this code survive a round trip.
    for (const auto& [key, value] : j.items()) {
        if (key != "t" && key != "kind") {
            e.fields[key] = value;
        }
    }
}

void to_json(ojson& j, const PackPayload& p) {
    j = {{"number", p.number},
         {"size", p.size},
         {"checksum_ok", p.checksum_ok},
         {"fits", p.fits},
         {"sha256_padded", p.sha256_padded},
         {"matches", p.matches}};
}

// Filled by position, so the order here must follow the declaration of PackPayload; the
// neighbouring bools would change places without a compile error.
void from_json(const ojson& j, PackPayload& p) {
    p = {j.at("number").get<uint32_t>(),           j.at("size").get<uint64_t>(),
         j.at("checksum_ok").get<bool>(),          j.at("fits").get<bool>(),
         j.at("sha256_padded").get<std::string>(), j.at("matches").get<bool>()};
}

// The region is flattened to "start" and "end". pack_payload is not written here, since whether
// the key belongs depends on the run being an upgrade; the report's own to_json adds it.
void to_json(ojson& j, const PartitionReport& p) {
    j = {{"index", p.index},
         {"start", p.region.start},
         {"end", p.region.end},
         {"sha256_before", p.sha256_before},
         {"sha256_after", p.sha256_after},
         {"erased_blocks", p.erased_blocks},
         {"written_bytes", p.written_bytes},
         {"nor_violations", p.nor_violations},
         {"read_requests", p.read_requests},
         {"read_bytes", p.read_bytes}};
    // The key is present only for a partition whose region changed during the run, and it holds
    // the region from the start of the run.
    if (p.moved_from) {
        j["moved_from"] = range_json(*p.moved_from);
    }
}

void from_json(const ojson& j, PartitionReport& p) {
    p.index = j.at("index").get<int>();
    p.region = {j.at("start").get<uint64_t>(), j.at("end").get<uint64_t>()};
    p.sha256_before = j.at("sha256_before").get<std::string>();
    p.sha256_after = j.at("sha256_after").get<std::string>();
    p.erased_blocks = j.at("erased_blocks").get<long long>();
    p.written_bytes = j.at("written_bytes").get<long long>();
    p.nor_violations = j.at("nor_violations").get<long long>();
    p.read_requests = j.at("read_requests").get<long long>();
    p.read_bytes = j.at("read_bytes").get<long long>();
    // p may hold an earlier value, so the optional is cleared before the key is looked for.
    p.moved_from.reset();
    if (j.contains("moved_from")) {
        const ojson& m = j.at("moved_from");
        p.moved_from = FlashRange{m.at("start").get<uint64_t>(), m.at("end").get<uint64_t>()};
    }
    p.pack_payload = optional_at<PackPayload>(j, "pack_payload");
}

// A removed file has neither size nor digest, so both are null; an empty file that exists has size
// 0.
void to_json(ojson& j, const FileChange& f) {
    j = {{"path", f.path},
         {"size", or_null(f.size)},
         {"sha256", or_null(f.sha256)},
         {"change", f.change}};
}

void from_json(const ojson& j, FileChange& f) {
    f = {j.at("path").get<std::string>(), optional_at<long long>(j, "size"),
         optional_at<std::string>(j, "sha256"), j.at("change").get<std::string>()};
}

// The fields of a semaphore and a segment in the order init's snapshot
// gives them (by name).
void to_json(ojson& j, const IpcLeft& ipc) {
    ojson sems = ojson::array(), segs = ojson::array();
    for (const SemaphoreLeft& s : ipc.semaphores) {
        ojson x = {{"id", s.id}, {"key", s.key}};
        // "value" and "values" are each left out when there is nothing to say, and from_json reads
        // a missing one as an empty optional or an empty list.
        if (s.value) {
            x["value"] = *s.value;
        }
        if (!s.values.empty()) {
            x["values"] = s.values;
        }
        sems.push_back(std::move(x));
    }
    for (const SegmentLeft& s : ipc.segments) {
        segs.push_back({{"attaches", s.attaches}, {"id", s.id}, {"key", s.key}, {"size", s.size}});
    }
    j = {{"semaphores", std::move(sems)}, {"segments", std::move(segs)}};
}

void from_json(const ojson& j, IpcLeft& ipc) {
    // The loops below append, so anything already in ipc has to be cleared first.
    ipc = {};
    for (const ojson& s : j.at("semaphores")) {
        ipc.semaphores.push_back({s.at("id").get<int>(), s.at("key").get<int>(),
                                  optional_at<int>(s, "value"),
                                  s.value("values", std::vector<int>{})});
    }
    for (const ojson& s : j.at("segments")) {
        ipc.segments.push_back({s.at("attaches").get<unsigned long long>(), s.at("id").get<int>(),
                                s.at("key").get<int>(), s.at("size").get<unsigned long long>()});
    }
}

// These keys match those that describe_process and settled_processes set, "forked" included: it is
// written only when true, and its absence reads as false.
void to_json(ojson& j, const ProcessLeft& p) {
    j = {{"pid", p.pid}, {"name", p.name}, {"cmdline", p.cmdline}};
    if (p.forked) {
        j["forked"] = true;
    }
}

void from_json(const ojson& j, ProcessLeft& p) {
    p = {j.at("pid").get<int>(), j.at("name").get<std::string>(),
         j.at("cmdline").get<std::vector<std::string>>(), j.value("forked", false)};
}

void to_json(ojson& j, const UpgradeFacts& u) {
    // Starts as null so that "failure_page" is present even when the program showed no such page.
    ojson page = nullptr;
    if (u.failure_page) {
        page = {{"title", u.failure_page->title}, {"t", u.failure_page->t}};
    }
    j = {{"pack", u.pack},       {"mode", u.mode},
         {"check", u.check},     {"refusal", or_null(u.refusal)},
         {"failure_page", page}, {"pack_error", or_null(u.pack_error)}};
}

void from_json(const ojson& j, UpgradeFacts& u) {
    u.pack = j.at("pack").get<std::string>();
    u.mode = j.at("mode").get<std::string>();
    u.check = j.at("check").get<std::string>();
    u.refusal = optional_at<std::string>(j, "refusal");
    u.failure_page.reset();
    if (j.contains("failure_page") && !j.at("failure_page").is_null()) {
        const ojson& p = j.at("failure_page");
        u.failure_page = FailurePage{p.at("title").get<std::string>(), p.at("t").get<double>()};
    }
    u.pack_error = optional_at<std::string>(j, "pack_error");
}

// ---- the report ------------------------------------------------------------------

void to_json(ojson& j, const RunReport& r) {
    // An ordered JSON object keeps the order of insertion, so moving one of these assignments
    // moves the key in the written report.
    j = ojson::object();
    j["schema"] = r.schema;
    j["version"] = r.version;
    j["clock"] = r.clock;
    j["end"] = end_json(r.end);
    j["stdout"] = r.stdout_lines;
    j["stderr"] = r.stderr_lines;
    if (r.stdout_omitted) {
        j["stdout_omitted"] = omitted_json(*r.stdout_omitted);
    }
    if (r.stderr_omitted) {
        j["stderr_omitted"] = omitted_json(*r.stderr_omitted);
    }
    j["syslog"] = r.syslog;
    j["timeline"] = r.timeline;
    j["env"] = {{"before", env_object(r.env_before)}, {"after", env_object(r.env_after)}};
    ojson parts = ojson::array();
    for (const PartitionReport& p : r.partitions) {
        ojson x = p;
        // In an upgrade run each partition has the key, null when the pack has no payload for it;
        // in other runs the key is absent.
        if (r.upgrade) {
            x["pack_payload"] = or_null(p.pack_payload);
        }
        parts.push_back(std::move(x));
    }
    j["partitions"] = std::move(parts);
    j["files"] = r.files;
    j["ipc"] = r.ipc;
    j["processes"] = r.processes;
    j["memory"] = {{"peak_rss_kb", r.memory.peak_rss_kb},
                   {"peak_private_kb", r.memory.peak_private_kb},
                   {"samples", r.memory.samples}};
    if (r.upgrade) {
        j["upgrade"] = *r.upgrade;
    }
}

// Keys read with at() are required and throw when missing. Those tested with contains(), or read
// with value() or optional_at(), may be absent.
void from_json(const ojson& j, RunReport& r) {
    r.schema = j.at("schema").get<int>();
    r.version = j.value("version", "");  // reports of older devsims do not say it
    r.clock = j.at("clock").get<std::string>();
    r.end = end_of(j.at("end"));
    r.stdout_lines = j.at("stdout").get<std::vector<std::string>>();
    r.stderr_lines = j.at("stderr").get<std::vector<std::string>>();
    r.stdout_omitted.reset();
    r.stderr_omitted.reset();
    if (j.contains("stdout_omitted")) {
        r.stdout_omitted = omitted_of(j.at("stdout_omitted"));
    }
    if (j.contains("stderr_omitted")) {
        r.stderr_omitted = omitted_of(j.at("stderr_omitted"));
    }
    r.syslog = j.at("syslog").get<std::vector<SyslogRecord>>();
    r.timeline = j.at("timeline").get<std::vector<TimelineEvent>>();
    r.env_before = env_list(j.at("env").at("before"));
    r.env_after = env_list(j.at("env").at("after"));
    r.partitions = j.at("partitions").get<std::vector<PartitionReport>>();
    r.files = j.at("files").get<std::vector<FileChange>>();
    r.ipc = j.at("ipc").get<IpcLeft>();
    r.processes = j.at("processes").get<std::vector<ProcessLeft>>();
    const ojson& m = j.at("memory");
    // Three longs matched by position: the order must stay that of the struct, as the compiler
    // would not notice a swap.
    r.memory = {m.at("peak_rss_kb").get<long>(), m.at("peak_private_kb").get<long>(),
                m.at("samples").get<long>()};
    r.upgrade = optional_at<UpgradeFacts>(j, "upgrade");
}

bool read_run_report(const std::string& path, RunReport& out, std::string& error) {
    std::string text;
    if (!hostutil::read_file(path, text)) {
        error = "cannot read the report " + path + ": " + std::strerror(errno);
        return false;
    }
    // With exceptions turned off, malformed text gives a discarded value, which is tested next,
    // instead of a throw.
    const ojson j = ojson::parse(text, nullptr, false);
    if (j.is_discarded()) {
        error = "the report " + path + " is not JSON";
        return false;
    }
    // is_object() has to come first, because value() throws on an array or a plain number. A
    // missing schema reads as 0.
    if (!j.is_object() || j.value("schema", 0) != kRunReportSchema) {
        error = "the report " + path + " is not a run's report of schema " +
                std::to_string(kRunReportSchema);
        return false;
    }
    try {
        // get() builds a fresh report and assigns it only once it is complete, so a missing key or
        // wrong type leaves out as it was.
        out = j.get<RunReport>();
    } catch (const nlohmann::json::exception& e) {
        error = "the report " + path + " is not what devsim writes: " + e.what();
        return false;
    }
    return true;
}

}  // namespace devsim
