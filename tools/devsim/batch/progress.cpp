/*
 * Keeps the counts of a batch and redraws them as one terminal line. Worker threads report through
 * done(), and mu_ guards the counts and the output together; the functions ending in _locked
 * expect the caller to hold it, as locking it again would deadlock.
 */
#include "tools/devsim/batch/progress.h"

#include <unistd.h>

#include <cmath>

namespace devsim::batch {

namespace {

constexpr size_t kBarWidth = 24;

std::string minutes_seconds(double seconds) {
    // Rounded to whole seconds and never negative: 125.4 gives 2:05. Hours stay in the minutes, so
    // 3661 gives 61:01.
    long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

Progress::Progress(size_t total, std::FILE* out)
    : total_(total), out_(out), start_(std::chrono::steady_clock::now()) {
    std::lock_guard<std::mutex> lock(mu_);
    draw_locked();
}

Progress Progress::for_stderr(size_t total) {
    // Without a terminal the stream is null: outcomes are still counted, but nothing is drawn.
    return Progress(total, ::isatty(STDERR_FILENO) ? stderr : nullptr);
}

std::string Progress::line_locked() const {
    // 5 of 8 jobs fill 5 * 24 / 8 = 15 cells; an empty batch shows a full bar and avoids dividing
    // by zero.
    size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
    std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') +
                       "] " + std::to_string(done_) + "/" + std::to_string(total_);
    for (const auto& [word, n] : counts_) {
        line += "  " + word + " " + std::to_string(n);
    }
    if (done_ > 0 && done_ < total_) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Mean time per finished job times the jobs left: 3 of 10 done in 30 seconds gives 10 * 7
        // = 70, shown as 1:10.
        double left = elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_);
        line += "  " + minutes_seconds(left) + " left";
    }
    return line;
}

void Progress::draw_locked() {
    if (out_ == nullptr || finished_) {
        return;
    }
    // \r and clear to the end of the line: the line only grows or shrinks in place.
    std::fprintf(out_, "\r%s\033[K", line_locked().c_str());
    std::fflush(out_);
}

void Progress::done(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    ++counts_[outcome];
    draw_locked();
}

void Progress::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ != nullptr && !finished_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    // From here on done() still counts but no longer draws, and a second finish() adds no newline.
    finished_ = true;
}

std::string Progress::line() const {
    std::lock_guard<std::mutex> lock(mu_);
    return line_locked();
}

}  // namespace devsim::batch
