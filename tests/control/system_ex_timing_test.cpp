// system_ex against the real clock: an attempt that runs past its time-out is
// killed about timeout seconds in. The one test of this module that measures
// time: it carries the `timing` label and runs alone (tests/control).
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "control/process_control.h"
#include "support/child.h"

namespace {

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(SystemExTiming, EachAttemptIsKilledAboutItsTimeOutIn) {
    const std::string runs = "/tmp/system_ex_timing_runs";
    unlink(runs.c_str());
    const std::string command = "echo run >> " + runs + "; sleep 5";
    const double started = now_s();
    auto child =
        testsupport::run_child([&command] { return system_ex(command.c_str(), 1, 1) & 0xff; });
    const double took = now_s() - started;
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0xff);
    EXPECT_EQ(testsupport::line_count(runs), 2);
    // Two attempts of one second each, well before the command's own five.
    EXPECT_GE(took, 2 - 0.1);
    EXPECT_LT(took, 2 + 1.9);
}

}  // namespace
