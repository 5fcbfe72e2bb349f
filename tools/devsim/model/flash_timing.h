// The time real NOR flash takes: each erased block and each programmed KiB
// hold the caller as long as the chip would, so that a burn on the simulated
// device lasts as long as on the device (the watchdog, the progress and the
// LED then see a long burn). One chip: requests wait for the one before.
// The answers are held back on a thread of their own, so the device's other
// files (the misc device, the boot environment, the keys) answer meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace devsim {

class FlashTiming {
  public:
    // Milliseconds per erase block, microseconds per programmed KiB; 0: none.
    FlashTiming(double erase_ms_per_block, double write_us_per_kib);
    ~FlashTiming();
    FlashTiming(const FlashTiming&) = delete;
    FlashTiming& operator=(const FlashTiming&) = delete;

    double erase_seconds(uint64_t blocks) const { return erase_s_ * static_cast<double>(blocks); }
    double write_seconds(uint64_t bytes) const {
        return write_s_per_byte_ * static_cast<double>(bytes);
    }
    // Runs answer once the chip has worked `seconds` after its previous
    // request; at once (on this thread) when seconds is 0.
    void answer_after(double seconds, std::function<void()> answer);
    // Answers everything still held, at once (the device is going).
    void stop();

  private:
    void run();
    using Clock = std::chrono::steady_clock;
    double erase_s_, write_s_per_byte_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> held_;
    Clock::time_point busy_until_{};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace devsim
