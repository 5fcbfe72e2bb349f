// Stopping the applications, the reboot request, the misc device's failure
// paths, the LED thread and the signal handler, each in a child process of an
// isolated test: /tmp and /dev are the test's own (there is no /dev/misc0).
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "control/process_control.h"
#include "support/child.h"

using testsupport::count_of;
using testsupport::line_count;
using testsupport::run_child;
using testsupport::write_script;

namespace {

// Result of fn in a child, with what it logged.
testsupport::Child call_in_child(int (*fn)(uint32_t), uint32_t value) {
    return run_child([fn, value] { return fn(value) & 0xff; });
}

TEST(Killapps, SkippedForStatesTwoAndMinusThreeAndFailsWithoutTheScript) {
    ASSERT_NE(access("/app/scripts/killapps.sh", F_OK), 0) << "this host has the device's script";
    for (int state : {2, -3}) {
        auto c = run_child([state] { return upgrader_killapps(state) & 0xff; });
        EXPECT_EQ(WEXITSTATUS(c.status), 0) << state;
        EXPECT_EQ(c.out, "") << state;
    }
    for (int state : {0, 1, -1, -2, 3}) {
        auto c = run_child([state] { return upgrader_killapps(state) & 0xff; });
        EXPECT_EQ(WEXITSTATUS(c.status), 0xff) << state;
        EXPECT_EQ(count_of(c.out, ",l3: killapps failed!\n \n"), 1) << state << c.out;
    }
}

TEST(DoReboot, RunsTheCopyInTmpOrTheRebootOfThePath) {
    const std::string runs = "/tmp/reboot.runs";
    ASSERT_EQ(mkdir("/tmp/fakebin", 0755) == 0 || errno == EEXIST, true);
    ASSERT_TRUE(write_script("/tmp/reboot", "echo tmp >> " + runs + "; exit 0"));
    ASSERT_TRUE(write_script("/tmp/fakebin/reboot", "echo path \"$0\" >> " + runs + "; exit 3"));
    // PATH names only the fake directory, so the host's own reboot can never
    // be found.
    auto reboot_with = [](int fallback) {
        return run_child([fallback] {
            setenv("PATH", "/tmp/fakebin", 1);
            return do_reboot(fallback) & 0xff;
        });
    };

    unlink(runs.c_str());
    auto c = reboot_with(0);
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(line_count(runs), 1);
    EXPECT_EQ(system(("grep -qx tmp " + runs).c_str()), 0);

    for (int fallback : {-1, 1}) {
        unlink(runs.c_str());
        c = reboot_with(fallback);
        EXPECT_EQ(WEXITSTATUS(c.status), 3) << fallback;
        EXPECT_EQ(line_count(runs), 1) << fallback;
        EXPECT_EQ(system(("grep -qx 'path /tmp/fakebin/reboot' " + runs).c_str()), 0) << fallback;
    }

    // Without the copy in /tmp the shell's "not found" comes back.
    unlink("/tmp/reboot");
    c = reboot_with(0);
    EXPECT_EQ(WEXITSTATUS(c.status), 127);
}

TEST(MiscDevice, OpenFailuresAreLoggedAndReturnMinusOne) {
    ASSERT_NE(access("/dev/misc0", F_OK), 0) << "the test's /dev must not have the misc device";
    auto c = call_in_child(CloseWatchDog, 0);
    EXPECT_EQ(WEXITSTATUS(c.status), 0xff);
    EXPECT_EQ(count_of(c.out, "\n \n"), 1) << c.out;
    EXPECT_EQ(count_of(c.out, ",l3: /dev/misc0 open failed\n \n"), 1) << c.out;

    c = call_in_child(upgrader_set_watchdog, 1);
    EXPECT_EQ(WEXITSTATUS(c.status), 0xff);
    const auto entry = c.out.find(",l3: upgrader_set_watchdog \n");
    const auto failed = c.out.find(",l3: open misc ioctl device failed. \n");
    EXPECT_NE(entry, std::string::npos) << c.out;
    EXPECT_NE(failed, std::string::npos) << c.out;
    EXPECT_LT(entry, failed);
    EXPECT_EQ(count_of(c.out, " \n"), 2);

    c = call_in_child(set_led, 3);
    EXPECT_EQ(WEXITSTATUS(c.status), 0xff);
    EXPECT_EQ(count_of(c.out, " \n"), 1);
    EXPECT_EQ(count_of(c.out, ",l3: open misc ioctl device failed. \n"), 1) << c.out;
}

// A device that opens but knows neither request: /dev/null stands in for the
// misc device, so the request-failure lines can be seen.
TEST(MiscDevice, RequestFailuresAreLoggedAndReturnMinusOne) {
    if (symlink("/dev/null", "/dev/misc0") != 0) {
        GTEST_SKIP() << "cannot place a stand-in at /dev/misc0: " << strerror(errno);
    }
    auto c = call_in_child(CloseWatchDog, 1);
    EXPECT_EQ(WEXITSTATUS(c.status), 0xff);
    EXPECT_EQ(count_of(c.out, ",l3: /dev/misc0 ctrl failed!\n \n"), 1) << c.out;

    c = call_in_child(upgrader_set_watchdog, 0);
    EXPECT_EQ(WEXITSTATUS(c.status), 0xff);
    EXPECT_EQ(count_of(c.out, ",l3: IOCTL MISC_IOCS_WATCHDOG failed. \n"), 1) << c.out;
    EXPECT_EQ(count_of(c.out, "upgrader_set_watchdog,ok"), 0);

    c = call_in_child(set_led, 1);
    EXPECT_EQ(WEXITSTATUS(c.status), 0xff);
    EXPECT_EQ(count_of(c.out, ",l3: IOCTL MISC_IOCS_LED failed. \n"), 1) << c.out;
    unlink("/dev/misc0");
}

// The LED thread stepped period by period through its pause seam: the thread
// waits in the pause until the test lets it go on, so the test sees exactly
// what it did in each period. Without the misc device every LED call logs its
// open failure, so the log between two pauses shows the period's calls.
struct LedStepper {
    std::mutex mutex;
    std::condition_variable changed;
    int pauses = 0;   // pauses the thread has reached
    int allowed = 0;  // pauses the test has let go
    long period_ms = 0;
};
// Outlives the child's body: the LED thread is still waiting in it when the
// child ends.
LedStepper g_led_stepper;
LedStepper* const g_stepper = &g_led_stepper;

void stepped_pause(long period_ms) {
    std::unique_lock<std::mutex> lock(g_stepper->mutex);
    g_stepper->period_ms = period_ms;
    const int mine = ++g_stepper->pauses;
    g_stepper->changed.notify_all();
    g_stepper->changed.wait(lock, [mine] { return g_stepper->allowed >= mine; });
}

TEST(LedThread, CallsFollowTheStateEveryPeriod) {
    ASSERT_NE(access("/dev/misc0", F_OK), 0);
    // The state set for the period after each pause (-1: unchanged).
    const int next_state[] = {-1, 7, -1, 1, -1};
    auto c = run_child([&next_state] {
        LedStepper& stepper = g_led_stepper;
        led_state_thread_set_pause(stepped_pause);
        set_led_state(0);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, led_state_thread, nullptr) != 0) {
            return 1;
        }
        for (int n = 1; n <= 6; ++n) {
            std::unique_lock<std::mutex> lock(stepper.mutex);
            stepper.changed.wait(lock, [&stepper, n] { return stepper.pauses >= n; });
            printf("-- pause %d after %ld ms --\n", n, stepper.period_ms);
            if (n <= 5 && next_state[n - 1] >= 0) {
                set_led_state(next_state[n - 1]);
            }
            if (n < 6) {  // the last pause is never let go
                stepper.allowed = n;
                stepper.changed.notify_all();
            }
        }
        printf("pid %d\n", getpid());
        fflush(stdout);
        return 0;  // the thread is never joined; the process ends it
    });
    ASSERT_TRUE(WIFEXITED(c.status));
    ASSERT_EQ(WEXITSTATUS(c.status), 0) << c.out;

    // LED calls per period: upgrading (state 0) twice, frozen (7) twice,
    // failed (1) twice; each period ends with the device's 400 ms.
    const std::string line = ",l3: open misc ioctl device failed. \n";
    const int calls[] = {1, 1, 0, 0, 1, 1};
    size_t from = 0;
    for (int n = 1; n <= 6; ++n) {
        const std::string mark = "-- pause " + std::to_string(n) + " after 400 ms --\n";
        const size_t at = c.out.find(mark, from);
        ASSERT_NE(at, std::string::npos) << mark << c.out;
        EXPECT_EQ(count_of(c.out.substr(from, at - from), line), calls[n - 1]) << n << c.out;
        EXPECT_EQ(count_of(c.out.substr(from, at - from), "\n"), calls[n - 1]) << n << c.out;
        from = at + mark.size();
    }

    // The lines are the LED thread's, not the main thread's.
    int pid = 0;
    int tid = 0;
    ASSERT_EQ(sscanf(c.out.substr(c.out.rfind("pid ")).c_str(), "pid %d", &pid), 1);
    ASSERT_EQ(sscanf(c.out.c_str(), " pid%*d,tid%d,", &tid), 1) << c.out;
    EXPECT_NE(tid, pid);
}

