// Test helpers: capture what a piece of code writes to standard output, and
// receive the syslog records sent to /dev/log (inside an isolated test, where
// /dev is the test's own).
#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace testsupport {

// Runs fn with standard output redirected to a pipe-backed file; returns what
// it printed (stdout is flushed before and after).
template <typename Fn>
std::string capture_stdout(Fn&& fn);

// A datagram socket bound at a path (default /dev/log) that collects syslog
// records ("<PRI>..." texts) sent to it.
class SyslogSink {
  public:
    explicit SyslogSink(const char* path = "/dev/log");
    ~SyslogSink();
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;
    // Records received so far (waits up to timeout_ms for at least `want`).
    std::vector<std::string> records(size_t want = 0, int timeout_ms = 1000);
    bool ok() const { return fd_.valid(); }

  private:
    upg::UniqueFd fd_;
    std::string path_;
    std::vector<std::string> got_;
};

std::string capture_stdout_impl(void (*fn)(void*), void* ctx);

template <typename Fn>
std::string capture_stdout(Fn&& fn) {
    auto thunk = [](void* p) { (*static_cast<Fn*>(p))(); };
    return capture_stdout_impl(thunk, &fn);
}

}  // namespace testsupport
