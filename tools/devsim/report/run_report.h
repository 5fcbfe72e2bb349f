// The report of one devsim run as a type: what `devsim run`, `upgrade` and
// `shell` write with --report (schema 1, docs/report.md), and what the
// sweep, the trial and the terminal's summary read back. The run fills a
// RunReport and dumps its JSON form; a reader parses the JSON into a
// RunReport and reads fields, not key strings.
//
// The JSON form is the documented one, key for key and in the same order:
// to_json writes it, from_json reads it and refuses (nlohmann's exception)
// a report that lacks a field or holds one of the wrong type.
//
// The timeline's events stay open records: each kind carries the fields the
// device model gives it (docs/report.md lists them), read through Event's typed
// accessors with a fallback.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/ipc.h"

namespace devsim {

using ojson = nlohmann::ordered_json;

inline constexpr int kRunReportSchema = 1;

// A broadcast reaches modules 1 to 15, one send each (the program's own
// messaging module says how many).
inline constexpr int kBroadcastModules = IPC_BROADCAST_LAST;

struct RunEnd {
    std::string kind;  // exit, reboot, power_cut, timeout
    std::optional<int>
        status;  // the command's (128 + N for signal N); none when the device ended first
    std::optional<int> signal;  // the signal that ended the command
    double at = 0;
};

// The lines of a stream left out of the report: `lines` after the first
// `after_line`, in `file` beside the report (none when there is no file).
struct OmittedLines {
    long long lines = 0;
    long long after_line = 0;
    std::optional<std::string> file;
};

struct SyslogRecord {
    double t = 0;
    int priority = -1;  // 0..7, -1 when the record had no header
    int facility = -1;
    std::string text;  // without the syslog header
    // The program's own text: after its "name pid,tid,level: " prefix, without
    // the line end and trailing blanks (a "\r" of a "\r\n" end included).
    std::string log_text() const;
};

// One event of the timeline: when, what, and the fields of its kind.
struct TimelineEvent {
    double t = 0;
    std::string kind;
    ojson fields = ojson::object();  // in the order the device model wrote them

    bool has(const char* key) const { return fields.contains(key); }
    long long integer(const char* key, long long fallback = 0) const;
    double number(const char* key, double fallback = 0) const;
    std::string text(const char* key, const std::string& fallback = "") const;
    bool flag(const char* key, bool fallback = false) const;
};

// Name to value, in the order the boot environment holds them.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The value of name in env; null when env has none.
const std::string* env_value(const EnvList& env, const std::string& name);

struct FlashRange {  // flash offsets, end exclusive
    uint64_t start = 0, end = 0;
    bool operator==(const FlashRange&) const = default;
};

// The pack's last flash payload for a partition, held against what the
// partition holds at the end (padded with 0xFF to the partition's end).
struct PackPayload {
    uint32_t number = 0;  // the pack's partition number, from 1
    uint64_t size = 0;
    bool checksum_ok = false;
    bool fits = false;
    std::string sha256_padded;
    bool matches = false;
};

struct PartitionReport {
    int index = 0;
    FlashRange region;
    std::string sha256_before, sha256_after;
    long long erased_blocks = 0, written_bytes = 0, nor_violations = 0;
    long long read_requests = 0, read_bytes = 0;
    std::optional<FlashRange> moved_from;  // where it was when the run began
    // `devsim upgrade` only (written when the report has `upgrade`): none
    // when the pack has no payload for the partition.
    std::optional<PackPayload> pack_payload;

    bool touched() const {
        return erased_blocks != 0 || written_bytes != 0 || sha256_before != sha256_after ||
               moved_from.has_value();
    }
};

struct FileChange {
    std::string path;
    std::optional<long long> size;      // none when removed
    std::optional<std::string> sha256;  // none when removed
    std::string change;                 // created, changed, removed
};

struct SemaphoreLeft {
    int id = 0, key = 0;
    std::optional<int> value;  // of its first semaphore (none when unreadable)
    std::vector<int> values;   // of every semaphore, for sets of more than one
};

struct SegmentLeft {
    unsigned long long attaches = 0;
    int id = 0, key = 0;
    unsigned long long size = 0;
};

struct IpcLeft {
    std::vector<SemaphoreLeft> semaphores;
    std::vector<SegmentLeft> segments;
};

struct ProcessLeft {
    int pid = 0;  // in the device
    std::string name;
    std::vector<std::string> cmdline;
    bool forked = false;  // has run no program of its own (a subshell)
};

struct MemoryPeak {
    long peak_rss_kb = 0, peak_private_kb = 0, samples = 0;
};

struct FailurePage {
    std::string title;
    double t = 0;
};

// What devsim adds for `devsim upgrade`.
struct UpgradeFacts {
    std::string pack, mode;
    std::string check;                   // accepted, refused, not reached
    std::optional<std::string> refusal;  // the logged refusal line
    std::optional<FailurePage> failure_page;
    std::optional<std::string> pack_error;  // why the pack could not be read
};

struct RunReport {
    int schema = kRunReportSchema;
    std::string version = UPG_VERSION;  // of the devsim that wrote it (empty: not said)
    std::string clock;                  // real, device
    RunEnd end;
    std::vector<std::string> stdout_lines, stderr_lines;
    std::optional<OmittedLines> stdout_omitted, stderr_omitted;
    std::vector<SyslogRecord> syslog;
    std::vector<TimelineEvent> timeline;
    EnvList env_before, env_after;
    std::vector<PartitionReport> partitions;
    std::vector<FileChange> files;
    IpcLeft ipc;
    std::vector<ProcessLeft> processes;
    MemoryPeak memory;
    std::optional<UpgradeFacts> upgrade;  // `devsim upgrade` only
};

// The JSON forms (nlohmann's conversions: `ojson(report)`,
// `j.get<RunReport>()`).
void to_json(ojson& j, const RunReport& r);
void from_json(const ojson& j, RunReport& r);
void to_json(ojson& j, const TimelineEvent& e);
void from_json(const ojson& j, TimelineEvent& e);
void to_json(ojson& j, const SyslogRecord& s);
void from_json(const ojson& j, SyslogRecord& s);
void to_json(ojson& j, const PartitionReport& p);  // without pack_payload
void from_json(const ojson& j, PartitionReport& p);
void to_json(ojson& j, const PackPayload& p);
void from_json(const ojson& j, PackPayload& p);
void to_json(ojson& j, const FileChange& f);
void from_json(const ojson& j, FileChange& f);
void to_json(ojson& j, const IpcLeft& ipc);
void from_json(const ojson& j, IpcLeft& ipc);
void to_json(ojson& j, const ProcessLeft& p);
void from_json(const ojson& j, ProcessLeft& p);
void to_json(ojson& j, const UpgradeFacts& u);
void from_json(const ojson& j, UpgradeFacts& u);

// The report in a file; false and why when it cannot be read or is not a
// run's report.
bool read_run_report(const std::string& path, RunReport& out, std::string& error);

}  // namespace devsim
