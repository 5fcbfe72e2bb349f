// system_ex against a real shell: exit codes, time-outs with SIGKILL and
// retries, the warning counter, and the signal settings around the command.
// Runs are counted through a file that each run of the command appends to.
// Every case runs in its own child process, side by side, with a clock of its
// own (see Clock); the real clock's seconds are checked in
// system_ex_timing_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/process_control.h"
#include "support/child.h"
#include "support/wait.h"

using testsupport::count_of;
using testsupport::line_count;

namespace {

// How a case's clock (system_ex's time seam) moves: time-outs happen when the
// test says so, not after seconds of waiting.
enum class Clock {
    frozen,    // never moves: no attempt times out
    started,   // jumps far ahead once the attempt's command has said it started
    released,  // never moves; its third reading lets the command end (see below)
};

// A command that says it started writes a byte to this descriptor.
constexpr int kStartedFd = 9;
constexpr long kFarAhead = 1000L * 1000L * 1000L;

struct CaseClock {
    long now = 0;
    int started_read = -1;  // read end of the started pipe, non-blocking
    bool jump_next = false;
    int readings = 0;
    std::string fifo;  // released: the command's `read` gets its line here
};
CaseClock g_clock;

// Reads for Clock::started: a start seen at one reading moves the clock at
// the next one, so that a start seen while the attempt's deadline is taken
// still ends that attempt.
long started_clock() {
    if (g_clock.jump_next) {
        g_clock.now += kFarAhead;
        g_clock.jump_next = false;
    }
    char byte;
    if (read(g_clock.started_read, &byte, 1) == 1) {
        g_clock.jump_next = true;
    }
    return g_clock.now;
}

long frozen_clock() {
    return 0;
}

// Clock::released: from the third reading on (the deadline and two polls),
// hands the waiting command its line. Opening the FIFO without blocking
// succeeds once the command's shell has opened it for reading.
long releasing_clock() {
    if (++g_clock.readings >= 3 && !g_clock.fifo.empty()) {
        const int fd = open(g_clock.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = write(fd, "go\n", 3);
            close(fd);
            g_clock.fifo.clear();
        }
    }
    return 0;
}

struct Case {
    const char* name;
    const char* command;  // runs after the line that counts the run
    Clock clock;
    int timeout;
    int retries;
    int result;
    int runs;
    std::vector<int> warnings;  // counters of the time-out warnings, in order
    bool reap_group = false;    // what the shell started (its pid in PATH) must be killed too
};

// Waits for the process whose pid the command wrote to pid_file to end: a
// killed one goes within milliseconds; one that outlived the kill would run
// on for its 30 s, so 10 s is a clear verdict. Kills a survivor.
bool started_process_ended(const std::string& pid_file) {
    FILE* f = fopen(pid_file.c_str(), "r");
    int pid = 0;
    const bool have = f != nullptr && fscanf(f, "%d", &pid) == 1 && pid > 0;
    if (f != nullptr) {
        fclose(f);
    }
    if (!have) {
        return false;
    }
    if (testsupport::wait_process_end(pid, std::chrono::seconds(10))) {
        return true;
    }
    kill(pid, SIGKILL);
    return false;
}

// Runs one case in the calling (child) process; returns system_ex's result
// & 0xff, or 200 when a process the command started outlived the time-out.
int run_case(const Case& c, const std::string& command, const std::string& path) {
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0 || dup2(started[1], kStartedFd) < 0 ||
        fcntl(started[0], F_SETFL, O_NONBLOCK) != 0) {
        return 201;
    }
    g_clock.started_read = started[0];
    g_clock.fifo = path;
    switch (c.clock) {
        case Clock::frozen:
            system_ex_set_clock(frozen_clock);
            break;
        case Clock::started:
            system_ex_set_clock(started_clock);
            break;
        case Clock::released:
            if (mkfifo(path.c_str(), 0600) != 0) {
                return 202;
            }
            system_ex_set_clock(releasing_clock);
            break;
    }
    const int result = system_ex(command.c_str(), c.timeout, c.retries) & 0xff;
    if (c.reap_group && !started_process_ended(path)) {
        return 200;
    }
    return result;
}

