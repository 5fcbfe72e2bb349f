// The live progress of a batch: jobs done of how many, the time spent and
// the time left, the count of each outcome so far. On a terminal it is one
// line redrawn in place every second, cut to the terminal's width so that it
// never wraps; on a pipe (a CI log) a line of its own every ten seconds or
// so, so that a long batch is never silent, whether or not a job ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace devsim::batch {

class Progress {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Style { kTerminal, kLog };
    // total: jobs of the batch; out: where it draws, nullptr to stay quiet;
    // style: redrawn in place every second, or a line every every_seconds
    // (the first after that long). now: the clock (tests give their own; it
    // draws on done() alone then); label: words drawn before the bar, what
    // the batch is doing. for_stderr() picks the style by what stderr is.
    Progress(size_t total, std::FILE* out, Style style = Style::kTerminal,
             double every_seconds = 10, std::function<Clock::time_point()> now = nullptr,
             std::string label = {});
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    static Progress for_stderr(size_t total, std::string label = {});

    // Job `job` started, and ended with this outcome word. Thread-safe.
    void started(size_t job);
    void done(size_t job, const std::string& outcome);
    // Ends the line (once), so that what follows starts on a clean one.
    void finish();
    // Ends it (once) leaving nothing: a terminal's line is cleared, for a
    // step whose line gives way to the next one's.
    void vanish();
    // Words drawn before the bar from now on.
    void set_label(std::string label);

    // The line as drawn now (without the carriage return), for tests.
    std::string line() const;

  private:
    std::string line_locked() const;
    void end(const char* terminal_end);
    std::string time_locked() const;
    void draw_locked();
    size_t columns() const;
    void tick_loop();

    size_t total_;
    std::FILE* out_;
    Style style_;
    std::chrono::duration<double> every_;
    std::function<Clock::time_point()> now_;
    Clock::time_point start_, last_log_;
    std::string label_;
    size_t done_ = 0;
    size_t lanes_ = 0;         // the most jobs seen running at once
    double done_seconds_ = 0;  // the finished jobs' time, summed
    std::map<size_t, Clock::time_point> running_;
    std::map<std::string, size_t> counts_;
    bool finished_ = false;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::thread ticker_;
};

}  // namespace devsim::batch
