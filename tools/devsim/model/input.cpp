// The key device /dev/input/event0: its scripted events, answered to the
// waiting readers when they are due.
#include "tools/devsim/model/device_model_impl.h"

#include <linux/input.h>

#include <algorithm>
#include <cmath>

namespace devsim {

// ---------------------------------------------------------------- input

// Replies to p with the scripted events that are due, as many whole events as
// fit; false when none is due yet. Called with mutex held.
bool DeviceModel::Impl::reply_due_locked(PendingRead& p, double now) {
    auto& f = opens[p.fh];
    const auto& keys = profile.keys;
    std::vector<input_event> out;
    // Stamped from the script in whole microseconds on one base: two events
    // the script puts 0.3 s apart are exactly 300000 us apart, as the
    // device's driver would stamp them from its own clock.
    const long long t0_us = std::llround(realtime_t0 * 1e6);
    while (f.key_cursor < keys.size() && keys[f.key_cursor].at <= now &&
           out.size() < p.size / sizeof(input_event)) {
        const Profile::Key& k = keys[f.key_cursor++];
        const long long at_us = t0_us + std::llround(k.at * 1e6);
        input_event ev{};
        ev.time.tv_sec = static_cast<time_t>(at_us / 1000000);
        ev.time.tv_usec = static_cast<suseconds_t>(at_us % 1000000);
        ev.type = k.type;
        ev.code = k.code;
        ev.value = k.value;
        out.push_back(ev);
    }
    if (out.empty())
        return false;
    fuse_reply_buf(p.req, reinterpret_cast<const char*>(out.data()),
                   out.size() * sizeof(input_event));
    return true;
}

// Puts the events that came due on the timeline, readers or not, and
// answers the waiting readers whose next event is due. Called with mutex held.
void DeviceModel::Impl::serve_due_keys_locked() {
    const auto& keys = profile.keys;
    const double now = timeline.now();
    while (keys_recorded < keys.size() && keys[keys_recorded].at <= now) {
        const Profile::Key& k = keys[keys_recorded++];
        size_t readers = 0;
        for (const auto& [fh, f] : opens)
            readers += f.ino == kEvent;
        timeline.add(
            "key", {{"type", k.type}, {"code", k.code}, {"value", k.value}, {"readers", readers}});
    }
    bool answered = false;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->armed && reply_due_locked(*it, now)) {
            it = pending.erase(it);
            answered = true;
        } else {
            ++it;
        }
    }
    if (answered)
        pending_cv.notify_all();
}

void DeviceModel::Impl::key_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    const auto& keys = profile.keys;
    while (!stopping) {
        serve_due_keys_locked();
        // The next key is a deadline of the device's clock. Its timer serves
        // it on the clock's own thread, before the clock looks at the device
        // again: a reader is answered at the key's time, never later.
        if (keys_recorded < keys.size() && key_timer_for != keys_recorded) {
            key_timer_for = keys_recorded;
            timeline.clock().cancel(key_timer);
            key_timer = timeline.clock().at(keys[keys_recorded].at, [this] {
                std::lock_guard<std::mutex> wake(mutex);
                if (!stopping)
                    serve_due_keys_locked();
                key_cv.notify_all();
            });
        }
        key_cv.wait(lock);
    }
}

void DeviceModel::Impl::fail_pending_locked(int error) {
    for (auto& p : pending)
        fuse_reply_err(p.req, error);
    pending.clear();
    pending_cv.notify_all();
}

size_t DeviceModel::Impl::waiting_reads_locked() const {
    return static_cast<size_t>(std::count_if(pending.begin(), pending.end(),
                                             [](const PendingRead& p) { return p.armed; }));
}

size_t DeviceModel::waiting_key_reads() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->waiting_reads_locked();
}

bool DeviceModel::wait_for_waiting_key_reads(size_t n, double timeout_s) const {
    Impl& m = *impl_;
    std::unique_lock<std::mutex> lock(m.mutex);
    return m.pending_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                 [&] { return m.waiting_reads_locked() == n; });
}

}  // namespace devsim
