// The system calls through which a device program reads or waits for time,
// as the device clock serves them: the seccomp rules that hand them to the
// model's supervisor, and what each call is on each architecture the kernel
// runs (the native one, 32-bit x86 and x32).
#pragma once

#include <seccomp.h>

#include <cstdint>
#include <string>

namespace devsim {

enum class ClockCall {
    none,
    get_time,         // clock_gettime, clock_gettime64
    get_time_of_day,  // gettimeofday
    time,             // time
    sleep,            // nanosleep
    clock_sleep,      // clock_nanosleep, clock_nanosleep_time64
    // Waits with a time-out the device clock does not serve: a call with a
    // real time-out is refused (ENOSYS) and put on the timeline, never left
    // to wait in the host's time.
    poll_ms,        // poll, epoll_wait, epoll_pwait: int milliseconds (arg idx)
    wait_timespec,  // ppoll, pselect6, epoll_pwait2, futex, semtimedop, rt_sigtimedwait, ...
    wait_timeval,   // select
    alarm,          // alarm
    set_timer,      // setitimer, timer_settime, timerfd_settime
};

struct ClockCallInfo {
    ClockCall call = ClockCall::none;
    bool wide = true;   // 64-bit time fields (native, x32, the *64 calls); else 32-bit
    int time_arg = -1;  // for the waits: the argument that holds the time-out
    const char* name = "";
};

// Adds the rules of the device clock to a filter whose architectures are set.
bool add_clock_rules(scmp_filter_ctx ctx);

// What the call (architecture and number of a notification) is.
ClockCallInfo clock_call_info(uint32_t arch, int nr);

}  // namespace devsim
