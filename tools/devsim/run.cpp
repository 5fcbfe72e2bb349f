// One run of the simulated device, from its set-up to its report (run.h
// names the rooms of a run).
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

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/devsim/core/run_folders.h"
#include "tools/devsim/processes.h"
#include "tools/devsim/report.h"
#include "tools/devsim/run.h"
#include "tools/devsim/support/folders.h"
#include "tools/hostutil/file.h"

namespace devsim {

// The clock before the model: its timers answer the model's held requests.
void Run::stop_services() {
    timeline_.clock().stop();
    tracer_.join();
    denied_guard_.stop();
    if (model_) {
        // In the run folder's tmpfs the FUSE mount goes with it: one unmount
        // (each waits for a grace period of the kernel) for the whole run.
        model_->stop(run_tmpfs_);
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
    stop_services();
    if (opt_.interactive) {
        ::tcsetpgrp(0, ::getpgrp());
    }
    if (!run_dir_.empty()) {
        const std::string fuse = run_.at(run_place::kFuse);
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
    start_sandbox();
    if (model_) {
        // A power cut ends the device at once, from the model's thread.
        model_->set_power_cut_handler([this, init = init_pid_] {
            power_cut_ = true;
            if (init > 0) {
                kill_device_processes(init);
            }
        });
    }
    start_clock();
    event_loop();
    stop_services();
    if (interrupted_) {
        std::fprintf(stderr, "devsim: interrupted (signal %d), device ended\n", interrupt_signal_);
        return 128 + interrupt_signal_;
    }
    if (model_ && !opt_.journal_path.empty()) {
        std::string error;
        if (!write_journal(opt_.journal_path, model_->take_journal(), error)) {
            std::fprintf(stderr, "devsim: %s\n", error.c_str());
            return 1;
        }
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

}  // namespace devsim
