// The live progress of a batch: jobs done of how many, the count of each
// outcome so far, and the time left. On a terminal it is one line redrawn in
// place, cut to the terminal's width so that it never wraps; on a pipe (a CI
// log) a line of its own every ten seconds or so, so that a long batch is
// never silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace devsim::batch {

class Progress {
  public:
    enum class Style { kTerminal, kLog };
    // total: jobs of the batch; out: where it draws, nullptr to stay quiet;
    // style: redrawn in place, or a line at most every every_seconds (the
    // first after that long). for_stderr() picks the style by what stderr is.
    Progress(size_t total, std::FILE* out, Style style = Style::kTerminal,
             double every_seconds = 10);
    static Progress for_stderr(size_t total);

    // One job done with this outcome word. Thread-safe.
    void done(const std::string& outcome);
    // Ends the line (once), so that what follows starts on a clean one.
    void finish();

    // The line as drawn now (without the carriage return), for tests.
    std::string line() const;

  private:
    std::string line_locked() const;
    void draw_locked();
    size_t columns() const;

    size_t total_;
    std::FILE* out_;
    Style style_;
    std::chrono::duration<double> every_;
    std::chrono::steady_clock::time_point last_log_;
    size_t done_ = 0;
    std::map<std::string, size_t> counts_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
    mutable std::mutex mu_;
};

}  // namespace devsim::batch
