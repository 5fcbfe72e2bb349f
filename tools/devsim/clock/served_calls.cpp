#include "tools/devsim/clock/served_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tools/devsim/clock/caller_memory.h"

namespace devsim {
namespace {

// A timespec or timeval of the caller's layout: two 64-bit or two 32-bit fields.
bool read_pair(pid_t pid, uint64_t addr, bool wide, int64_t& a, int64_t& b) {
    if (wide) {
        int64_t v[2];
        if (!read_caller(pid, addr, v, sizeof v))
            return false;
        a = v[0];
        b = v[1];
    } else {
        int32_t v[2];
        if (!read_caller(pid, addr, v, sizeof v))
            return false;
        a = v[0];
        b = v[1];
    }
    return true;
}

bool write_pair(pid_t pid, uint64_t addr, bool wide, int64_t a, int64_t b) {
    if (wide) {
        const int64_t v[2] = {a, b};
        return write_caller(pid, addr, v, sizeof v);
    }
    const int32_t v[2] = {static_cast<int32_t>(a), static_cast<int32_t>(b)};
    return write_caller(pid, addr, v, sizeof v);
}

// A call's answer: the kernel runs the call itself.
Served go_on(seccomp_notif_resp& resp) {
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return Served::answered;
}

Served fault(seccomp_notif_resp& resp) {
    resp.error = -EFAULT;
    return Served::answered;
}

// clock_gettime, gettimeofday and time: the device clock's time.
Served serve_read(const DeviceClock& clock, const ClockCallInfo& info, pid_t pid, const __u64* a,
                  seccomp_notif_resp& resp) {
    timespec now{};
    switch (info.call) {
        case ClockCall::get_time:
            if (!clock.read(static_cast<clockid_t>(a[0]), now))
                return go_on(resp);  // a CPU-time clock, or none: the kernel's answer
            if (a[1] == 0 || !write_pair(pid, a[1], info.wide, now.tv_sec, now.tv_nsec))
                return fault(resp);
            return Served::answered;
        case ClockCall::get_time_of_day: {
            clock.read(CLOCK_REALTIME, now);
            if (a[0] != 0 && !write_pair(pid, a[0], info.wide, now.tv_sec, now.tv_nsec / 1000))
                return fault(resp);
            const int32_t zone[2] = {0, 0};
            if (a[1] != 0 && !write_caller(pid, a[1], zone, sizeof zone))
                return fault(resp);
            return Served::answered;
        }
        default: {  // time
            clock.read(CLOCK_REALTIME, now);
            if (a[0] != 0) {
                const int64_t v = now.tv_sec;
                const int32_t v32 = static_cast<int32_t>(now.tv_sec);
                if (!(info.wide ? write_caller(pid, a[0], &v, sizeof v)
                                : write_caller(pid, a[0], &v32, sizeof v32)))
                    return fault(resp);
            }
            resp.val = now.tv_sec;
            return Served::answered;
        }
    }
}

// nanosleep and clock_nanosleep: answered by a timer of the clock at their end.
Served serve_sleep(DeviceClock& clock, int fd, const ClockCallInfo& info, const seccomp_notif& req,
                   seccomp_notif_resp& resp) {
    const auto& a = req.data.args;
    const pid_t pid = static_cast<pid_t>(req.pid);
    const bool plain = info.call == ClockCall::sleep;
    const clockid_t id = plain ? CLOCK_MONOTONIC : static_cast<clockid_t>(a[0]);
    const bool absolute = !plain && (a[1] & TIMER_ABSTIME) != 0;
    int64_t sec = 0, nsec = 0;
    if (!read_pair(pid, a[info.time_arg], info.wide, sec, nsec))
        return fault(resp);
    if (sec < 0 || nsec < 0 || nsec >= 1000000000) {
        resp.error = -EINVAL;
        return Served::answered;
    }
    timespec now{};
    double due = 0;
    if (!clock.read(id, now))
        return go_on(resp);  // a CPU-time clock: the kernel's own sleep
    if (absolute) {
        clock.device_time_of(id, timespec{static_cast<time_t>(sec), static_cast<long>(nsec)}, due);
    } else {
        due = clock.now() + static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
    }
    if (due <= clock.now())
        return Served::answered;
    // The answer goes from the clock's thread, on a listener of its own
    // (this one may be closed before then).
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return go_on(resp);
    const uint64_t id_to_answer = req.id;
    clock.at(due, [own, id_to_answer] {
        seccomp_notif_resp r{};
        r.id = id_to_answer;
        if (seccomp_notify_id_valid(own, id_to_answer) == 0)
            seccomp_notify_respond(own, &r);
        close(own);
    });
    return Served::asleep;
}

// The waits and timers with a time-out: one of no time needs no clock, and
// the kernel runs it; any other is not served.
Served judge_wait(const ClockCallInfo& info, pid_t pid, const __u64* a, seccomp_notif_resp& resp) {
    if (info.call == ClockCall::poll_ms || info.call == ClockCall::alarm) {
        return static_cast<int32_t>(a[info.time_arg]) <= 0 ? go_on(resp) : Served::unserved;
    }
    int64_t first = 0, second = 0, third = 0, fourth = 0;
    if (!read_pair(pid, a[info.time_arg], info.wide, first, second))
        return fault(resp);
    if (info.call == ClockCall::set_timer &&
        !read_pair(pid, a[info.time_arg] + (info.wide ? 16 : 8), info.wide, third, fourth))
        return fault(resp);
    // A timer's value is its second half (interval first).
    if ((info.call == ClockCall::set_timer ? (third | fourth) : (first | second)) == 0)
        return go_on(resp);
    return Served::unserved;
}

}  // namespace

Served serve_clock_call(DeviceClock& clock, int fd, const ClockCallInfo& info,
                        const seccomp_notif& req, seccomp_notif_resp& resp) {
    resp.id = req.id;
    resp.val = 0;
    resp.error = 0;
    resp.flags = 0;
    // Checked before the caller's memory is touched, and again by the
    // caller of this function before the answer goes: the thread is still
    // the one that asked.
    if (seccomp_notify_id_valid(fd, req.id) != 0)
        return go_on(resp);
    const pid_t pid = static_cast<pid_t>(req.pid);
    Served served = Served::unserved;
    switch (info.call) {
        case ClockCall::get_time:
        case ClockCall::get_time_of_day:
        case ClockCall::time:
            return serve_read(clock, info, pid, req.data.args, resp);
        case ClockCall::sleep:
        case ClockCall::clock_sleep:
            return serve_sleep(clock, fd, info, req, resp);
        case ClockCall::none:
            return go_on(resp);
        default:
            served = judge_wait(info, pid, req.data.args, resp);
            break;
    }
    if (served == Served::unserved) {
        // Refused where it is seen, so that no wait of the device ever runs
        // in the host's time.
        resp.error = -ENOSYS;
    }
    return served;
}

}  // namespace devsim
