// The live progress of a batch on the terminal: jobs done of how many, the
// count of each outcome so far, and the time left, redrawn on one line of
// stderr. Quiet when stderr is not a terminal.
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
    // total: jobs of the batch; out: where it draws (a terminal), nullptr to
    // stay quiet; stderr is chosen by for_stderr().
    Progress(size_t total, std::FILE* out);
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

    size_t total_;
    std::FILE* out_;
    size_t done_ = 0;
    std::map<std::string, size_t> counts_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
    mutable std::mutex mu_;
};

}  // namespace devsim::batch
