// The parts of one run that its rooms share: class Run, whose member
// functions are defined by job in device.cpp (the event loop), sandbox.cpp
// (the keeper's command line and the device's root file system),
// capture.cpp (console, stderr, syslog, module sockets) and report.cpp (the
// JSON report).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "tools/devsim/bounded_lines.h"
#include "tools/devsim/device.h"
#include "tools/devsim/exec_tracer.h"
#include "tools/devsim/model/denied_calls.h"
#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/timeline.h"
#include "tools/devsim/processes.h"

namespace devsim {

using ojson = nlohmann::ordered_json;

constexpr int kModules = 15;  // broadcasts reach modules 1 to 15

// A setup error: devsim's one line and exit status 2, never a report.
struct SetupError {
    std::string message;
};

[[noreturn]] inline void fail(const std::string& message) {
    throw SetupError{message};
}

// ---- file snapshots of /tmp and /config (report.cpp) -------------------------

struct FileState {
    off_t size;
    int64_t mtime_ns;
    ino_t ino;
    std::string sha256;
};
using FileMap = std::map<std::string, FileState>;

void scan_files(const std::string& host_dir, const std::string& device_prefix,
                const FileMap* before, FileMap& out, int depth = 0);

// ---- sockets of the device (capture.cpp) --------------------------------------

std::string module_socket_name(int module);
upg::UniqueFd bind_unix(int type, const std::string& path);

// As root, the device's root is this user and group of the host: an id no
// account of the host has, so that the device's user namespace holds no
// right over the host's files and settings, and what the device makes in a
// kept device's /config is no one's on the host. As a normal user it is that
// user (the only id such a user can map).
inline constexpr unsigned kDeviceRootOnHost = 2147483646;

class Run {
  public:
    explicit Run(const RunOptions& o) : opt_(o) {}
    ~Run() { cleanup(); }
    int execute();

  private:
    void check_host();
    std::string proc_mtd_text() const;
    void check_report_path();
    void check_places();
    void prepare_dirs();
    void build_rootfs();
    void give_device_its_folders() const;
    // A host file or folder the device gets, and its place in the run folder.
    struct HostPath {
        std::string source, place;
        bool read_only;
    };
    std::vector<HostPath> host_paths() const;
    std::string run_place_of(const std::string& dst) const;
    std::vector<std::string> sandbox_argv() const;
    std::vector<std::string> sandbox_env() const;
    void start_sandbox();
    void start_clock();
    void event_loop();
    void on_init_message(const std::string& text);
    // When init sent a word: on the host's clock the moment it carries, on
    // the device clock now (no device time passes while a word waits).
    Stamp init_stamp(const nlohmann::json& word) const;
    bool device_clock_held(double timeout);
    uint64_t moves_seen_ = 0;
    double cpu_at_move_ = 0;
    void on_control_line(const std::string& line);
    void end_device_now(const char* kind);
    void list_processes();
    void drain_stdout(bool final);
    void drain_syslog();
    void drain_stderr(bool final);
    void device_up();
    void take_stderr(const std::string& data);
    [[noreturn]] void sandbox_failed();
    bool accept_ipc(int module);
    void accept_all_ipc();
    ojson report();
    // A report is written or its summary shown.
    bool reported() const { return !opt_.report_path.empty() || !opt_.quiet; }
    void cleanup();

    const RunOptions& opt_;
    Profile profile_;
    Timeline timeline_{opt_.device_clock ? ClockKind::device : ClockKind::real};
    ExecTracer tracer_;                   // the device clock: programs without the vDSO
    std::unique_ptr<DeviceTasks> tasks_;  // the device clock's look at the device's threads
    upg::UniqueFd clock_wake_;            // the clock's timers wake the event loop
    std::unique_ptr<DeviceModel> model_;
    DeniedCallGuard denied_guard_;  // without the model: the refused calls' supervisor
    bool model_started_ = false;
    std::string busybox_, bin_dir_, run_dir_, device_dir_, init_exe_;
    bool own_mounts_ = false;  // a mount namespace of devsim's own (as root)
    bool run_tmpfs_ = false;   // the run folder's files are in a tmpfs of that namespace
    upg::UniqueFd device_lock_;
    bool device_made_before_ = false;  // a kept device an earlier run made
    upg::UniqueFd pty_master_, log_sock_, chan_, sfd_;
    upg::UniqueFd ipc_socks_[kModules + 1];
    pid_t keeper_pid_ = -1, init_pid_ = -1, cmd_pid_ = -1;
    int keeper_status_ = 0;
    bool keeper_done_ = false;
    // end of the run
    std::string end_kind_;
    double end_at_ = 0;
    std::optional<int> end_status_, end_signal_;
    double end_request_at_ = -1;   // when init was asked to end the device
    double end_request_host_ = 0;  // the same on the host's clock
    ojson processes_ = ojson::array();
    ojson ipc_ = {{"semaphores", ojson::array()}, {"segments", ojson::array()}};
    // Beside the report: what the report's stdout and stderr leave out.
    BoundedLines stdout_lines_{opt_.report_path.empty() ? "" : opt_.report_path + ".stdout"};
    std::string stdout_partial_;
    std::vector<char> chan_buf_ =
        std::vector<char>(1 << 18);  // init's IPC snapshot is one datagram
    upg::UniqueFd err_pipe_;
    bool init_up_ = false, err_closed_ = false;
    std::string stderr_held_;  // what came before the device stood (the keeper's own messages)
    std::string stderr_partial_;
    BoundedLines stderr_lines_{opt_.report_path.empty() ? "" : opt_.report_path + ".stderr"};
    bool pty_closed_ = false, chan_closed_ = false, processes_listed_ = false;
    ojson syslog_ = ojson::array();
    long peak_rss_kb_ = 0, peak_private_kb_ = 0, mem_samples_ = 0;
    std::vector<std::pair<std::string, std::string>> env_before_;
    std::vector<PartitionStats> stats_before_;
    FileMap files_before_;
    bool interrupted_ = false;
    int interrupt_signal_ = 0;
};

}  // namespace devsim
