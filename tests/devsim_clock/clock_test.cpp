// The device clock's rules with probes of the test's own in place of the
// device's threads: time moves only when two looks in a row find the device
// at rest, and a device that never rests still meets its time-out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "tools/devsim/clock/device_clock.h"
#include "tools/devsim/clock/held_clock.h"

namespace devsim {
namespace {

// A probe whose answers the test gives, counting the looks: the test waits
// for looks to have been taken, never for time.
class FakeDevice {
  public:
    // answer(n): the answer to the n-th look (from 0).
    explicit FakeDevice(std::function<bool(int)> answer) : answer_(std::move(answer)) {}
    DeviceClock::QuietProbe probe() {
        return [this](std::string& why) {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool quiet = answer_(looks_++);
            if (!quiet) {
                why = "thread 7 (busy) in state R";
            }
            cv_.notify_all();
            return quiet;
        };
    }
    void wait_for_looks(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return looks_ >= n; });
    }

  private:
    std::function<bool(int)> answer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int looks_ = 0;
};

TEST(DeviceClock, AThreadThatComputesHoldsTime) {
    DeviceClock clock(ClockKind::device);
    FakeDevice device([](int) { return false; });
    clock.add_quiet_probe(device.probe());
    bool ran = false;
    clock.at(1.0, [&] { ran = true; });
    clock.let_move();
    device.wait_for_looks(20);
    EXPECT_EQ(clock.now(), 0.0);
    EXPECT_EQ(clock.held_by(), "thread 7 (busy) in state R");
    EXPECT_EQ(clock.moves(), 1u);  // let_move alone
    clock.stop();
    EXPECT_TRUE(ran);  // stop runs what still waits (the device is going)
}

TEST(DeviceClock, TwoQuietLooksInARowMoveItToTheNextDeadline) {
    DeviceClock clock(ClockKind::device);
    FakeDevice device([](int) { return true; });
    clock.add_quiet_probe(device.probe());
    std::promise<double> at;
    clock.at(2.5, [&] { at.set_value(clock.now()); });
    clock.let_move();
    EXPECT_EQ(at.get_future().get(), 2.5);
    EXPECT_EQ(clock.moves(), 2u);
    device.wait_for_looks(2);
}

TEST(DeviceClock, QuietLooksBrokenByWorkDoNotMoveIt) {
    DeviceClock clock(ClockKind::device);
    // Quiet, busy, quiet, busy ...: never two quiet looks in a row.
    FakeDevice device([](int n) { return n % 2 == 0; });
    clock.add_quiet_probe(device.probe());
    clock.at(1.0, [] {});
    clock.let_move();
    device.wait_for_looks(20);
    EXPECT_EQ(clock.now(), 0.0);
    clock.stop();
}

TEST(DeviceClock, ARequestBeingServedHoldsIt) {
    DeviceClock clock(ClockKind::device);
    FakeDevice device([](int) { return true; });
    clock.add_quiet_probe(device.probe());
    std::promise<void> moved;
    {
        DeviceClock::Busy busy(clock);
        clock.at(1.0, [&] { moved.set_value(); });
        clock.let_move();
        EXPECT_EQ(clock.held_by(), "a request of the device being served");
        EXPECT_EQ(clock.now(), 0.0);
    }
    moved.get_future().get();  // free once the request is answered
    EXPECT_EQ(clock.now(), 1.0);
}

TEST(HeldClock, ADeviceThatNeverRestsEndsInItsTimeOut) {
    HeldClock held(5.0);
    HeldClock::Held why;
    // The clock moved (moves 3) when the device had used 10 s of CPU; from
    // there it computes without rest.
    EXPECT_FALSE(held.held({3, 10.0, 0.0}, why));
    EXPECT_FALSE(held.held({3, 14.9, 4.0}, why));
    EXPECT_TRUE(held.held({3, 15.0, 5.0}, why));
    EXPECT_DOUBLE_EQ(why.cpu_seconds, 5.0);
    EXPECT_DOUBLE_EQ(why.host_seconds, 5.0);
    // Each move of the clock counts the CPU afresh.
    EXPECT_FALSE(held.held({4, 15.0, 0.0}, why));
    EXPECT_FALSE(held.held({4, 19.0, 1.0}, why));
}

TEST(HeldClock, AClockHeldByWhatNoLookSeesEndsAfterTenTimeOuts) {
    HeldClock held(2.0);
    HeldClock::Held why;
    EXPECT_FALSE(held.held({1, 0.0, 19.9}, why));  // a device that waits on the host
    EXPECT_TRUE(held.held({1, 0.1, 20.0}, why));
    EXPECT_DOUBLE_EQ(why.host_seconds, 20.0);
}

}  // namespace
}  // namespace devsim
