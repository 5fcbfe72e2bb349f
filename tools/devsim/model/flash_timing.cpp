#include "tools/devsim/model/flash_timing.h"

#include <utility>
#include <vector>

namespace devsim {

FlashTiming::FlashTiming(double erase_ms_per_block, double write_us_per_kib)
    : erase_s_(erase_ms_per_block / 1e3), write_s_per_byte_(write_us_per_kib / 1e6 / 1024) {}

FlashTiming::~FlashTiming() {
    stop();
}

void FlashTiming::answer_after(double seconds, std::function<void()> answer) {
    if (seconds <= 0) {
        answer();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        answer();
        return;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point start = busy_until_ > now ? busy_until_ : now;
    busy_until_ =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    held_.emplace(busy_until_, std::move(answer));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
}

void FlashTiming::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (held_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto due = held_.begin()->first;
        if (Clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        std::function<void()> answer = std::move(held_.begin()->second);
        held_.erase(held_.begin());
        lock.unlock();
        answer();
        lock.lock();
    }
}

void FlashTiming::stop() {
    std::vector<std::function<void()>> rest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& [due, answer] : held_) {
            rest.push_back(std::move(answer));
        }
        held_.clear();
        cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (auto& answer : rest) {
        answer();
    }
}

}  // namespace devsim
