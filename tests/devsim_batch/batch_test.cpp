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
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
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

TEST(Batch, ProgressCountsOutcomesAndTimeLeft) {
    testsupport::TempDir dir;
    std::string path = dir.path / "tty";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        Progress p(4, f);
        EXPECT_EQ(p.line(), "[........................] 0/4");
        p.done("bricked");
        p.done("complete");
        p.done("bricked");
        std::string line = p.line();
        EXPECT_EQ(line.rfind("[##################......] 3/4  bricked 2  complete 1  ", 0), 0)
            << line;
        EXPECT_NE(line.find(" left"), std::string::npos) << line;
        p.done("complete");
        EXPECT_EQ(p.line(), "[########################] 4/4  bricked 2  complete 2");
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
    quiet.done("complete");
    EXPECT_EQ(quiet.line().rfind("[########................] 1/3  complete 1  ", 0), 0u);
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
            Progress p(92, tty);
            for (const char* word : {"untouched", "complete", "recovers", "bricked", "data lost",
                                     "stuck", "bricked", "failed"}) {
                p.done(word);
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

// On a pipe: a line of its own per interval, never a carriage return.
TEST(Batch, ProgressOnAPipeWritesLinesOfItsOwn) {
    testsupport::TempDir dir;
    const std::string path = dir.path / "log";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        Progress every(3, f, Progress::Style::kLog, 0);
        every.done("complete");
        every.done("bricked");
        Progress hourly(3, f, Progress::Style::kLog, 3600);
        hourly.done("complete");
        hourly.finish();
    }
    std::fclose(f);
    const std::string log = testsupport::read_file(path);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // hourly: none yet
    EXPECT_EQ(log.find("[........................] 0/3\n"
                       "[########................] 1/3  complete 1  "),
              0u)
        << log;
    EXPECT_NE(log.find("\n[################........] 2/3  bricked 1  complete 1  "),
              std::string::npos)
        << log;
}

}  // namespace
