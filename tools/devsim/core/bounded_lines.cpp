/*
 * Lines fill the head first, then pass through the tail, a sliding window whose oldest line drops
 * out to the file.
 */
#include "tools/devsim/core/bounded_lines.h"

namespace devsim {

BoundedLines::~BoundedLines() {
    if (overflow_ != nullptr) {
        std::fclose(overflow_);
    }
}

void BoundedLines::add(std::string line) {
    if (head_.size() < kHead) {
        head_.push_back(std::move(line));
        return;
    }
    tail_.push_back(std::move(line));
    if (tail_.size() <= kTail) {
        return;
    }
    // The oldest line of the tail is left out of the report, into the file.
    ++omitted_;
    // The file is opened at the first line dropped; a failed open is tried again at the next.
    if (!overflow_path_.empty() && overflow_ == nullptr && !written_) {
        overflow_ = std::fopen(overflow_path_.c_str(), "w");
        written_ = overflow_ != nullptr;
    }
    if (overflow_ != nullptr) {
        std::fputs(tail_.front().c_str(), overflow_);
        std::fputc('\n', overflow_);
    }
    tail_.pop_front();
}

// Nothing marks the gap between head and tail; omitted() gives its size.
nlohmann::ordered_json BoundedLines::lines() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const std::string& l : head_) {
        out.push_back(l);
    }
    for (const std::string& l : tail_) {
        out.push_back(l);
    }
    return out;
}

}  // namespace devsim
