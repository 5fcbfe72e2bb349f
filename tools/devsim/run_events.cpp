// What init and the device's scripts tell a run: the command's start and
// end, reboots, killapps, the semaphores held and given back, the IPC
// namespace at the end; and the end of the device asked of init.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "tools/devsim/clock/device_tasks.h"
#include "tools/devsim/processes.h"
#include "tools/devsim/run.h"

namespace devsim {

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
        end_kind_ = power_cut_ ? "power_cut" : kind;
        end_at_ = timeline_.now();
    }
    if (model_) {
        model_->answer_held_requests();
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
    const int fifo = ::open(RunLayout{run_dir_}.at(run_place::kInitctl).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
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
        on_init_exit(m);
    } else if (ev == "reboot") {
        on_init_reboot(m);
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

// The command has ended (init took its status).
void Run::on_init_exit(const nlohmann::json& m) {
    if (end_kind_.empty() && !power_cut_) {
        end_kind_ = "exit";
        end_at_ = init_stamp(m).t;  // when init took the command's end
    }
    int status = m.value("status", 0);
    if (power_cut_) {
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
}

void Run::on_init_reboot(const nlohmann::json& m) {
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
}

}  // namespace devsim
