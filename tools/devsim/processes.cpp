#include "tools/devsim/processes.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "tools/devsim/clock/device_tasks.h"
#include "tools/devsim/support/words.h"
#include "tools/hostutil/file.h"

namespace devsim {

namespace {

using ojson = nlohmann::ordered_json;

// The kernel's flag of a task that was forked and has not called exec.
constexpr unsigned long kForkNoExec = 0x40;
// How long a snapshot waits for forked children to exec.
constexpr double kSettleSeconds = 0.5;

double mono_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// True when the process was forked and has not run a program of its own; a
// process that has gone reads false.
bool forked_only(pid_t pid) {
    std::string stat;
    if (!hostutil::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
        return false;
    }
    // Fields after the name (which may hold anything, so from its last ')'):
    // state ppid pgrp session tty_nr tpgid flags ...
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::vector<std::string> fields = split_words(stat.substr(close + 1));
    if (fields.size() < 7) {
        return false;
    }
    return (std::strtoul(fields[6].c_str(), nullptr, 10) & kForkNoExec) != 0;
}

// True while a process is inside its exec: it has left its parent's program
// but its new command line is not set up yet (it reads empty). A zombie's
// reads empty too, and is not waited for.
bool mid_exec(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat, cmdline;
    if (!hostutil::read_file(base + "/stat", stat)) {
        return false;
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') {
        return false;
    }
    return hostutil::read_file(base + "/cmdline", cmdline) && cmdline.empty();
}

}  // namespace

void kill_device_processes(pid_t init_pid) {
    // Two rounds: a fork in flight during the first round leaves a child
    // that the second one finds.
    for (int round = 0; round < 2; ++round) {
        std::vector<pid_t> pids;
        read_children(init_pid, pids);
        for (const pid_t p : pids) {
            ::kill(p, SIGKILL);
        }
        ::kill(init_pid, SIGKILL);
    }
}

ojson describe_process(pid_t host_pid) {
    std::string base = "/proc/" + std::to_string(host_pid);
    std::string status, cmdline;
    hostutil::read_file(base + "/status", status);
    hostutil::read_file(base + "/cmdline", cmdline);
    ojson p;
    std::string name;
    int ns_pid = 0;
    size_t pos = 0;
    while (pos < status.size()) {
        size_t nl = status.find('\n', pos);
        std::string line =
            status.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.rfind("Name:", 0) == 0) {
            name = split_words(line.substr(5)).empty() ? "" : split_words(line.substr(5))[0];
        } else if (line.rfind("NSpid:", 0) == 0) {
            auto words = split_words(line.substr(6));
            if (!words.empty()) {
                ns_pid = std::atoi(words.back().c_str());
            }
        }
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    std::vector<std::string> args;
    std::string cur;
    for (char c : cmdline) {
        if (c == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The name the process was started under: busybox's shell starts its
    // applets through /proc/self/exe, which leaves "exe" as the kernel's name.
    if (!args.empty() && !args[0].empty()) {
        name = args[0].substr(args[0].rfind('/') + 1);
    }
    p["pid"] = ns_pid;
    p["name"] = name;
    p["cmdline"] = args;
    return p;
}

ojson settled_processes(pid_t init_pid) {
    const double until = mono_now() + kSettleSeconds;
    std::vector<pid_t> kids;
    for (;;) {
        kids.clear();
        read_children(init_pid, kids);
        bool unsettled = false;
        for (pid_t k : kids) {
            unsettled |= forked_only(k) || mid_exec(k);
        }
        if (!unsettled || mono_now() >= until) {
            break;
        }
        timespec pause{0, 2000000};  // 2 ms: an exec is a matter of microseconds to milliseconds
        ::nanosleep(&pause, nullptr);
    }
    ojson out = ojson::array();
    for (pid_t k : kids) {
        ojson p = describe_process(k);
        if (forked_only(k)) {
            p["forked"] = true;
        }
        out.push_back(p);
    }
    return out;
}

}  // namespace devsim
