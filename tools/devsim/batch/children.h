// Child runs of a batch: programs started with an argument vector (never
// through a shell), waited for, and all ended at once when the batch is
// interrupted.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace devsim::batch {

// Where a child's standard streams go; an empty path is /dev/null. Standard
// input is always /dev/null: a child of a batch never reads the terminal.
struct ChildIo {
    std::string stdout_path;
    std::string stderr_path;
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildEnd {
    bool started = false;  // false: it could not be started (error says why)
    int status = -1;       // exit status when it exited
    int signal = 0;        // the signal that ended it, 0 when it exited
    std::string error;
    bool ok() const { return started && signal == 0 && status == 0; }
};

// Starts argv[0] with argv, waits for it and says how it ended. While a batch
// is interrupted no child starts (started false, error "interrupted"), and a
// running one is sent SIGTERM, which a devsim answers by ending its device
// and cleaning up. Safe to call from several threads at once.
ChildEnd run_child(const std::vector<std::string>& argv, const ChildIo& io = {});

// Whether the batch was interrupted, and by which signal (0: not).
int interrupt_signal();

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT for the lifetime of the object:
// the first one ends every running child and stops new ones; the previous
// handlers come back (and the interruption is forgotten) when it goes. One
// at a time per process.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

}  // namespace devsim::batch
