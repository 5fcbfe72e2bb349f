// The device's timeline: every observable act of the device (broadcasts,
// watchdog and LED requests, reboots, killapps runs, flash erases and writes,
// key events, a power cut) with the time it happened, for the run report.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/devsim/clock/device_clock.h"

namespace devsim {

// When the device did something: its own time, and the host's steady time
// (both seconds since the device started). On the device clock many acts
// share one device time (the clock stands still while the device computes);
// the host's time keeps them in the order they happened.
struct Stamp {
    double t;
    double host;
};

struct Event {
    double t;  // seconds since device start, the device's time
    std::string kind;
    nlohmann::json fields;
    double host = 0;  // the host's time of it: the order among equal t
};

// Thread-safe; events() gives them in the order the device did them.
class Timeline {
  public:
    explicit Timeline(ClockKind clock = ClockKind::real);  // t0 = now
    double now() const;
    Stamp stamp() const;
    // The device's clock the timeline runs on.
    DeviceClock& clock() { return clock_; }
    const DeviceClock& clock() const { return clock_; }
    // kinds: broadcast, watchdog, led, reboot, killapps, erase, write, key, power_cut, ...
    void add(std::string kind, nlohmann::json fields);
    // An event that happened earlier than now, at t (a message taken after it
    // was sent): the report sorts the timeline by time.
    void add_at(Stamp at, std::string kind, nlohmann::json fields);
    // In the order the device did them: by device time, then host time.
    std::vector<Event> events() const;

    // Appends to the last event when it has this kind and the same value of
    // `match` in its fields and match_until(last) is true: fold(last.fields)
    // updates it in place. Otherwise adds a new event from make(). Lets the
    // flash model coalesce a stream of writes into one event per block.
    template <class Match, class Fold, class Make>
    void add_or_fold(const std::string& kind, Match match, Fold fold, Make make) {
        const Stamp at = stamp();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!events_.empty() && events_.back().kind == kind && match(events_.back().fields)) {
            fold(events_.back().fields);
            return;
        }
        events_.push_back(Event{at.t, kind, make(), at.host});
    }

  private:
    DeviceClock clock_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace devsim
