#include "tools/devsim/batch/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <vector>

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

double seconds_between(Progress::Clock::time_point a, Progress::Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// When the last job would end: the running jobs each take the mean in all,
// the queued ones the mean each, every lane taking the next job as it comes
// free. Seconds from now.
double finish_in(std::vector<double> free_in, size_t queued, double mean) {
    std::priority_queue<double, std::vector<double>, std::greater<>> lanes(free_in.begin(),
                                                                           free_in.end());
    double last = lanes.empty() ? 0 : *std::max_element(free_in.begin(), free_in.end());
    for (size_t i = 0; i < queued && !lanes.empty(); ++i) {
        const double end = lanes.top() + mean;
        lanes.pop();
        lanes.push(end);
        last = std::max(last, end);
    }
    return last;
}

}  // namespace

Progress::Progress(size_t total, std::FILE* out, Style style, double every_seconds,
                   std::function<Clock::time_point()> now, std::string label)
    : total_(total),
      out_(out),
      style_(style),
      every_(every_seconds),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      start_(now_()),
      label_(std::move(label)) {
    last_log_ = start_;
    std::lock_guard<std::mutex> lock(mu_);
    draw_locked();
    // The clock moves between the jobs' ends too: a line that stood still
    // for a minute would look hung.
    if (out_ != nullptr && !now) {
        ticker_ = std::thread([this] { tick_loop(); });
    }
}

Progress::~Progress() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        finished_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
}

Progress Progress::for_stderr(size_t total, std::string label) {
    return Progress(total, stderr, ::isatty(STDERR_FILENO) ? Style::kTerminal : Style::kLog, 10,
                    nullptr, std::move(label));
}

void Progress::tick_loop() {
    // A log line is due every every_: looked at every second (or sooner).
    const auto period =
        std::clamp(every_, std::chrono::duration<double>(0.01), std::chrono::duration<double>(1));
    std::unique_lock<std::mutex> lock(mu_);
    while (!finished_) {
        wake_.wait_for(lock, period);
        draw_locked();
    }
}

// The terminal's width; 80 when it does not say.
size_t Progress::columns() const {
    struct winsize ws {};
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

// "0:12" spent, then what is left: "estimating" until a job has ended (no
// duration to go by), "about 0:40 left" from the finished jobs' mean
// duration and the jobs running and queued, "finishing" when the running
// jobs have outlasted the mean and none waits.
std::string Progress::time_locked() const {
    const auto now = now_();
    std::string t = minutes_seconds(seconds_between(start_, now));
    if (done_ >= total_) {
        return t;
    }
    if (done_ == 0) {
        return t + ", estimating";
    }
    const double mean = done_seconds_ / static_cast<double>(done_);
    std::vector<double> free_in;
    for (const auto& [job, since] : running_) {
        free_in.push_back(std::max(0.0, mean - seconds_between(since, now)));
    }
    free_in.resize(std::max({lanes_, running_.size(), size_t{1}}), 0.0);
    const size_t queued = total_ - done_ - std::min(running_.size(), total_ - done_);
    const double left = finish_in(std::move(free_in), queued, mean);
    if (queued == 0 && left < 0.5) {
        return t + ", finishing";
    }
    // A job that waits takes its time: never "0:00 left" before it ran.
    return t + ", about " + minutes_seconds(std::max(left, queued > 0 ? 1.0 : 0.0)) + " left";
}

std::string Progress::line_locked() const {
    size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
    std::string line = (label_.empty() ? "" : label_ + " ") + "[" + std::string(filled, '#') +
                       std::string(kBarWidth - filled, '.') + "] " + std::to_string(done_) + "/" +
                       std::to_string(total_) + "  " + time_locked();
    for (const auto& [word, n] : counts_) {
        line += "  " + word + " " + std::to_string(n);
    }
    return line;
}

void Progress::draw_locked() {
    if (out_ == nullptr || finished_) {
        return;
    }
    if (style_ == Style::kLog) {
        const auto now = now_();
        if (now - last_log_ < every_) {
            return;
        }
        last_log_ = now;
        std::fprintf(out_, "%s\n", line_locked().c_str());
        std::fflush(out_);
        return;
    }
    // \r and clear to the end of the line: the line only grows or shrinks in
    // place. One column short of the width: a terminal that wraps at its
    // last column would leave the line behind on every redraw.
    std::string line = line_locked();
    const size_t width = columns();
    if (line.size() >= width) {
        line.resize(width > 1 ? width - 1 : 0);
    }
    std::fprintf(out_, "\r%s\033[K", line.c_str());
    std::fflush(out_);
}

void Progress::started(size_t job) {
    std::lock_guard<std::mutex> lock(mu_);
    running_[job] = now_();
    lanes_ = std::max(lanes_, running_.size());
}

void Progress::done(size_t job, const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = now_();
    const auto it = running_.find(job);
    done_seconds_ += seconds_between(it != running_.end() ? it->second : start_, now);
    if (it != running_.end()) {
        running_.erase(it);
    }
    ++done_;
    ++counts_[outcome];
    draw_locked();
}

void Progress::finish() {
    end("\n");
}

void Progress::vanish() {
    end("\r\033[K");
}

void Progress::end(const char* terminal_end) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (out_ != nullptr && !finished_ && style_ == Style::kTerminal) {
            std::fputs(terminal_end, out_);
            std::fflush(out_);
        }
        finished_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) {
        ticker_.join();
    }
}

void Progress::set_label(std::string label) {
    std::lock_guard<std::mutex> lock(mu_);
    label_ = std::move(label);
    draw_locked();
}

std::string Progress::line() const {
    std::lock_guard<std::mutex> lock(mu_);
    return line_locked();
}

}  // namespace devsim::batch
