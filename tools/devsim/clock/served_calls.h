// The calls of the device clock (clock_calls.h) served for a device program
// whose call the seccomp filter handed over: times read from the device
// clock and written in the caller's memory, sleeps answered by a timer of
// the clock once the device's time reaches their end, and waits with a
// time-out the clock does not serve refused.
#pragma once

#include <seccomp.h>

#include "tools/devsim/clock/clock_calls.h"
#include "tools/devsim/clock/device_clock.h"

namespace devsim {

enum class Served {
    answered,  // resp is the answer now
    asleep,    // a timer of the clock answers it (on a listener of its own)
    unserved,  // a wait in time the clock does not serve: resp refuses it (ENOSYS)
};

// Serves the call of req (listener fd) as info says it is.
Served serve_clock_call(DeviceClock& clock, int fd, const ClockCallInfo& info,
                        const seccomp_notif& req, seccomp_notif_resp& resp);

}  // namespace devsim
