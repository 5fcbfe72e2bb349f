// The device's timeline: every observable act of the device (broadcasts,
// watchdog and LED requests, reboots, killapps runs, flash erases and writes,
// key events, a power cut) with the time it happened, for the run report.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devsim {

struct Event {
    double t;  // seconds since device start
    std::string kind;
    nlohmann::json fields;
};

// Thread-safe; events are kept in the order they were added, which is time
// order except for add_at.
class Timeline {
  public:
    Timeline();  // t0 = now (steady clock)
    double now() const;
    // kinds: broadcast, watchdog, led, reboot, killapps, erase, write, key, power_cut, ...
    void add(std::string kind, nlohmann::json fields);
    // An event that happened earlier than now, at t (a message taken after it
    // was sent): the report sorts the timeline by time.
    void add_at(double t, std::string kind, nlohmann::json fields);
    std::vector<Event> events() const;  // in time order

    // Appends to the last event when it has this kind and the same value of
    // `match` in its fields and match_until(last) is true: fold(last.fields)
    // updates it in place. Otherwise adds a new event from make(). Lets the
    // flash model coalesce a stream of writes into one event per block.
    template <class Match, class Fold, class Make>
    void add_or_fold(const std::string& kind, Match match, Fold fold, Make make) {
        const double t = now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!events_.empty() && events_.back().kind == kind && match(events_.back().fields)) {
            fold(events_.back().fields);
            return;
        }
        events_.push_back(Event{t, kind, make()});
    }

  private:
    std::chrono::steady_clock::time_point t0_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace devsim
