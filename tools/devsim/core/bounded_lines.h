// A stream of lines for the report (the command's stdout or stderr), kept
// within bounds: the first and the last lines stay in memory and in the
// report, with the count of those left out; every line left out goes to a
// file beside the report, so a command that prints without end neither fills
// devsim's memory nor makes a report of hundreds of megabytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

class BoundedLines {
  public:
    static constexpr size_t kHead = 5000, kTail = 5000;

    // overflow_path: where the lines left out go ("" : nowhere).
    explicit BoundedLines(std::string overflow_path) : overflow_path_(std::move(overflow_path)) {}
    ~BoundedLines();
    BoundedLines(const BoundedLines&) = delete;
    BoundedLines& operator=(const BoundedLines&) = delete;

    void add(std::string line);
    size_t omitted() const { return omitted_; }
    // The head, then the tail.
    nlohmann::ordered_json lines() const;
    // Where the lines left out were written; empty when none were.
    const std::string& overflow_file() const { return written_ ? overflow_path_ : empty_; }

  private:
    std::string overflow_path_, empty_;
    std::vector<std::string> head_;
    std::deque<std::string> tail_;
    size_t omitted_ = 0;
    std::FILE* overflow_ = nullptr;
    bool written_ = false;
};

}  // namespace devsim
