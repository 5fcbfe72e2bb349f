// The device clock's look at the device's threads, from the host's /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devsim {

// Every descendant of pid (host pids), parents before their children.
void read_children(pid_t pid, std::vector<pid_t>& out);

// The device clock's look at the device's threads: quiet() is true when
// every thread of init and its descendants waits in the kernel (sleeping,
// or gone) and none has run since the previous look (its count of context
// switches is the same, and no thread came or went). A thread that runs, or
// one stopped for the tracer, keeps the clock still. Called from one thread.
class DeviceTasks {
  public:
    explicit DeviceTasks(pid_t init) : init_(init) {}
    // why: the first thread that does not wait, or that the threads changed.
    bool quiet(std::string& why);
    // The CPU time the device's threads have been seen to use, from the first
    // look on (a thread that ends between two looks takes its last share with
    // it). Any thread may ask.
    double cpu_seconds() const { return static_cast<double>(cpu_ns_.load()) * 1e-9; }

  private:
    pid_t init_;
    std::map<pid_t, long> last_;         // thread -> context switches at the last look
    std::map<pid_t, int64_t> cpu_last_;  // thread -> nanoseconds on a CPU at the last look
    std::atomic<int64_t> cpu_ns_{0};
};

}  // namespace devsim
