// system_ex against a real shell: exit codes, time-outs with SIGKILL and
// retries, the warning counter, and the signal settings around the command.
// Runs are counted through a file that each run of the command appends to.
// Every case runs in its own child process; the slow ones run side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/process_control.h"
#include "support/child.h"

using testsupport::count_of;
using testsupport::line_count;

namespace {

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Case {
    const char* name;
    const char* command;  // runs after the line that counts the run
    int timeout;
    int retries;
    int result;
    int runs;
    std::vector<int> warnings;            // counters of the time-out warnings, in order
    const char* never_written = nullptr;  // a file only a surviving grandchild would write
};

TEST(SystemEx, ExitCodesTimeOutsAndRetries) {
    const std::vector<Case> cases = {
        {"exit 0", "exit 0", 1, 3, 0, 1, {}},
        {"exit 5 at once", "exit 5", 3, 3, 5, 1, {}},
        {"exit 255", "exit 255", 1, 3, 255, 1, {}},
        {"unknown command", "/nonexistent/command", 1, 3, 127, 1, {}},
        {"shell ended by a signal", "kill -TERM $$", 1, 3, -1, 1, {}},
        {"ends in time after several polls", "sleep 1.4; exit 6", 2, 3, 6, 1, {}},
        {"timeout 0 has no limit", "sleep 1.3; exit 4", 0, 3, 4, 1, {}},
        {"negative timeout has no limit", "sleep 1.3; exit 4", -1, 3, 4, 1, {}},
        {"times out, retries 2", "sleep 5", 1, 2, -1, 3, {-1, 0, 1}},
        {"times out, retries 0", "sleep 5", 1, 0, -1, 1, {-1}},
        {"times out, retries -2 counts as 0", "sleep 5", 1, -2, -1, 1, {-1}},
        {"time-out kills what the shell started",
         "(sleep 1.5; echo late > /tmp/late) & wait",
         1,
         0,
         -1,
         1,
         {-1},
         "/tmp/late"},
    };

    struct Running {
        testsupport::Child child;
        std::string runs_path;
        std::string command;
        double started;
    };
    std::vector<Running> running;
    for (size_t i = 0; i < cases.size(); ++i) {
        Running r;
        r.runs_path = "/tmp/system_ex_runs." + std::to_string(i);
        unlink(r.runs_path.c_str());
        r.command = "echo run >> " + r.runs_path + "; " + cases[i].command;
        r.started = now_s();
        const Case& c = cases[i];
        const std::string command = r.command;
        r.child = testsupport::start_child(
            [&c, command] { return system_ex(command.c_str(), c.timeout, c.retries) & 0xff; });
        running.push_back(r);
    }

    // Reap in the order they end, noting when each ended.
    std::vector<double> ended(cases.size(), 0);
    for (size_t done = 0; done < cases.size(); ++done) {
        int status = 0;
        const pid_t pid = wait(&status);
        ASSERT_GT(pid, 0);
        for (size_t i = 0; i < cases.size(); ++i) {
            if (running[i].child.pid == pid) {
                ended[i] = now_s();
                running[i].child.status = status;
                running[i].child.pid = -1;  // reaped
            }
        }
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Running& r = running[i];
        finish_child(r.child);
        const double took = ended[i] - r.started;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WIFEXITED(r.child.status));
        EXPECT_EQ(WEXITSTATUS(r.child.status), c.result & 0xff);
        EXPECT_EQ(line_count(r.runs_path), c.runs);

        std::string expected;
        for (int counter : c.warnings) {
            expected += ",l4: system_ex:" + r.command + " retry " + std::to_string(counter) +
                        " times... \n";
        }
        std::string warnings;  // the warning lines without their pid/tid prefix
        for (size_t at = r.child.out.find(",l4: "); at != std::string::npos;
             at = r.child.out.find(",l4: ", at + 1)) {
            warnings += r.child.out.substr(at, r.child.out.find('\n', at) + 1 - at);
        }
        EXPECT_EQ(warnings, expected);
        EXPECT_EQ(count_of(r.child.out, "\n"), static_cast<int>(c.warnings.size())) << r.child.out;

        if (c.never_written != nullptr) {
            // All cases took at least three seconds: a survivor would have written.
            EXPECT_NE(access(c.never_written, F_OK), 0);
        }
        if (!c.warnings.empty()) {
            // Each run is killed about timeout seconds in, well before the
            // command's own five seconds.
            EXPECT_GE(took, c.runs * c.timeout - 0.1);
            EXPECT_LT(took, c.runs * c.timeout + 1.9);
        }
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
