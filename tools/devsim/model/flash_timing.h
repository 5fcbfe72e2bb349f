// The time real NOR flash takes: each erased block and each programmed KiB
// hold the caller as long as the chip would, so that a burn on the simulated
// device lasts as long as on the device (the watchdog, the progress and the
// LED then see a long burn). One chip: requests wait for the one before.
// The answers are held back on the device clock's thread, so the device's
// other files (the misc device, the boot environment, the keys) answer
// meanwhile; on the device clock the chip's time is device time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "tools/devsim/clock/device_clock.h"

namespace devsim {

class FlashTiming {
  public:
    // Milliseconds per erase block, microseconds per programmed KiB; 0: none.
    FlashTiming(DeviceClock& clock, double erase_ms_per_block, double write_us_per_kib);
    ~FlashTiming();
    FlashTiming(const FlashTiming&) = delete;
    FlashTiming& operator=(const FlashTiming&) = delete;

    double erase_seconds(uint64_t blocks) const { return erase_s_ * static_cast<double>(blocks); }
    double write_seconds(uint64_t bytes) const {
        return write_s_per_byte_ * static_cast<double>(bytes);
    }
    // Runs answer once the chip has worked `seconds` after its previous
    // request; at once (on this thread) when seconds is 0. When the chip
    // works on it, in device time.
    struct Span {
        double start, end;
    };
    Span answer_after(double seconds, std::function<void()> answer);
    // Answers everything still held, at once (the device is going).
    void stop();

  private:
    // What the chip holds: answered by its timer, or by stop() (then the
    // timer, which may outlive this object on the clock, finds nothing).
    struct Held {
        std::mutex mutex;
        std::map<uint64_t, std::function<void()>> answers;
        uint64_t next_key = 1;
        double busy_until = 0;  // device time the chip is done with what it holds
        bool stopping = false;
    };
    static void answer_held(const std::shared_ptr<Held>& held, uint64_t key);
    DeviceClock& clock_;
    double erase_s_, write_s_per_byte_;
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace devsim
