/*
 * Keeps the device's time and runs timers on one thread, started with the first timer. On the real
 * clock that thread sleeps until the earliest deadline; on the device clock it waits until no
 * request is being served and the probes are quiet, then sets now_ to that deadline. mutex_ guards
 * the timers, counters and jumps, and is released while probes and timer functions run, so they
 * may call back into the clock. generation_ shows run() whether a request or a new timer came
 * during a look.
 */
#include "tools/devsim/clock/device_clock.h"

#include <algorithm>
#include <cmath>

namespace devsim {
namespace {

constexpr clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW,
                                 CLOCK_BOOTTIME, CLOCK_TAI};

// The coarse and alarm forms read as their fine clock does.
clockid_t base_clock(clockid_t id) {
    switch (id) {
        case CLOCK_REALTIME_COARSE:
        case CLOCK_REALTIME_ALARM:
            return CLOCK_REALTIME;
        case CLOCK_MONOTONIC_COARSE:
            return CLOCK_MONOTONIC;
        case CLOCK_BOOTTIME_ALARM:
            return CLOCK_BOOTTIME;
        // CPU-time clocks and unknown ids pass unchanged and match no epoch, so read() and
        // device_time_of() return false for them.
        default:
            return id;
    }
}

// Expects seconds of 0 or more, as now() gives. Both nanosecond parts are below one second, so one
// carry is enough: 10 s 900000000 ns plus 0.25 gives 11 s 150000000 ns.
timespec add_seconds(timespec base, double seconds) {
    const long long ns = std::llround(seconds * 1e9);
    long long sec = base.tv_sec + ns / 1000000000LL;
    long long nsec = base.tv_nsec + ns % 1000000000LL;
    if (nsec >= 1000000000LL) {
        nsec -= 1000000000LL;
        ++sec;
    }
    return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

// The first (shortest) and the longest pause between two looks while the
// device is busy: short enough that a quick burst costs little, long enough
// that a device that computes for seconds is not slowed by the looking (a
// look reads /proc for every thread of the device). The pauses also hold
// between the requests the device makes while it works (a burn makes
// thousands): the thread just answered runs, so a look right after the
// answer would find the device busy for certain.
constexpr auto kFirstLook = std::chrono::microseconds(20);
constexpr auto kLongestLook = std::chrono::microseconds(4000);

}  // namespace

// busy_ starts at 1 on the device clock, which holds the time at 0 until let_move() takes that 1
// away.
DeviceClock::DeviceClock(ClockKind kind)
    : kind_(kind), t0_(Host::now()), busy_(kind == ClockKind::device ? 1 : 0) {
    for (clockid_t id : kClocks) {
        timespec ts{};
        clock_gettime(id, &ts);
        epochs_.push_back(Epoch{id, ts});
    }
}

DeviceClock::~DeviceClock() {
    stop();
}

// Takes no lock, since t0_ is const; methods that already hold mutex_ call it, where now() would
// deadlock on the device clock.
double DeviceClock::host_now() const {
    return std::chrono::duration<double>(Host::now() - t0_).count();
}

double DeviceClock::now() const {
    if (!is_device()) {
        return host_now();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

double DeviceClock::at_host(double h) const {
    if (!is_device()) {
        return h;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The last jump at or before h gives the time that stood then.
    auto it = std::upper_bound(jumps_.begin(), jumps_.end(), std::make_pair(h, 1e300));
    // With jumps (0.5, 2.0) and (0.8, 10.0), h = 0.7 gives 2.0 and h = 0.3 gives 0.0. The 1e300
    // makes a jump exactly at h count.
    return it == jumps_.begin() ? 0.0 : std::prev(it)->second;
}

// Adds the elapsed time to the reading taken at the start, so a later adjustment of the host's
// wall clock does not show in the result.
bool DeviceClock::read(clockid_t id, timespec& out) const {
    const clockid_t base = base_clock(id);
    for (const Epoch& e : epochs_) {
        if (e.id == base) {
            out = add_seconds(e.at_start, now());
            return true;
        }
    }
    return false;
}

bool DeviceClock::device_time_of(clockid_t id, const timespec& value, double& t) const {
    const clockid_t base = base_clock(id);
    for (const Epoch& e : epochs_) {
        if (e.id == base) {
            // Whole seconds are subtracted as integers first, because a double near today's
            // CLOCK_REALTIME cannot resolve nanoseconds. From 100.9 s to 102.4 s gives 2 - 0.5 =
            // 1.5; a value before the start gives a negative time.
            t = static_cast<double>(value.tv_sec - e.at_start.tv_sec) +
                static_cast<double>(value.tv_nsec - e.at_start.tv_nsec) * 1e-9;
            return true;
        }
    }
    return false;
}

void DeviceClock::start_thread_locked() {
    if (!thread_.joinable() && !stopping_) {
        thread_ = std::thread([this] { run(); });
    }
}

// The id in the key makes timers with equal t run in the order they were added. After stop() has
// begun, fn runs at once on the caller's thread and the result is 0, which no timer has as its id.
// Otherwise fn may run before the caller has received the id.
DeviceClock::TimerId DeviceClock::at(double t, std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        lock.unlock();
        fn();
        return 0;
    }
    const TimerId id = next_id_++;
    const auto key = std::make_pair(t, id);
    timers_.emplace(key, std::move(fn));
    timer_keys_[id] = key;
    ++generation_;
    start_thread_locked();
    cv_.notify_all();
    return id;
}

bool DeviceClock::cancel(TimerId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timer_keys_.find(id);
    if (it == timer_keys_.end()) {
        return false;
    }
    timers_.erase(it->second);
    timer_keys_.erase(it);
    return true;
}

void DeviceClock::add_quiet_probe(QuietProbe probe) {
    std::lock_guard<std::mutex> lock(mutex_);
    probes_.push_back(std::move(probe));
}

void DeviceClock::busy_begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++busy_;
    // Counted as well as busy_, because a request that begins and ends within one look leaves
    // busy_ as it was.
    ++generation_;
}

void DeviceClock::busy_end() {
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    ++generation_;
    cv_.notify_all();
}

// moving_ lets only the first call lower busy_; a repeated call would cancel out a request being
// served. held_for() counts from here until the first jump.
void DeviceClock::let_move() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_device() && !moving_) {
        moving_ = true;
        last_move_host_ = host_now();
        ++moves_;
        --busy_;
        ++generation_;
        cv_.notify_all();
    }
}

