// The batch runner: jobs over a pool of workers, child runs started without
// a shell, an interruption that ends every running child, the progress line.

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/wait.h"
#include "tools/devsim/batch/children.h"
#include "tools/devsim/batch/pool.h"
#include "tools/devsim/batch/progress.h"

namespace {

using namespace devsim::batch;

TEST(Batch, EveryJobRunsOnceOnAtMostTheWorkersGiven) {
    constexpr size_t kJobs = 20;
    std::atomic<int> running{0}, most{0};
    std::vector<int> runs(kJobs, 0);
    std::vector<int> status(kJobs, -1);
    int sig = run_jobs(kJobs, 3, [&](size_t i) {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ChildEnd end = run_child({i % 2 ? "/bin/false" : "/bin/true"});
        status[i] = end.status;
        ++runs[i];
        --running;
        return std::string(end.ok() ? "ok" : "failed");
    });
    EXPECT_EQ(sig, 0);
    EXPECT_LE(most.load(), 3);
    for (size_t i = 0; i < kJobs; ++i) {
        EXPECT_EQ(runs[i], 1) << i;
        EXPECT_EQ(status[i], i % 2 ? 1 : 0) << i;
    }
}

TEST(Batch, ChildStreamsGoWhereAsked) {
    testsupport::TempDir dir;
    std::string out = dir.path / "out", err = dir.path / "err";
    ChildEnd end = run_child({"/bin/ls", "/", "/no-such-thing"}, {out, err});
    EXPECT_TRUE(end.started);
    EXPECT_NE(end.status, 0);
    EXPECT_NE(testsupport::read_file(out).find("proc"), std::string::npos);
    EXPECT_NE(testsupport::read_file(err).find("no-such-thing"), std::string::npos);
    // No shell between: a word with shell meaning is one argument.
    end = run_child({"/bin/echo", "$HOME;", "`id`"}, {out, ""});
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(testsupport::read_file(out), "$HOME; `id`\n");
}

TEST(Batch, AProgramThatCannotStartSaysWhy) {
    ChildEnd end = run_child({"/no/such/program"});
    EXPECT_FALSE(end.started);
    EXPECT_NE(end.error.find("/no/such/program"), std::string::npos);
    EXPECT_FALSE(run_child({}).started);
}

// An interruption while a child runs: the child is ended with SIGTERM, no
// further job starts, and run_jobs returns the signal.
TEST(Batch, AnInterruptionEndsTheRunningChildrenAndStartsNoMore) {
    testsupport::TempDir dir;
    std::string fifo = dir.path / "up";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<int> started{0};
    std::vector<ChildEnd> ends(6);
    int sig = 0;
    {
        InterruptGuard guard;
        std::thread interrupter([&] {
            // Both children have opened the FIFO (they are up) once two
            // lines came; then the batch is interrupted from outside.
            // Opened for writing too, so that the first child's close is
            // no end of file.
            int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            int lines = 0;
            char c = 0;
            while (fd >= 0 && lines < 2 && ::read(fd, &c, 1) == 1) {
                lines += c == '\n';
            }
            ::close(fd);
            ::kill(::getpid(), SIGTERM);
        });
        sig = run_jobs(ends.size(), 2, [&](size_t i) {
            ++started;
            ends[i] = run_child({"/bin/sh", "-c", "echo up >> \"$0\"; exec sleep 1000", fifo});
            return std::string("x");
        });
        interrupter.join();
        // Still interrupted: nothing more starts.
        EXPECT_EQ(run_child({"/bin/true"}).error, "interrupted");
    }
    EXPECT_EQ(sig, SIGTERM);
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(ends[0].signal, SIGTERM);
    EXPECT_EQ(ends[1].signal, SIGTERM);
    EXPECT_FALSE(ends[2].started);
    // The guard gone, the interruption is forgotten.
    EXPECT_EQ(interrupt_signal(), 0);
    EXPECT_TRUE(run_child({"/bin/true"}).ok());
}

// A clock the test moves: the progress line at chosen moments.
struct FakeClock {
    Progress::Clock::time_point t{};
    void at(double seconds) {
        t = Progress::Clock::time_point(std::chrono::duration_cast<Progress::Clock::duration>(
            std::chrono::duration<double>(seconds)));
    }
    std::function<Progress::Clock::time_point()> now() {
        return [this] { return t; };
    }
};

// The time left from the finished jobs' mean and the jobs running and
// queued: "estimating" before any has ended, never stuck at one figure while
// no job ends, never "0:00" while a job waits, "finishing" once the running
// jobs have outlasted the mean.
TEST(Batch, ProgressCountsOutcomesAndTimeLeft) {
    testsupport::TempDir dir;
    std::string path = dir.path / "tty";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        FakeClock clock;
        Progress p(4, f, Progress::Style::kTerminal, 10, clock.now());
        EXPECT_EQ(p.line(), "[........................] 0/4  0:00, estimating");
        p.started(0);
        p.started(1);  // two lanes
        clock.at(3);
        EXPECT_EQ(p.line(), "[........................] 0/4  0:03, estimating");
        clock.at(10);
        p.done(0, "bricked");  // the mean: 10 s
        p.started(2);
        // Job 1 due now, job 2 in 10 s, job 3 queued after job 1: 10 s.
        EXPECT_EQ(p.line(), "[######..................] 1/4  0:10, about 0:10 left  bricked 1");
        clock.at(25);  // no job ended since
        EXPECT_EQ(p.line(), "[######..................] 1/4  0:25, about 0:10 left  bricked 1");
        clock.at(26);
        p.done(1, "complete");  // the mean: 18 s
        p.started(3);
        EXPECT_EQ(p.line(),
                  "[############............] 2/4  0:26, about 0:18 left  bricked 1  complete 1");
        clock.at(40);
        p.done(2, "bricked");  // the mean: 22 s; job 3 has run 14
        EXPECT_EQ(p.line(),
                  "[##################......] 3/4  0:40, about 0:08 left  bricked 2  complete 1");
        clock.at(60);
        EXPECT_EQ(p.line(),
                  "[##################......] 3/4  1:00, finishing  bricked 2  complete 1");
        p.done(3, "complete");
        EXPECT_EQ(p.line(), "[########################] 4/4  1:00  bricked 2  complete 2");
        p.finish();
        p.finish();
    }
    std::fclose(f);
    std::string drawn = testsupport::read_file(path);
    EXPECT_EQ(drawn.find('\r'), 0u);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 1);
    EXPECT_EQ(drawn.back(), '\n');
    // Not a terminal: nothing drawn.
    Progress quiet(3, nullptr);
    quiet.started(0);
    quiet.done(0, "complete");
    EXPECT_EQ(quiet.line().rfind("[########................] 1/3  0:00, about 0:01 left", 0), 0u)
        << quiet.line();
}

