#include "tools/devsim/model/timeline.h"

#include <utility>

namespace devsim {

Timeline::Timeline() : t0_(std::chrono::steady_clock::now()) {}

double Timeline::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void Timeline::add(std::string kind, nlohmann::json fields) {
    const double t = now();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{t, std::move(kind), std::move(fields)});
}

void Timeline::add_at(double t, std::string kind, nlohmann::json fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{t, std::move(kind), std::move(fields)});
}

std::vector<Event> Timeline::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

}  // namespace devsim
