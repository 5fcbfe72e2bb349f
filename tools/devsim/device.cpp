// One run of the simulated device: its event loop. The rooms of a run are
// sandbox.cpp (the sandbox's set-up, the device's file system), capture.cpp (console,
// stderr, syslog, module sockets) and report.cpp (the JSON report and its
// summary); run.h holds what they share.
//
// clang-format off
//
//   devsim (outside)                               the sandbox (own PID, IPC, UTS and
//                                                  mount namespaces, made by devsim-init)
//
//   device model: FUSE files, seccomp              /dev/mtdN, /dev/mtdblock/N, /dev/misc0,
//   supervisor of the misc requests                /dev/input/event0, /proc/avalanche/env
//                                                  (bound from the FUSE mount)
//   /dev/log datagram socket        <---------     syslog()
//   /var/ipc/1..15 listeners        <---------     ipc_send / ipc_broadcast
//   pseudo-terminal master          <---------     the command's stdout (line-buffered,
//                                                  nothing lost at a kill)
//   init channel                    <-------->     /run/devsim/init: pid 1, holds semaphores,
//                                                  starts the command, takes reboot/killapps
//                                                  records from /run/devsim/ctl, reads the IPC
//                                                  namespace and kills every process at the end
//
// clang-format on
//
// The device's /tmp is a host directory bound in, so its files can be read
// after the device has gone; /config is the device directory's config/.

#include "tools/devsim/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tools/devsim/processes.h"
#include "tools/devsim/report.h"
#include "tools/devsim/run.h"
#include "tools/devsim/run_folders.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/support/folders.h"
#include "tools/hostutil/file.h"
#include "tools/hostutil/hex.h"

