// The simulated device's times, measured on the real clock: how soon a reboot
// ends the device, how long a held semaphore stays held, when the time-out
// strikes, and the LED thread's period. These run alone (the `timing` label),
// so that other tests do not stretch what they measure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "reboot_cases.h"

namespace {

using DeviceTiming = devsimtest::Device;

TEST_F(DeviceTiming, ARebootEndsTheDeviceAtTheRequest) {
    for (const devsimtest::RebootCase& c : devsimtest::kRebootCases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(run_reboot_case(c), 0) << err_;
        ASSERT_EQ(report_["end"]["kind"], c.kind);
        auto reboots = events("reboot");
        ASSERT_EQ(reboots.size(), 1u);
        // One that does nothing: the command runs on to its end at once.
        EXPECT_NEAR(reboots[0]["t"].get<double>(), report_["end"]["at"].get<double>(),
                    c.after == 1 ? 1.0 : 0.05);
    }
}

TEST_F(DeviceTiming, AHeldSemaphoreIsGivenBackAfterItsTime) {
    std::string p = profile("[semaphores]\nsem1 = 0xB012,0,1\n");
    ASSERT_EQ(devsim({"run", "--profile", p, "--bind", std::string(PROBE_SYSV) + ":/probe", "--",
                      "/probe", "wait", "0xB012"}),
              0)
        << err_;
    auto lines = stdout_lines();
    ASSERT_EQ(lines.size(), 3u) << report_["stdout"];
    ASSERT_EQ(lines[1], "lock=0");
    long waited = std::atol(lines[2].c_str() + std::strlen("waited_ms="));
    EXPECT_GT(waited, 700);
    EXPECT_LT(waited, 3000);
    ASSERT_EQ(events("semaphore_held").size(), 1u);
    ASSERT_EQ(events("semaphore_released").size(), 1u);
    EXPECT_NEAR(events("semaphore_released")[0]["t"].get<double>() -
                    events("semaphore_held")[0]["t"].get<double>(),
                1.0, 0.3);
}

TEST_F(DeviceTiming, TheTimeoutEndsTheRunOnTime) {
    ASSERT_EQ(
        devsim({"run", "--timeout", "1", "--", "sh", "-c", "exec " + devsimtest::sleep_cmd(2)}), 0)
        << err_;
    ASSERT_EQ(report_["end"]["kind"], "timeout");
    EXPECT_NEAR(report_["end"]["at"].get<double>(), 1.0, 0.3);
}

// The program's own LED thread, with its own 400 ms pauses.
TEST_F(DeviceTiming, TheLedThreadBlinksEvery400Ms) {
    ASSERT_EQ(
        devsim({"run", "--bind", std::string(PROBE_MISC) + ":/probe", "--", "/probe", "thread"}), 0)
        << err_;
    auto led = events("led");
    ASSERT_GE(led.size(), 4u) << report_["timeline"];
    for (size_t i = 1; i < led.size(); ++i) {
        EXPECT_NEAR(led[i]["t"].get<double>() - led[i - 1]["t"].get<double>(), 0.4, 0.15) << i;
    }
}

}  // namespace