struct SignalCase {
    int signal;
    const char* name;  // as in the log line; null for the numeric form
    bool crash;        // ends by the signal itself, not with status 0
};

TEST(SignalHandler, LogsTheSignalWithTheThreadIdThenStopsOrCrashes) {
    const SignalCase cases[] = {
        {SIGHUP, nullptr, false},  {SIGINT, "SIGINT", false},  {SIGQUIT, "SIGQUIT", false},
        {SIGTERM, nullptr, false}, {SIGILL, "SIGILL", true},   {SIGABRT, "SIGABRT", true},
        {SIGBUS, "SIGBUS", true},  {SIGSEGV, "SIGSEGV", true},
    };
    for (const auto& sc : cases) {
        auto c = run_child([&sc] {
            signal(sc.signal, signal_handler);
            raise(sc.signal);
            return 99;  // not reached: the handler ends the process
        });
        const std::string what = sc.name ? std::string(sc.name) : std::to_string(sc.signal);
        SCOPED_TRACE(what);
        if (sc.crash) {
            ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
            EXPECT_EQ(WTERMSIG(c.status), sc.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
            EXPECT_EQ(WEXITSTATUS(c.status), 0);
        }
        const std::string expected =
            ",l3: Catch a signal " + what + ", thread id " + std::to_string(c.pid) + ". \n";
        EXPECT_EQ(count_of(c.out, expected), 1) << c.out;
        EXPECT_EQ(count_of(c.out, "\n"), 1) << c.out;
    }
    EXPECT_EQ(SIGHUP, 1);  // "Catch a signal 1, ..." on the host and the target alike
}

TEST(SignalHandler, NamesTheThreadThatTookTheSignal) {
    auto c = run_child([] {
        signal(SIGHUP, signal_handler);
        std::thread([] {
            printf("thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
            fflush(stdout);  // the handler writes past stdio and flushes nothing
            raise(SIGHUP);   // delivered to this thread
        }).join();
        return 99;
    });
    ASSERT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    long tid = 0;
    ASSERT_EQ(sscanf(c.out.c_str(), "thread %ld", &tid), 1) << c.out;
    EXPECT_NE(tid, c.pid);
    EXPECT_EQ(count_of(c.out, ",l3: Catch a signal 1, thread id " + std::to_string(tid) + ". \n"),
              1)
        << c.out;
}

}  // namespace
