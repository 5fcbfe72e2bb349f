// The run's time-out on the device clock. A device that computes without
// rest keeps its time still, and the time-out, a deadline of that clock,
// would never come. It comes all the same once the device has used the
// time-out in CPU time since its clock last moved (a device that computes
// without end), or once the clock has stood still for ten times the
// time-out in the host's time (a device held by something no look can
// see). A loaded host that leaves the device little CPU slows it without
// ending it.
#pragma once

#include <cstdint>

namespace devsim {

class HeldClock {
  public:
    // What the run sees of the clock and the device at one look.
    struct Look {
        uint64_t moves;      // DeviceClock::moves()
        double cpu_seconds;  // DeviceTasks::cpu_seconds()
        double held_for;     // DeviceClock::held_for(), host seconds
    };
    // Why the clock was judged held: the CPU and host seconds since it last moved.
    struct Held {
        double cpu_seconds = 0, host_seconds = 0;
    };

    explicit HeldClock(double timeout) : timeout_(timeout) {}
    // True once the clock has been held past the time-out (why set).
    bool held(const Look& look, Held& why);

  private:
    double timeout_;
    uint64_t moves_seen_ = 0;
    double cpu_at_move_ = 0;
};

}  // namespace devsim
