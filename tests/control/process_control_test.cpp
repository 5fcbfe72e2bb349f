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

#include <cstdio>
#include <cstdlib>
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

// Without the misc device every LED call of the thread logs its open failure,
// so the log shows when the thread calls set_led: every 400 ms in states 0
// and 1, never in a frozen state.
TEST(LedThread, CallsFollowTheStateEveryPeriod) {
    ASSERT_NE(access("/dev/misc0", F_OK), 0);
    auto c = run_child([] {
        set_led_state(0);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, led_state_thread, nullptr) != 0) {
            return 1;
        }
        usleep(1000 * 1000);  // calls at 0, 400, 800 ms
        set_led_state(7);
        if (g_led_state != 7) {
            return 2;
        }
        usleep(500 * 1000);  // at most one call still on its way
        printf("-- frozen --\n");
        fflush(stdout);
        usleep(1300 * 1000);
        printf("-- failed --\n");
        fflush(stdout);
        set_led_state(1);
        usleep(1000 * 1000);
        printf("pid %d\n", getpid());
        fflush(stdout);
        return 0;  // the thread is never joined; the process ends it
    });
    ASSERT_TRUE(WIFEXITED(c.status));
    ASSERT_EQ(WEXITSTATUS(c.status), 0);
    const auto frozen = c.out.find("-- frozen --\n");
    const auto failed = c.out.find("-- failed --\n");
    ASSERT_NE(frozen, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    const std::string line = ",l3: open misc ioctl device failed. \n";
    const std::string upgrading = c.out.substr(0, frozen);
    const std::string still = c.out.substr(frozen, failed - frozen);
    const std::string failing = c.out.substr(failed);
    EXPECT_GE(count_of(upgrading, line), 2) << c.out;
    EXPECT_LE(count_of(upgrading, line), 5) << c.out;
    EXPECT_EQ(count_of(still, line), 0) << c.out;
    EXPECT_GE(count_of(failing, line), 2) << c.out;
    EXPECT_LE(count_of(failing, line), 4) << c.out;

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
            raise(SIGHUP);  // delivered to this thread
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
