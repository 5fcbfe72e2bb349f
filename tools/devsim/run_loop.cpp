// The run's event loop (core/event_loop.h): devsim's signals, the device's
// output and init's words as sources of one table, and after each pass the
// end of the run judged (a power cut, the keeper's end, the time-out); and
// the device clock's set-up once init stands.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/devsim/clock/quiet_probes.h"
#include "tools/devsim/run.h"
#include "tools/hostutil/file.h"

namespace devsim {
namespace {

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
    add_clock_probes();
    // The clock stays still until init tells that the command started (see
    // on_init_message). Until then the device may look at rest when it is
    // not: init waits on the channel for this word with no deadline (and,
    // before it, may wait on its keeper or the kernel while it makes the
    // device's tree), and the clock would jump to the run's time-out before
    // the command ran.
    ::send(chan_.get(), "go", 2, MSG_NOSIGNAL);
}

// What the device clock looks at before it moves: the device's threads, and
// what the device has sent devsim that devsim has not taken yet.
void Run::add_clock_probes() {
    DeviceClock& clock = timeline_.clock();
    const int chan = chan_.get();
    tasks_ = std::make_unique<DeviceTasks>(init_pid_);
    clock.add_quiet_probe([this](std::string& why) { return tasks_->quiet(why); });
    // What init tells (the command's exit above all) is taken at the device
    // time it happened: no time passes while a word of init waits here (the
    // event loop holds the clock while it takes one).
    clock.add_quiet_probe([chan](std::string& why) {
        if (!any_unread({chan}, false)) {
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
        if (!any_unread(outputs, true)) {
            return true;
        }
        why = "output of the device not read yet";
        return false;
    });
}

// The run's time-out on a held device clock (clock/held_clock.h).
bool Run::device_clock_held() {
    DeviceClock& clock = timeline_.clock();
    if (!clock.is_device() || !tasks_) {
        return false;
    }
    HeldClock::Held why;
    if (!held_clock_.held({clock.moves(), tasks_->cpu_seconds(), clock.held_for()}, why)) {
        return false;
    }
    timeline_.add("clock_held", {{"cpu_seconds", std::round(why.cpu_seconds * 1000) / 1000},
                                 {"host_seconds", std::round(why.host_seconds * 1000) / 1000},
                                 {"held_by", clock.held_by()}});
    return true;
}

// The sources in the order their handlers run in a pass: the clock's wake-up,
// devsim's signals, then what the device wrote, and init's words last (a
// command's end comes after the output it wrote before it).
void Run::add_sources(EventLoop& loop) {
    loop.add(clock_wake_.get(), POLLIN, POLLIN, [this](short) {
        uint64_t n;
        if (::read(clock_wake_.get(), &n, sizeof n) < 0) {
            // Nothing to drain.
        }
    });
    loop.add(sfd_.get(), POLLIN, POLLIN, [this](short) { on_signals(); });
    loop.add(log_sock_.get(), POLLIN, POLLIN, [this](short) { drain_syslog(); });
    loop.add([this] { return pty_master_ && !pty_closed_ ? pty_master_.get() : -1; }, POLLIN,
             POLLIN | POLLHUP, [this](short) { drain_stdout(false); });
    loop.add([this] { return err_pipe_ && !err_closed_ ? err_pipe_.get() : -1; }, POLLIN,
             POLLIN | POLLHUP, [this](short) { drain_stderr(false); });
    for (int m = 1; m <= kModules; ++m) {
        loop.add(ipc_socks_[m].get(), POLLIN, POLLIN, [this](short) { accept_all_ipc(); });
    }
    loop.add([this] { return chan_closed_ ? -1 : chan_.get(); }, POLLIN, POLLIN | POLLHUP | POLLERR,
             [this](short revents) { on_channel(revents); });
}

void Run::on_signals() {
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

void Run::on_channel(short revents) {
    if ((revents & POLLIN) == 0) {
        chan_closed_ = true;  // POLLHUP or POLLERR alone
        return;
    }
    DeviceClock::Busy busy(timeline_.clock());
    ssize_t n;
    while ((n = ::recv(chan_.get(), chan_buf_.data(), chan_buf_.size(), MSG_DONTWAIT)) > 0) {
        device_up();
        on_init_message(std::string(chan_buf_.data(), static_cast<size_t>(n)));
    }
    chan_closed_ = n == 0;  // init has gone; its keeper follows
}

// What a pass may end: false once the keeper has gone (the loop ends).
bool Run::after_pass() {
    const double now = timeline_.now();
    if (power_cut_ && end_kind_.empty()) {
        end_kind_ = "power_cut";
        end_at_ = now;
    }
    if (cmd_pid_ > 0) {
        sample_memory(cmd_pid_, peak_rss_kb_, peak_private_kb_, mem_samples_);
    }
    if (keeper_done_) {
        if (!init_up_ && !interrupted_) {
            sandbox_failed(keeper_status_);  // the keeper ended before the device's init ran
        }
        return false;
    }
    const double deadline = opt_.timeout;
    if (deadline > 0 && end_kind_.empty() && (now >= deadline || device_clock_held())) {
        end_device_now("timeout");
    }
    // init ends the device within milliseconds; if it cannot, the sandbox goes.
    if (end_request_at_ >= 0 && timeline_.clock().host_now() - end_request_host_ > 2.0 &&
        init_pid_ > 0) {
        ::kill(init_pid_, SIGKILL);
    }
    return true;
}

void Run::event_loop() {
    EventLoop loop;
    add_sources(loop);
    do {
        loop.pass(cmd_pid_ > 0 ? 10 : 100);  // memory sampling while the command runs
    } while (after_pass());
    final_drain();
}

// What the device wrote in its last moments, and the end as it stands.
void Run::final_drain() {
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
        end_kind_ = power_cut_ ? "power_cut" : "exit";
        end_at_ = timeline_.now();
        if (WIFEXITED(keeper_status_)) {
            end_status_ = WEXITSTATUS(keeper_status_);
        }
    }
}

}  // namespace devsim
