// The device's clock. On the real clock it is the host's steady clock since
// the device started. On the device clock time is a number this class
// advances: it stands still while any thread of the device runs or any of its
// requests is being served, and when every thread waits it jumps to the
// earliest deadline anyone waits for (a sleep, a key due, the flash chip's
// answer, the run's time-out). Deadlines are timers: a function run on the
// clock's own thread once the device's time reaches it, on either clock.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devsim {

enum class ClockKind { real, device };

class DeviceClock {
  public:
    explicit DeviceClock(ClockKind kind = ClockKind::real);
    ~DeviceClock();
    DeviceClock(const DeviceClock&) = delete;
    DeviceClock& operator=(const DeviceClock&) = delete;

    ClockKind kind() const { return kind_; }
    bool is_device() const { return kind_ == ClockKind::device; }
    const char* name() const { return is_device() ? "device" : "real"; }

    // Seconds since the device started, in the device's time.
    double now() const;
    // Seconds since the device started on the host's steady clock.
    double host_now() const;
    // The device's time when the host's steady clock read h (host_now()).
    double at_host(double h) const;

    // What the device reads from clock id now; false for a clock that is
    // not a clock of time (CPU-time clocks, unknown ids).
    bool read(clockid_t id, timespec& out) const;
    // The device time at which clock id reads value; false as for read().
    bool device_time_of(clockid_t id, const timespec& value, double& t) const;

    // Runs fn on the clock's thread once the device's time reaches t.
    using TimerId = uint64_t;
    TimerId at(double t, std::function<void()> fn);
    // Takes a timer back before it ran; false when it ran or is running.
    bool cancel(TimerId id);
    // Runs every timer still waiting at once (the device is going) and ends
    // the clock's thread. No timer runs after it returns.
    void stop();

    // Device clock: a probe answers true when, as far as it can see, every
    // thread of the device waits and no request of it is queued; when not,
    // it may say what it saw in `why`. The clock moves only when all probes
    // say so twice in a row with nothing begun or ended in between (see Busy).
    using QuietProbe = std::function<bool(std::string& why)>;
    void add_quiet_probe(QuietProbe probe);
    // Host seconds since the device clock last moved (or was let move); 0 on
    // the real clock or before let_move().
    double held_for() const;
    // What kept the device clock still at the last look.
    std::string held_by() const;
    // How often the device clock has moved (let_move() the first time).
    uint64_t moves() const;
    // A request of the device being served: the clock stands still meanwhile.
    class Busy {
      public:
        explicit Busy(DeviceClock& c) : c_(c) { c_.busy_begin(); }
        ~Busy() { c_.busy_end(); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        DeviceClock& c_;
    };
    void busy_begin();
    void busy_end();
    // The device clock stands still until the device's threads can be
    // looked at: until this is called once (its probes are in place).
    void let_move();

  private:
    using Host = std::chrono::steady_clock;
    void run();
    void start_thread_locked();
    static bool probes_quiet(const std::vector<QuietProbe>& probes, std::string& why);
    struct Epoch {
        clockid_t id;
        timespec at_start;
    };

    const ClockKind kind_;
    const Host::time_point t0_;
    std::vector<Epoch> epochs_;  // the host's clocks when the device started
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    double now_ = 0;                                // device clock: the device's time
    std::vector<std::pair<double, double>> jumps_;  // (host time, device time after the jump)
    std::multimap<std::pair<double, TimerId>, std::function<void()>> timers_;
    std::map<TimerId, std::pair<double, TimerId>> timer_keys_;
    TimerId next_id_ = 1;
    int busy_ = 0;  // the device clock: 1 until let_move()
    bool moving_ = false;
    uint64_t generation_ = 0;
    bool stopping_ = false;
    std::vector<QuietProbe> probes_;
    double last_move_host_ = 0;  // host_now() when the clock last moved
    uint64_t moves_ = 0;
    std::string held_by_;
    std::thread thread_;
};

}  // namespace devsim
