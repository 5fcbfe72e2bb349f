#include "tools/devsim/clock/device_tasks.h"

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "tools/devsim/support/words.h"
#include "tools/hostutil/file.h"

namespace devsim {

void read_children(pid_t pid, std::vector<pid_t>& out) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task_dir.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string text;
        if (hostutil::read_file(task_dir + "/" + e->d_name + "/children", text)) {
            for (const std::string& w : split_words(text)) {
                pid_t c = static_cast<pid_t>(std::atoi(w.c_str()));
                if (c > 0) {
                    out.push_back(c);
                    read_children(c, out);
                }
            }
        }
    }
    ::closedir(dir);
}

namespace {

// One thread's state letter, its context switches and its name from its
// status file, and whether a tracer holds it; false when it has gone.
bool thread_state(const std::string& status_path, char& state, long& switches, bool& traced,
                  std::string& name) {
    std::string text;
    if (!hostutil::read_file(status_path, text)) {
        return false;
    }
    const size_t nm = text.find("Name:\t");
    name = nm == std::string::npos ? "" : text.substr(nm + 6, text.find('\n', nm) - nm - 6);
    const size_t s = text.find("State:\t");
    const size_t v = text.find("voluntary_ctxt_switches:\t");
    const size_t n = text.find("nonvoluntary_ctxt_switches:\t");
    if (s == std::string::npos || v == std::string::npos || n == std::string::npos) {
        return false;
    }
    state = text[s + 7];
    const size_t tp = text.find("TracerPid:\t");
    traced = tp != std::string::npos && std::atol(text.c_str() + tp + 11) != 0;
    switches = std::atol(text.c_str() + v + 25) + std::atol(text.c_str() + n + 28);
    return true;
}

}  // namespace

bool DeviceTasks::quiet(std::string& why) {
    std::vector<pid_t> pids = {init_};
    read_children(init_, pids);
    std::map<pid_t, long> now;
    std::map<pid_t, int64_t> cpu_now;
    bool waiting = true;
    for (const pid_t p : pids) {
        const std::string task_dir = "/proc/" + std::to_string(p) + "/task";
        DIR* dir = ::opendir(task_dir.c_str());
        if (!dir) {
            continue;  // gone
        }
        while (struct dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            char state = 0;
            long switches = 0;
            bool traced = false;
            std::string name;
            if (!thread_state(task_dir + "/" + e->d_name + "/status", state, switches, traced,
                              name)) {
                continue;
            }
            // S: asleep in the kernel; T: stopped by a signal, Z, X: gone. R
            // runs, D waits for the host (a disk), t is stopped for the tracer.
            // A traced process that has ended waits for the tracer to take its
            // end before its parent (perhaps asleep in waitpid) hears of it.
            if ((state != 'S' && state != 'T' && state != 'Z' && state != 'X' && state != 'I') ||
                (state == 'Z' && traced)) {
                if (waiting) {
                    why = "thread " + std::string(e->d_name) + " (" + name + ") in state " +
                          std::string(1, state) + (traced ? ", traced" : "");
                }
                waiting = false;
            }
            const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            now[tid] = switches;
            // schedstat: nanoseconds on a CPU, nanoseconds waiting for one, runs.
            std::string sched;
            if (hostutil::read_file(task_dir + "/" + e->d_name + "/schedstat", sched)) {
                const int64_t ns = std::strtoll(sched.c_str(), nullptr, 10);
                const auto before = cpu_last_.find(tid);
                const int64_t since = ns - (before == cpu_last_.end() ? 0 : before->second);
                if (since > 0) {
                    cpu_ns_ += since;
                }
                cpu_now[tid] = ns;
            }
        }
        ::closedir(dir);
    }
    const bool unchanged = now == last_;
    if (waiting && !unchanged) {
        why = "the device's threads ran since the look before";
    }
    last_ = std::move(now);
    cpu_last_ = std::move(cpu_now);
    return waiting && unchanged;
}

}  // namespace devsim