namespace devsim {
namespace {

// Set from the model's thread, read by the event loop.
std::atomic<int> g_power_cut{0};
pid_t g_init_pid_for_cut = -1;

// VmHWM is the kernel's own high-water mark of the resident set; the private
// part (smaps_rollup) is only known when sampled, and reading it walks the
// page tables (most of a millisecond for a sanitizer build), so it is read on
// every fifth sample only.
void sample_memory(pid_t pid, long& peak_rss_kb, long& peak_private_kb, long& samples) {
    std::string base = "/proc/" + std::to_string(pid), text;
    if (hostutil::read_file(base + "/status", text)) {
        size_t p = text.find("VmHWM:");
        if (p != std::string::npos) {
            peak_rss_kb = std::max(peak_rss_kb, std::atol(text.c_str() + p + 6));
        }
    }
    if (samples++ % 5 == 0 && hostutil::read_file(base + "/smaps_rollup", text)) {
        long priv = 0;
        for (const char* k : {"Private_Clean:", "Private_Dirty:"}) {
            size_t p = text.find(k);
            if (p != std::string::npos) {
                priv += std::atol(text.c_str() + p + std::strlen(k));
            }
        }
        peak_private_kb = std::max(peak_private_kb, priv);
    }
}

}  // namespace

void Run::list_processes() {
    if (processes_listed_ || init_pid_ <= 0) {
        return;
    }
    processes_listed_ = true;
    processes_ = settled_processes(init_pid_);
}

void Run::end_device_now(const char* kind) {
    list_processes();
    if (end_kind_.empty()) {
        // A command ended by the power cut's kill is still a power cut.
        end_kind_ = g_power_cut ? "power_cut" : kind;
        end_at_ = timeline_.now();
    }
    if (end_request_at_ < 0) {
        end_request_at_ = timeline_.now();
        end_request_host_ = timeline_.clock().host_now();
        ::send(chan_.get(), "end", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

// A record of the device's scripts (/sbin/reboot, killapps.sh), on the model's
// FUSE thread as the script writes it: on the timeline at that moment, then
// passed on to init, which acts on it (a reboot ends the device).
void Run::on_control_line(const std::string& line) {
    const std::string word = line.substr(0, line.find(' '));
    const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "reboot") {
        timeline_.add("reboot", {{"args", rest}, {"does_nothing", profile_.reboot_does_nothing}});
    } else if (word == "killapps") {
        timeline_.add("killapps", {{"status", std::atoi(rest.c_str())}});
    } else {
        return;
    }
    const int fifo =
        ::open((run_dir_ + "/devsim/initctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo >= 0) {
        const std::string text = line + "\n";
        if (::write(fifo, text.data(), text.size()) < 0) {
            // init has gone: the device is ending.
        }
        ::close(fifo);
    }
}

Stamp Run::init_stamp(const nlohmann::json& word) const {
    const Stamp now = timeline_.stamp();
    const auto mono = word.find("mono");
    if (timeline_.clock().is_device() || mono == word.end() || !mono->is_number_integer()) {
        return now;
    }
    // On the host's clock init reads the host's monotonic clock, the one the
    // timeline counts from.
    const int64_t ns = mono->get<int64_t>();
    double t = 0;
    if (!timeline_.clock().device_time_of(
            CLOCK_MONOTONIC,
            timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
            t)) {
        return now;
    }
    t = std::clamp(t, 0.0, now.t);
    return Stamp{t, t};
}

void Run::on_init_message(const std::string& text) {
    nlohmann::json m;
    try {
        m = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return;
    }
    const std::string ev = m.value("ev", "");
    if (ev == "start" || ev == "exit") {
        // Init has the word and has started the command (or could not):
        // from here on every process of the device is one the clock sees.
        timeline_.clock().let_move();
    }
    if (ev == "start") {
        std::vector<pid_t> kids;
        read_children(init_pid_, kids);
        for (pid_t k : kids) {
            if (describe_process(k)["pid"].get<int>() == m.value("pid", -1)) {
                cmd_pid_ = k;
            }
        }
    } else if (ev == "exit") {
        if (end_kind_.empty() && !g_power_cut) {
            end_kind_ = "exit";
            end_at_ = init_stamp(m).t;  // when init took the command's end
        }
        int status = m.value("status", 0);
        if (g_power_cut) {
            // The cut's own kill ended the command: the device went first.
        } else if (WIFEXITED(status)) {
            end_status_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            end_signal_ = WTERMSIG(status);
            end_status_ = 128 + WTERMSIG(status);
        }
        cmd_pid_ = -1;
        // What is still running when the command has ended, before init ends it.
        end_device_now("exit");
    } else if (ev == "reboot") {
        // /sbin/reboot's record is on the timeline already when the model
        // passed it on; busybox's applets signal init, which tells it here.
        const Stamp stamp = init_stamp(m);
        double at = stamp.t;
        if (model_started_ && !m.contains("via")) {
            for (const Event& e : timeline_.events()) {
                if (e.kind == "reboot") {
                    at = e.t;
                }
            }
        } else {
            nlohmann::json f = {{"args", m.value("args", "")},
                                {"does_nothing", m.value("does_nothing", false)}};
            if (m.contains("via")) {
                f["via"] = m["via"];  // busybox's reboot, halt or poweroff applet
            }
            timeline_.add_at(stamp, "reboot", f);
        }
        if (!m.value("does_nothing", false) && end_kind_.empty()) {
            end_kind_ = "reboot";
            end_at_ = at;
        }
    } else if (ev == "killapps") {
        if (!model_started_) {
            timeline_.add("killapps", {{"status", m.value("status", 0)}});
        }
    } else if (ev == "hold") {
        timeline_.add_at(init_stamp(m), "semaphore_held",
                         {{"key", m.value("key", 0)}, {"value", m.value("value", 0)}});
    } else if (ev == "release") {
        timeline_.add_at(init_stamp(m), "semaphore_released", {{"key", m.value("key", 0)}});
    } else if (ev == "ipc") {
        ipc_ = {{"semaphores", m["semaphores"]}, {"segments", m["segments"]}};
    }
}

// The device's clock once init stands (it waits for the word "go" on the
// device clock, so that the tracer follows everything it starts): the
// tracer, the look at the device's threads, the release of the semaphores
// held for a time, and the run's time-out as deadlines of the clock.
void Run::start_clock() {
    DeviceClock& clock = timeline_.clock();
    clock_wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int wake = clock_wake_.get();
    if (opt_.timeout > 0) {
        clock.at(opt_.timeout, [wake] {
            const uint64_t one = 1;
            if (::write(wake, &one, sizeof one) < 0) {
                // An eventfd written once cannot overflow.
            }
        });
    }
    const int chan = chan_.get();
    for (const auto& h : profile_.held_semaphores) {
        if (h.seconds >= 0) {
            const std::string word = "release " + std::to_string(h.key);
            clock.at(h.seconds, [chan, word] {
                ::send(chan, word.data(), word.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            });
        }
    }
    if (!clock.is_device()) {
        return;
    }
    std::string error;
    if (!tracer_.start(init_pid_, error)) {
        fail(error);
    }
    tasks_ = std::make_unique<DeviceTasks>(init_pid_);
    clock.add_quiet_probe([this](std::string& why) { return tasks_->quiet(why); });
    // What init tells (the command's exit above all) is taken at the device
    // time it happened: no time passes while a word of init waits here (the
    // event loop holds the clock while it takes one).
    clock.add_quiet_probe([chan](std::string& why) {
        pollfd p{chan, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0 || (p.revents & POLLIN) == 0) {
            return true;
        }
        why = "a word of init not read yet";
        return false;
    });
    // Nor while the device's console, standard error, log or module sockets
    // hold what devsim has not taken yet: a writer whose buffer is full
    // waits for devsim, not for time. (One whose reader has gone, HUP,
    // holds nothing back.)
    std::vector<int> outputs = {pty_master_ ? pty_master_.get() : -1, err_pipe_.get(),
                                log_sock_.get()};
    for (int m = 1; m <= kModules; ++m) {
        outputs.push_back(ipc_socks_[m].get());
    }
    clock.add_quiet_probe([outputs](std::string& why) {
        std::vector<pollfd> fds;
        for (int fd : outputs) {
            fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 0) <= 0) {
            return true;
        }
        for (const pollfd& p : fds) {
            if ((p.revents & POLLIN) != 0 && (p.revents & POLLHUP) == 0) {
                why = "output of the device not read yet";
                return false;
            }
        }
        return true;
    });
    // The clock stays still until init tells that the command started (see
    // on_init_message). Until then the device may look at rest when it is
    // not: init waits on the channel for this word with no deadline (and,
    // before it, may wait on its keeper or the kernel while it makes the
    // device's tree), and the clock would jump to the run's time-out before
    // the command ran.
    ::send(chan, "go", 2, MSG_NOSIGNAL);
}

// On the device clock a device that computes without rest keeps its time
// still, and the run's time-out would never come. It comes all the same once
// the device has used the time-out in CPU time since its clock last moved (a
// device that computes without end), or once the clock has stood still for
// ten times the time-out in the host's time (a device held by something no
// look can see). A loaded host that leaves the device little CPU slows it
// without ending it.
bool Run::device_clock_held(double timeout) {
    DeviceClock& clock = timeline_.clock();
    if (!clock.is_device() || !tasks_) {
        return false;
    }
    const uint64_t moves = clock.moves();
    if (moves != moves_seen_) {
        moves_seen_ = moves;
        cpu_at_move_ = tasks_->cpu_seconds();
    }
    const double cpu = tasks_->cpu_seconds() - cpu_at_move_;
    const double host = clock.held_for();
    if (cpu < timeout && host < 10 * timeout) {
        return false;
    }
    timeline_.add("clock_held", {{"cpu_seconds", std::round(cpu * 1000) / 1000},
                                 {"host_seconds", std::round(host * 1000) / 1000},
                                 {"held_by", clock.held_by()}});
    return true;
}

void Run::event_loop() {
    const double deadline = opt_.timeout > 0 ? opt_.timeout : -1;
    for (;;) {
        std::vector<struct pollfd> fds;
        fds.push_back({sfd_.get(), POLLIN, 0});
        fds.push_back({chan_closed_ ? -1 : chan_.get(), POLLIN, 0});
        fds.push_back({log_sock_.get(), POLLIN, 0});
        fds.push_back({pty_master_ && !pty_closed_ ? pty_master_.get() : -1, POLLIN, 0});
        for (int m = 1; m <= kModules; ++m) {
            fds.push_back({ipc_socks_[m].get(), POLLIN, 0});
        }
        fds.push_back({err_pipe_ && !err_closed_ ? err_pipe_.get() : -1, POLLIN, 0});
        fds.push_back({clock_wake_.get(), POLLIN, 0});
        int timeout_ms = cmd_pid_ > 0 ? 10 : 100;  // memory sampling while the command runs
        ::poll(fds.data(), fds.size(), timeout_ms);
        const double now = timeline_.now();
        if (fds.back().revents & POLLIN) {
            uint64_t n;
            if (::read(clock_wake_.get(), &n, sizeof n) < 0) {
                // Nothing to drain.
            }
        }

        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            while (::read(sfd_.get(), &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGCHLD) {
                    int status = 0;
                    if (::waitpid(keeper_pid_, &status, WNOHANG) == keeper_pid_) {
                        keeper_done_ = true;
                        keeper_status_ = status;
                    }
                } else if (!interrupted_) {
                    interrupted_ = true;
                    interrupt_signal_ = static_cast<int>(si.ssi_signo);
                    end_device_now("interrupted");
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            drain_syslog();
        }
        if (fds[3].revents & (POLLIN | POLLHUP)) {
            drain_stdout(false);
        }
        if (fds[4 + kModules].revents & (POLLIN | POLLHUP)) {
            drain_stderr(false);
        }
        for (int m = 1; m <= kModules; ++m) {
            if (fds[3 + m].revents & POLLIN) {
                accept_all_ipc();
                break;
            }
        }
        if (fds[1].revents & POLLIN) {
            DeviceClock::Busy busy(timeline_.clock());
            ssize_t n;
            while ((n = ::recv(chan_.get(), chan_buf_.data(), chan_buf_.size(), MSG_DONTWAIT)) >
                   0) {
                device_up();
                on_init_message(std::string(chan_buf_.data(), static_cast<size_t>(n)));
            }
            chan_closed_ = n == 0;  // init has gone; its keeper follows
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            chan_closed_ = true;
        }
        if (g_power_cut && end_kind_.empty()) {
            end_kind_ = "power_cut";
            end_at_ = now;
        }
        if (cmd_pid_ > 0) {
            sample_memory(cmd_pid_, peak_rss_kb_, peak_private_kb_, mem_samples_);
        }
        if (keeper_done_) {
            if (!init_up_ && !interrupted_) {
                sandbox_failed();  // the keeper ended before the device's init ran
            }
            break;
        }
        if (deadline > 0 && now >= deadline && end_kind_.empty()) {
            end_device_now("timeout");
        }
        if (deadline > 0 && end_kind_.empty() && device_clock_held(deadline)) {
            end_device_now("timeout");
        }
        // init ends the device within milliseconds; if it cannot, the sandbox goes.
        if (end_request_at_ >= 0 && timeline_.clock().host_now() - end_request_host_ > 2.0 &&
            init_pid_ > 0) {
            ::kill(init_pid_, SIGKILL);
        }
    }
    // What the device wrote in its last moments.
    drain_stdout(true);
    drain_stderr(true);
    drain_syslog();
    accept_all_ipc();
    ssize_t n;
    while ((n = ::recv(chan_.get(), chan_buf_.data(), chan_buf_.size(), MSG_DONTWAIT)) > 0) {
        on_init_message(std::string(chan_buf_.data(), static_cast<size_t>(n)));
    }
    if (end_kind_ == "power_cut") {
        for (const Event& e : timeline_.events()) {
            if (e.kind == "power_cut") {
                end_at_ = e.t;  // the moment the model cut the power
                break;
            }
        }
    }
    if (end_kind_.empty()) {
        // The sandbox ended without init reporting (killed from outside).
        end_kind_ = g_power_cut ? "power_cut" : "exit";
        end_at_ = timeline_.now();
        if (WIFEXITED(keeper_status_)) {
            end_status_ = WEXITSTATUS(keeper_status_);
        }
    }
}

void Run::cleanup() {
    if (keeper_pid_ > 0 && !keeper_done_) {
        if (init_pid_ > 0) {
            ::kill(init_pid_, SIGKILL);
        }
        ::kill(keeper_pid_, SIGKILL);
        ::waitpid(keeper_pid_, nullptr, 0);
        keeper_done_ = true;
    }
    // The clock before the model: its timers answer the model's held requests.
    timeline_.clock().stop();
    tracer_.join();
    denied_guard_.stop();
    if (model_) {
        // In the run folder's tmpfs the FUSE mount goes with it: one unmount
        // (each waits for a grace period of the kernel) for the whole run.
        model_->stop(run_tmpfs_);
    }
    if (opt_.interactive) {
        ::tcsetpgrp(0, ::getpgrp());
    }
    if (!run_dir_.empty()) {
        std::string fuse = run_dir_ + "/fuse";
        if (run_tmpfs_) {
            ::umount2(run_dir_.c_str(), MNT_DETACH);  // all of the run at once
        } else if (is_mount_point(fuse) && !unmount_fuse(fuse)) {
            std::fprintf(stderr, "devsim: could not unmount %s: fusermount3 -u %s\n", fuse.c_str(),
                         fuse.c_str());
        }
        if (model_) {
            model_->stop();
        }
        remove_tree(run_dir_);
        run_dir_.clear();
    }
}

int Run::execute() {
    check_host();
    // As root, the FUSE mount lives in a mount namespace of devsim's own, so it
    // goes with devsim whatever happens to it.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) {
        own_mounts_ = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    // Every signal that would end devsim and can be caught ends the device
    // and cleans up instead (the run folder, the FUSE mount, a kept device's lock).
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                  SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ}) {
        sigaddset(&mask, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        sigaddset(&mask, s);
    }
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);  // before the model's threads start
    ::signal(SIGPIPE, SIG_IGN);
    sfd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    prepare_dirs();
    build_rootfs();
    g_power_cut = 0;
    start_sandbox();
    g_init_pid_for_cut = init_pid_;
    if (model_) {
        // A power cut ends the device at once, from the model's thread.
        model_->set_power_cut_handler([] {
            g_power_cut = 1;
            if (g_init_pid_for_cut > 0) {
                kill_device_processes(g_init_pid_for_cut);
            }
        });
    }
    start_clock();
    event_loop();
    timeline_.clock().stop();
    tracer_.join();
    denied_guard_.stop();
    if (model_) {
        model_->stop(run_tmpfs_);  // see cleanup
    }
    if (interrupted_) {
        std::fprintf(stderr, "devsim: interrupted (signal %d), device ended\n", interrupt_signal_);
        return 128 + interrupt_signal_;
    }
    if (!reported()) {
        return 0;  // -q without --report: nobody reads what the device did
    }
    ojson r = report();
    if (!opt_.report_path.empty()) {
        std::string text = r.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (!hostutil::write_file(opt_.report_path, text)) {
            std::fprintf(stderr, "devsim: cannot write the report %s: %s\n",
                         opt_.report_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!opt_.quiet) {
        print_summary(r, stderr);
    }
    return 0;
}

int run_device(const RunOptions& options) {
    try {
        Run run(options);
        return run.execute();
    } catch (const SetupError& e) {
        std::fprintf(stderr, "devsim: %s\n", e.message.c_str());
        return 2;
    }
}

int dump_flash(const std::string& device_dir, const std::string& out_dir) {
    std::string state = device_dir + "/state";
    if (::access(state.c_str(), F_OK) != 0) {
        std::fprintf(stderr,
                     "devsim: %s is not a kept device (no state/): run it first with --device\n",
                     device_dir.c_str());
        return 2;
    }
    // A running device's image is being written: dump it only when no devsim
    // holds the device.
    upg::UniqueFd lock(::open((device_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "devsim: device %s is in use by another devsim: dump it afterwards\n",
                     device_dir.c_str());
        return 2;
    }
    Profile profile;
    std::string error, kept = device_dir + "/profile.ini";
    if (!load_profile(::access(kept.c_str(), R_OK) == 0 ? kept.c_str() : nullptr, profile, error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }
    Timeline timeline;
    DeviceModel model(profile, timeline);
    if (!model.open_state(state, error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }
    if (!make_dirs(out_dir)) {
        std::fprintf(stderr, "devsim: cannot create %s: %s\n", out_dir.c_str(),
                     std::strerror(errno));
        return 2;
    }
    std::printf("%-5s %-10s %-10s %-9s %-64s %s\n", "mtd", "start", "end", "size", "sha256",
                "file");
    for (int i = 0; i < 10; ++i) {
        PartitionStats s = model.stats(i);
        std::vector<uint8_t> bytes = model.partition_bytes(i);
        std::string file = out_dir + "/mtd" + std::to_string(i) + ".bin";
        if (!hostutil::write_file(file, std::string(bytes.begin(), bytes.end()))) {
            std::fprintf(stderr, "devsim: cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%-5d %-10s %-10s %-9zu %-64s %s\n", i, hostutil::hex32(s.region.start).c_str(),
                    hostutil::hex32(s.region.end).c_str(), bytes.size(),
                    sha256_hex(bytes.data(), bytes.size()).c_str(), file.c_str());
    }
    return 0;
}

}  // namespace devsim
