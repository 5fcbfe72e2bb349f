#include "tools/devsim/model/timeline.h"

#include <algorithm>
#include <utility>

namespace devsim {

Timeline::Timeline(ClockKind clock) : clock_(clock) {}

double Timeline::now() const {
    return clock_.now();
}

// The host's time first: on the device clock the device's time then is the
// one that stood at that moment, never one that came after it.
Stamp Timeline::stamp() const {
    const double host = clock_.host_now();
    return Stamp{clock_.is_device() ? clock_.at_host(host) : host, host};
}

void Timeline::add(std::string kind, nlohmann::json fields) {
    const Stamp at = stamp();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{at.t, std::move(kind), std::move(fields), at.host});
}

void Timeline::add_at(Stamp at, std::string kind, nlohmann::json fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{at.t, std::move(kind), std::move(fields), at.host});
}

std::vector<Event> Timeline::events() const {
    std::vector<Event> v;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        v = events_;
    }
    std::stable_sort(v.begin(), v.end(), [](const Event& a, const Event& b) {
        return a.t != b.t ? a.t < b.t : a.host < b.host;
    });
    return v;
}

}  // namespace devsim
