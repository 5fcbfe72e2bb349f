// One run of the device: class Run, which puts together the pieces of
// core/ (the run folder, the keeper's launch, the capture, the event loop)
// and the device model. Its member functions are defined by job:
// run.cpp (start to end), run_setup.cpp (the host checked, the run folder,
// the model and the keeper started), run_loop.cpp (the event loop and the
// device clock), run_events.cpp (what init and the scripts tell),
// run_capture.cpp (console, stderr, syslog, module sockets) and report.cpp
// (the JSON report).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "tools/devsim/clock/device_tasks.h"
#include "tools/devsim/clock/exec_tracer.h"
#include "tools/devsim/clock/held_clock.h"
#include "tools/devsim/core/bounded_lines.h"
#include "tools/devsim/core/capture.h"
#include "tools/devsim/core/event_loop.h"
#include "tools/devsim/core/kept_device.h"
#include "tools/devsim/core/setup_error.h"
#include "tools/devsim/device.h"
#include "tools/devsim/model/denied_calls.h"
#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/timeline.h"
#include "tools/devsim/plan/run_layout.h"
#include "tools/devsim/plan/sandbox_plan.h"
#include "tools/devsim/processes.h"
#include "tools/devsim/report/run_report.h"

namespace devsim {

using ojson = nlohmann::ordered_json;

constexpr int kModules = kBroadcastModules;  // a socket for each module a broadcast reaches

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
    // ---- set-up (run_setup.cpp)
    void check_host();
    void check_report_path();
    void check_places();
    void prepare_dirs();
    void build_rootfs();
    std::string proc_mtd_text() const;
    // A host file or folder the device gets, and its place in the run folder.
    struct HostPath {
        std::string source, place;
        bool read_only;
    };
    std::vector<HostPath> host_paths() const;
    SandboxPlan sandbox_plan() const;
    InitPlan init_plan() const;
    std::vector<std::string> sandbox_env() const;
    void bind_service_sockets();
    void start_model();
    void note_model_start();
    void snapshot_before();
    void start_sandbox();
    void await_init();
    [[noreturn]] void sandbox_failed(int keeper_status);
    // ---- the event loop and the device clock (run_loop.cpp)
    void start_clock();
    void add_clock_probes();
    void event_loop();
    void add_sources(EventLoop& loop);
    void on_signals();
    void on_channel(short revents);
    bool after_pass();
    void final_drain();
    bool device_clock_held();
    // ---- what init and the scripts tell (run_events.cpp)
    void on_init_message(const std::string& text);
    void on_init_exit(const nlohmann::json& m);
    void on_init_reboot(const nlohmann::json& m);
    // When init sent a word: on the host's clock the moment it carries, on
    // the device clock now (no device time passes while a word waits).
    Stamp init_stamp(const nlohmann::json& word) const;
    void on_control_line(const std::string& line);
    void end_device_now(const char* kind);
    void list_processes();
    // ---- capture (run_capture.cpp)
    void drain_stdout(bool final);
    void drain_syslog();
    void drain_stderr(bool final);
    void device_up();
    void take_stderr(const char* data, size_t n);
    bool accept_ipc(int module);
    void accept_all_ipc();
    // ---- report (report.cpp)
    ojson report();
    // A report is written or its summary shown.
    bool reported() const { return !opt_.report_path.empty() || !opt_.quiet; }
    void stop_services();
    void cleanup();

    const RunOptions& opt_;
    Profile profile_;
    Timeline timeline_{opt_.device_clock ? ClockKind::device : ClockKind::real};
    ExecTracer tracer_;                   // the device clock: programs without the vDSO
    std::unique_ptr<DeviceTasks> tasks_;  // the device clock's look at the device's threads
    HeldClock held_clock_{opt_.timeout};  // the time-out while the device clock is held
    upg::UniqueFd clock_wake_;            // the clock's timers wake the event loop
    std::unique_ptr<DeviceModel> model_;
    DeniedCallGuard denied_guard_;  // without the model: the refused calls' supervisor
    bool model_started_ = false;
    // Set from the model's thread when it cuts the power, read by the event loop.
    std::atomic<bool> power_cut_{false};
    std::string busybox_, bin_dir_, run_dir_, device_dir_, init_exe_;
    RunLayout run_;            // the run folder's places (run_.dir is run_dir_)
    DeviceFolder device_;      // the device's folder, locked for the run
    bool own_mounts_ = false;  // a mount namespace of devsim's own (as root)
    bool run_tmpfs_ = false;   // the run folder's files are in a tmpfs of that namespace
    upg::UniqueFd pty_master_, log_sock_, chan_, sfd_, keeper_word_, filter_socket_;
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
    LineCutter stdout_cut_{true};  // a console's lines end in "\r\n"
    std::vector<char> chan_buf_ =
        std::vector<char>(1 << 18);  // init's IPC snapshot is one datagram
    upg::UniqueFd err_pipe_;
    bool init_up_ = false, err_closed_ = false;
    std::string stderr_held_;  // what came before the device stood (the keeper's own messages)
    LineCutter stderr_cut_{false};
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
