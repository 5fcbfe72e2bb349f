/*
 * Makes requests wait their turn on one busy-until time and runs each answer when its turn ends.
 * answer_after() files the answer under a key, and the clock timer carries that key. The timer and
 * stop() both take answers out of the shared map under its mutex, so whichever comes first runs
 * the answer, once, with the mutex released.
 */
#include "tools/devsim/model/flash_timing.h"

#include <utility>
#include <vector>

namespace devsim {

FlashTiming::FlashTiming(DeviceClock& clock, double erase_ms_per_block, double write_us_per_kib)
    : clock_(clock),
      erase_s_(erase_ms_per_block / 1e3),
      write_s_per_byte_(write_us_per_kib / 1e6 / 1024) {}

FlashTiming::~FlashTiming() {
    stop();
}

FlashTiming::Span FlashTiming::answer_after(double seconds, std::function<void()> answer) {
    const double now = clock_.now();
    if (seconds <= 0) {
        answer();
        return {now, now};
    }
    std::unique_lock<std::mutex> lock(held_->mutex);
    if (held_->stopping) {
        lock.unlock();
        answer();
        return {now, now};
    }
    double& busy_until = held_->busy_until;
    // With busy_until at 5.0 and now at 4.0, a 0.5 s request spans 5.0 to 5.5; an idle chip starts
    // at now.
    const double start = busy_until > now ? busy_until : now;
    busy_until = start + seconds;
    const uint64_t key = held_->next_key++;
    held_->answers.emplace(key, std::move(answer));
    const double due = busy_until;
    lock.unlock();
    // Captures the shared state rather than this, which may be gone when the timer fires.
    clock_.at(due, [held = held_, key] { answer_held(held, key); });
    return {start, due};
}

void FlashTiming::answer_held(const std::shared_ptr<Held>& held, uint64_t key) {
    std::function<void()> answer;
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        auto it = held->answers.find(key);
        if (it == held->answers.end()) {
            return;
        }
        answer = std::move(it->second);
        held->answers.erase(it);
    }
    answer();
}

void FlashTiming::stop() {
    std::vector<std::function<void()>> rest;
    {
        std::lock_guard<std::mutex> lock(held_->mutex);
        held_->stopping = true;
        for (auto& [key, answer] : held_->answers) {
            rest.push_back(std::move(answer));
        }
        held_->answers.clear();
    }
    for (auto& answer : rest) {
        answer();
    }
}

}  // namespace devsim