TEST(SystemEx, ExitCodesTimeOutsAndRetries) {
    using enum Clock;
    const std::vector<Case> cases = {
        {"exit 0", "exit 0", frozen, 1, 3, 0, 1, {}},
        {"exit 5 at once", "exit 5", frozen, 3, 3, 5, 1, {}},
        {"exit 255", "exit 255", frozen, 1, 3, 255, 1, {}},
        {"unknown command", "/nonexistent/command", frozen, 1, 3, 127, 1, {}},
        {"shell ended by a signal", "kill -TERM $$", frozen, 1, 3, -1, 1, {}},
        {"ends in time after several polls", "read x < PATH; exit 6", released, 2, 3, 6, 1, {}},
        // The clock is far past any deadline from its first reading on.
        {"timeout 0 has no limit", "echo >&9; sleep 0.2; exit 4", started, 0, 3, 4, 1, {}},
        {"negative timeout has no limit", "echo >&9; sleep 0.2; exit 4", started, -1, 3, 4, 1, {}},
        {"times out, retries 2", "echo >&9; sleep 5", started, 1, 2, -1, 3, {-1, 0, 1}},
        {"times out, retries 0", "echo >&9; sleep 5", started, 1, 0, -1, 1, {-1}},
        {"times out, retries -2 counts as 0", "echo >&9; sleep 5", started, 1, -2, -1, 1, {-1}},
        {"time-out kills what the shell started",
         "sleep 30 & echo $! > PATH; echo >&9; wait",
         started,
         1,
         0,
         -1,
         1,
         {-1},
         true},
    };

    std::vector<testsupport::Child> children;
    std::vector<std::string> commands;
    std::vector<std::string> runs_paths;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string runs = "/tmp/system_ex_runs." + std::to_string(i);
        // The case's own FIFO or pid file.
        const std::string path = "/tmp/system_ex_path." + std::to_string(i);
        unlink(runs.c_str());
        unlink(path.c_str());
        std::string command = "echo run >> " + runs + "; " + cases[i].command;
        if (const size_t at = command.find("PATH"); at != std::string::npos) {
            command.replace(at, 4, path);
        }
        const Case& c = cases[i];
        children.push_back(
            testsupport::start_child([&c, command, path] { return run_case(c, command, path); }));
        commands.push_back(command);
        runs_paths.push_back(runs);
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        testsupport::Child& child = finish_child(children[i]);
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WIFEXITED(child.status));
        EXPECT_EQ(WEXITSTATUS(child.status), c.result & 0xff);
        EXPECT_EQ(line_count(runs_paths[i]), c.runs);

        std::string expected;
        for (int counter : c.warnings) {
            expected += ",l4: system_ex:" + commands[i] + " retry " + std::to_string(counter) +
                        " times... \n";
        }
        std::string warnings;  // the warning lines without their pid/tid prefix
        for (size_t at = child.out.find(",l4: "); at != std::string::npos;
             at = child.out.find(",l4: ", at + 1)) {
            warnings += child.out.substr(at, child.out.find('\n', at) + 1 - at);
        }
        EXPECT_EQ(warnings, expected);
        EXPECT_EQ(count_of(child.out, "\n"), static_cast<int>(c.warnings.size())) << child.out;
    }
}

TEST(SystemEx, NullCommandFailsAndLeavesSignalsAlone) {
    auto child = testsupport::run_child([] {
        struct sigaction before {};
        sigaction(SIGINT, nullptr, &before);
        sigset_t mask_before;
        sigprocmask(SIG_SETMASK, nullptr, &mask_before);
        if (system_ex(nullptr, 1, 3) != -1) {
            return 1;
        }
        struct sigaction after {};
        sigaction(SIGINT, nullptr, &after);
        sigset_t mask_after;
        sigprocmask(SIG_SETMASK, nullptr, &mask_after);
        return after.sa_handler == before.sa_handler &&
                       sigismember(&mask_after, SIGCHLD) == sigismember(&mask_before, SIGCHLD)
                   ? 0
                   : 2;
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.out, "");
}

volatile sig_atomic_t g_got_int = 0;
void on_int(int) {
    g_got_int = 1;
}

// While the command runs the caller ignores SIGINT and SIGQUIT; afterwards its
// own handler and mask are back; the command itself runs with the caller's
// settings (default SIGINT, SIGCHLD not blocked).
TEST(SystemEx, CallerIgnoresInterruptsWhileCommandRunsAndGetsItsSettingsBack) {
    auto child = testsupport::run_child([] {
        signal(SIGINT, on_int);
        if (system_ex("kill -INT $PPID; kill -QUIT $PPID; exit 0", 2, 0) != 0) {
            return 1;  // SIGQUIT with its default action would have ended us
        }
        if (g_got_int != 0) {
            return 2;
        }
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGCHLD)) {
            return 3;
        }
        raise(SIGINT);
        if (g_got_int != 1) {
            return 4;
        }
        signal(SIGINT, SIG_DFL);
        // The shell gets the caller's default SIGINT back (an inherited
        // ignore would survive the exec and the kill).
        if (system_ex("kill -INT $$; exit 0", 2, 0) != -1) {
            return 5;
        }
        // The shell's own mask: SIGCHLD (17 on the host running the shell)
        // must not be left blocked.
        if (system_ex("m=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); exit $(( (0x$m >> "
                      "16) & 1 ))",
                      2, 0) != 0) {
            return 6;
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

TEST(SystemReturnCheck, FoldsEveryFailureIntoMinusOne) {
    const struct {
        int status;
        int result;
    } table[] = {
        {0, 0},
        {1 << 8, -1},
        {255 << 8, -1},
        {-1, -1},
        {SIGKILL, -1},
        {SIGTERM, -1},
        {0x7f, -1},
        {0x80, 0},  // core flag alone: no signal, code 0
        {(3 << 8) | 0x7f, -1},
    };
    for (const auto& row : table) {
        EXPECT_EQ(system_return_check(row.status), row.result) << std::hex << row.status;
    }
    // And statuses straight from system(3).
    EXPECT_EQ(system_return_check(system("exit 0")), 0);
    EXPECT_EQ(system_return_check(system("exit 3")), -1);
    EXPECT_EQ(system_return_check(system("kill -KILL $$")), -1);
}

}  // namespace
