// The key device /dev/input/event0: its scripted events, answered to the
// waiting readers when they are due.
#include "tools/devsim/model/device_model_impl.h"

#include <linux/input.h>

#include <algorithm>
#include <chrono>

namespace devsim {

// ---------------------------------------------------------------- input

// Replies to p with the scripted events that are due, as many whole events as
// fit; false when none is due yet. Called with mutex held.
bool DeviceModel::Impl::reply_due_locked(PendingRead& p, double now) {
    auto& f = opens[p.fh];
    const auto& keys = profile.keys;
    std::vector<input_event> out;
    while (f.key_cursor < keys.size() && keys[f.key_cursor].at <= now &&
           out.size() < p.size / sizeof(input_event)) {
        const Profile::Key& k = keys[f.key_cursor++];
        const double real = realtime_t0 + k.at;
        input_event ev{};
        ev.time.tv_sec = static_cast<time_t>(real);
        ev.time.tv_usec =
            static_cast<suseconds_t>((real - static_cast<double>(ev.time.tv_sec)) * 1e6);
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

void DeviceModel::Impl::key_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    const auto& keys = profile.keys;
    while (!stopping) {
        const double now = timeline.now();
        // Put the events that came due on the timeline, readers or not.
        while (keys_recorded < keys.size() && keys[keys_recorded].at <= now) {
            const Profile::Key& k = keys[keys_recorded++];
            size_t readers = 0;
            for (const auto& [fh, f] : opens)
                readers += f.ino == kEvent;
            timeline.add(
                "key",
                {{"type", k.type}, {"code", k.code}, {"value", k.value}, {"readers", readers}});
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->armed && reply_due_locked(*it, now)) {
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        if (keys_recorded < keys.size()) {
            const double wait = keys[keys_recorded].at - timeline.now();
            key_cv.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.0)));
        } else {
            key_cv.wait(lock);
        }
    }
}

void DeviceModel::Impl::fail_pending_locked(int error) {
    for (auto& p : pending)
        fuse_reply_err(p.req, error);
    pending.clear();
}

}  // namespace devsim
