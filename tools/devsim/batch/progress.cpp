#include "tools/devsim/batch/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

namespace devsim::batch {

namespace {

constexpr size_t kBarWidth = 24;

std::string minutes_seconds(double seconds) {
    long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

Progress::Progress(size_t total, std::FILE* out, Style style, double every_seconds)
    : total_(total),
      out_(out),
      style_(style),
      every_(every_seconds),
      start_(std::chrono::steady_clock::now()) {
    last_log_ = start_;
    std::lock_guard<std::mutex> lock(mu_);
    draw_locked();
}

Progress Progress::for_stderr(size_t total) {
    return Progress(total, stderr, ::isatty(STDERR_FILENO) ? Style::kTerminal : Style::kLog);
}

// The terminal's width; 80 when it does not say.
size_t Progress::columns() const {
    struct winsize ws {};
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

std::string Progress::line_locked() const {
    size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
    std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') +
                       "] " + std::to_string(done_) + "/" + std::to_string(total_);
    for (const auto& [word, n] : counts_) {
        line += "  " + word + " " + std::to_string(n);
    }
    if (done_ > 0 && done_ < total_) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        double left = elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_);
        line += "  " + minutes_seconds(left) + " left";
    }
    return line;
}

void Progress::draw_locked() {
    if (out_ == nullptr || finished_) {
        return;
    }
    if (style_ == Style::kLog) {
        const auto now = std::chrono::steady_clock::now();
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

void Progress::done(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    ++counts_[outcome];
    draw_locked();
}

void Progress::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ != nullptr && !finished_ && style_ == Style::kTerminal) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    finished_ = true;
}

std::string Progress::line() const {
    std::lock_guard<std::mutex> lock(mu_);
    return line_locked();
}

}  // namespace devsim::batch