bool DeviceClock::probes_quiet(const std::vector<QuietProbe>& probes, std::string& why) {
    for (const auto& p : probes) {
        if (!p(why)) {
            return false;
        }
    }
    return true;
}

double DeviceClock::held_for() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return is_device() && moving_ ? host_now() - last_move_host_ : 0.0;
}

uint64_t DeviceClock::moves() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return moves_;
}

std::string DeviceClock::held_by() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // held_by_ keeps the reason of the last look that failed; a successful look does not clear it.
    return busy_ > 0 ? "a request of the device being served" : held_by_;
}

void DeviceClock::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto pause = kFirstLook;
    Host::time_point next_look = Host::now();
    while (!stopping_) {
        if (timers_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto first = timers_.begin();
        const double due = first->first.first;
        if (!is_device()) {
            const auto when = t0_ + std::chrono::duration_cast<Host::duration>(
                                        std::chrono::duration<double>(due));
            if (Host::now() < when) {
                // A new timer or stop() also wakes this wait, so the loop starts over and picks
                // the earliest deadline again.
                cv_.wait_until(lock, when);
                continue;
            }
        } else if (due > now_) {
            // Every thread of the device must wait, twice over with nothing
            // between, before the time may move.
            if (busy_ > 0) {
                cv_.wait(lock);
                continue;
            }
            if (Host::now() < next_look) {
                cv_.wait_until(lock, next_look);
                continue;
            }
            const uint64_t generation = generation_;
            // Copied because probes_ may grow while the lock is released.
            const std::vector<QuietProbe> probes = probes_;
            lock.unlock();
            std::string why;
            const bool quiet = probes_quiet(probes, why) && probes_quiet(probes, why);
            lock.lock();
            if (!quiet) {
                held_by_ = std::move(why);
            }
            if (stopping_) {
                break;
            }
            // Everything is checked again, since the lock was released. The earliest timer is also
            // read anew, as cancel() may have removed the one first pointed to.
            if (quiet && busy_ == 0 && generation == generation_ && !timers_.empty()) {
                const double next = timers_.begin()->first.first;
                if (next > now_) {
                    now_ = next;
                    jumps_.emplace_back(host_now(), now_);
                    last_move_host_ = jumps_.back().first;
                    ++moves_;
                }
                pause = kFirstLook;
                next_look = Host::now() + pause;
            } else {
                next_look = Host::now() + pause;
                // While looks fail the pauses run 20, 40, 80 and so on to 2560, then stay at 4000
                // microseconds.
                pause = std::min(pause * 2, kLongestLook);
            }
            continue;
        }
        // Due: run it without the lock (it may add timers of its own).
        const TimerId id = first->first.second;
        std::function<void()> fn = std::move(first->second);
        // Removed before fn runs, so cancel() returns false for a timer that is already running.
        timers_.erase(first);
        timer_keys_.erase(id);
        lock.unlock();
        fn();
        lock.lock();
    }
}

// Leftover timers run on the caller's thread in deadline order, after the join, so none overlaps a
// timer still running on the clock's thread.
void DeviceClock::stop() {
    std::vector<std::function<void()>> rest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& [key, fn] : timers_) {
            rest.push_back(std::move(fn));
        }
        timers_.clear();
        timer_keys_.clear();
        cv_.notify_all();
    }
    // A timer function may itself call stop(), and a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    for (auto& fn : rest) {
        fn();
    }
}

}  // namespace devsim