// The clock redraws the line while no job ends: a batch whose first runs
// take minutes is never silent.
TEST(Batch, ProgressMovesWhileNoJobEnds) {
    testsupport::TempDir dir;
    const std::string path = dir.path / "log";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        Progress p(3, f, Progress::Style::kLog, 0.01);
        p.started(0);
        EXPECT_TRUE(testsupport::poll_until([&] {
            const std::string log = testsupport::read_file(path);
            return std::count(log.begin(), log.end(), '\n') >= 2;
        }));
        p.finish();
    }
    std::fclose(f);
    const std::string log = testsupport::read_file(path);
    EXPECT_EQ(log.rfind("[........................] 0/3  0:00, estimating\n", 0), 0u) << log;
}

// On a pseudo-terminal of 80 columns (and one of 40) every redraw fits in
// one column less than the width, so that no terminal wraps it and leaves
// stale lines behind, however many outcomes the line counts.
TEST(Batch, ProgressFitsTheTerminalsWidth) {
    for (const unsigned short cols : {80, 40}) {
        SCOPED_TRACE(cols);
        int master = -1, slave = -1;
        struct winsize ws {};
        ws.ws_col = cols;
        ws.ws_row = 24;
        struct termios raw {};
        ::cfmakeraw(&raw);  // the bytes as written: no \n made into \r\n
        ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, &ws), 0);
        std::FILE* tty = ::fdopen(slave, "w");
        ASSERT_NE(tty, nullptr);
        {
            FakeClock clock;  // redrawn by the jobs' ends alone
            Progress p(92, tty, Progress::Style::kTerminal, 10, clock.now());
            size_t job = 0;
            for (const char* word : {"untouched", "complete", "recovers", "bricked", "data lost",
                                     "stuck", "bricked", "failed"}) {
                p.started(job);
                clock.at(static_cast<double>(++job));
                p.done(job - 1, word);
            }
            EXPECT_GT(p.line().size(), 100u);  // what it would draw uncut
            p.finish();
        }
        std::fclose(tty);
        std::string drawn;
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
            drawn.append(buf, static_cast<size_t>(n));
        }
        ::close(master);
        size_t redraws = 0;
        for (size_t at = 0; (at = drawn.find('\r', at)) != std::string::npos; ++at) {
            const size_t end = drawn.find("\033[K", at);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LT(end - at - 1, cols) << drawn.substr(at + 1, end - at - 1);
            ++redraws;
        }
        EXPECT_EQ(redraws, 9u);  // the empty line and one per job
    }
}

// A step before the batch (the sweep's device and reference run) says what it
// does on its line, and leaves the terminal's line clear for the next one:
// no newline, nothing drawn once it has given way.
TEST(Batch, AStepsLineSaysWhatItDoesAndGivesWayToTheNext) {
    testsupport::TempDir dir;
    const std::string path = dir.path / "tty";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        FakeClock clock;
        Progress p(2, f, Progress::Style::kTerminal, 10, clock.now());
        p.set_label("making the device");
        p.started(0);
        EXPECT_EQ(p.line().rfind("making the device [....", 0), 0u) << p.line();
        p.vanish();
        p.done(0, "made");
    }
    std::fclose(f);
    const std::string drawn = testsupport::read_file(path);
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << drawn;
    ASSERT_GE(drawn.size(), 4u);
    EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K") << drawn;
    EXPECT_NE(drawn.find("\rmaking the device [........................] 0/2"), std::string::npos)
        << drawn;
}

// On a pipe: a line of its own per interval, never a carriage return.
TEST(Batch, ProgressOnAPipeWritesLinesOfItsOwn) {
    testsupport::TempDir dir;
    const std::string path = dir.path / "log";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        FakeClock clock;
        Progress every(3, f, Progress::Style::kLog, 0, clock.now());
        every.started(0);
        every.done(0, "complete");
        every.started(1);
        every.done(1, "bricked");
        Progress hourly(3, f, Progress::Style::kLog, 3600, clock.now());
        hourly.started(0);
        hourly.done(0, "complete");
        hourly.finish();
    }
    std::fclose(f);
    const std::string log = testsupport::read_file(path);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // hourly: none yet
    EXPECT_EQ(log.find("[........................] 0/3  0:00, estimating\n"
                       "[########................] 1/3  0:00, "),
              0u)
        << log;
    EXPECT_NE(
        log.find(
            "\n[################........] 2/3  0:00, about 0:01 left  bricked 1  complete 1\n"),
        std::string::npos)
        << log;
}

}  // namespace
