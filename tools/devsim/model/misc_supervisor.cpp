// The misc device's by-value requests (watchdog, LED), trapped by a seccomp
// filter in the device and answered here.
#include "tools/devsim/model/device_model_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/uio.h>

#include "tools/devsim/model/clock_calls.h"
#include "tools/devsim/model/denied_calls.h"
#include "tools/devsim/model/misc_filter.h"
#include "tools/devsim/support/filter_handoff.h"

namespace devsim {
namespace {

// The caller's memory, read and written as the kernel would for the call.
bool read_mem(pid_t pid, uint64_t addr, void* out, size_t n) {
    iovec local{out, n}, remote{reinterpret_cast<void*>(addr), n};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool write_mem(pid_t pid, uint64_t addr, const void* in, size_t n) {
    iovec local{const_cast<void*>(in), n}, remote{reinterpret_cast<void*>(addr), n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// A timespec or timeval of the caller's layout: two 64-bit or two 32-bit fields.
bool read_pair(pid_t pid, uint64_t addr, bool wide, int64_t& a, int64_t& b) {
    if (wide) {
        int64_t v[2];
        if (!read_mem(pid, addr, v, sizeof v))
            return false;
        a = v[0];
        b = v[1];
    } else {
        int32_t v[2];
        if (!read_mem(pid, addr, v, sizeof v))
            return false;
        a = v[0];
        b = v[1];
    }
    return true;
}

bool write_pair(pid_t pid, uint64_t addr, bool wide, int64_t a, int64_t b) {
    if (wide) {
        const int64_t v[2] = {a, b};
        return write_mem(pid, addr, v, sizeof v);
    }
    const int32_t v[2] = {static_cast<int32_t>(a), static_cast<int32_t>(b)};
    return write_mem(pid, addr, v, sizeof v);
}

}  // namespace

// ---------------------------------------------------------------- misc

void DeviceModel::Impl::answer_misc(seccomp_notif* req, seccomp_notif_resp* resp) {
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = 0;
    // Only requests on the misc device are ours; the same numbers on any other
    // file run as the kernel would run them.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(req->pid),
                  static_cast<int>(req->data.args[0]));
    // Without a request to our own FUSE server (AT_STATX_DONT_SYNC: the
    // kernel's inode numbers): a thread of this process waiting on its own
    // mount could never be ended if the server thread were gone.
    struct statx stx {};
    const bool ours =
        !profile.misc_missing && statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_INO, &stx) == 0 &&
        makedev(stx.stx_dev_major, stx.stx_dev_minor) == misc_dev && stx.stx_ino == kMisc;
    if (!ours) {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return;
    }
    if (flash.dead()) {
        resp->error = -EIO;
        return;
    }
    const uint32_t request = static_cast<uint32_t>(req->data.args[1]);
    const uint32_t value = static_cast<uint32_t>(req->data.args[2]);
    const bool watchdog = request == kMiscWatchdog;
    std::lock_guard<std::mutex> lock(mutex);
    int& seen = watchdog ? watchdog_seen : led_seen;
    const int refuse = watchdog ? profile.watchdog_refuse : profile.led_refuse;
    const bool refused = refuse < 0 || seen < refuse;
    ++seen;
    timeline.add(watchdog ? "watchdog" : "led", {{"value", value}, {"refused", refused}});
    if (refused)
        resp->error = -EIO;
}

// ---------------------------------------------------------------- clock

// A call of the device clock (clock_calls.h). Returns true when resp is the
// answer now; false when the call sleeps: a timer of the clock answers it
// when the device's time reaches its deadline.
bool DeviceModel::Impl::answer_clock(int fd, const ClockCallInfo& info, seccomp_notif* req,
                                     seccomp_notif_resp* resp) {
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = 0;
    DeviceClock& clock = timeline.clock();
    const pid_t pid = static_cast<pid_t>(req->pid);
    const auto& a = req->data.args;
    const auto fault = [&] {
        resp->error = -EFAULT;
        return true;
    };
    const auto go_on = [&] {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return true;
    };
    // Checked before the caller's memory is touched, and again by the
    // caller of this function before the answer goes: the thread is still
    // the one that asked.
    if (seccomp_notify_id_valid(fd, req->id) != 0)
        return go_on();
    timespec now{};
    switch (info.call) {
        case ClockCall::get_time: {
            if (!clock.read(static_cast<clockid_t>(a[0]), now))
                return go_on();  // a CPU-time clock, or none: the kernel's answer
            if (a[1] == 0 || !write_pair(pid, a[1], info.wide, now.tv_sec, now.tv_nsec))
                return fault();
            return true;
        }
        case ClockCall::get_time_of_day: {
            clock.read(CLOCK_REALTIME, now);
            if (a[0] != 0 && !write_pair(pid, a[0], info.wide, now.tv_sec, now.tv_nsec / 1000))
                return fault();
            const int32_t zone[2] = {0, 0};
            if (a[1] != 0 && !write_mem(pid, a[1], zone, sizeof zone))
                return fault();
            return true;
        }
        case ClockCall::time: {
            clock.read(CLOCK_REALTIME, now);
            if (a[0] != 0) {
                const int64_t v = now.tv_sec;
                const int32_t v32 = static_cast<int32_t>(now.tv_sec);
                if (!(info.wide ? write_mem(pid, a[0], &v, sizeof v)
                                : write_mem(pid, a[0], &v32, sizeof v32)))
                    return fault();
            }
            resp->val = now.tv_sec;
            return true;
        }
        case ClockCall::sleep:
        case ClockCall::clock_sleep: {
            const bool plain = info.call == ClockCall::sleep;
            const clockid_t id = plain ? CLOCK_MONOTONIC : static_cast<clockid_t>(a[0]);
            const bool absolute = !plain && (a[1] & TIMER_ABSTIME) != 0;
            int64_t sec = 0, nsec = 0;
            if (!read_pair(pid, a[info.time_arg], info.wide, sec, nsec))
                return fault();
            if (sec < 0 || nsec < 0 || nsec >= 1000000000) {
                resp->error = -EINVAL;
                return true;
            }
            double due = 0;
            if (!clock.read(id, now))
                return go_on();  // a CPU-time clock: the kernel's own sleep
            if (absolute) {
                clock.device_time_of(
                    id, timespec{static_cast<time_t>(sec), static_cast<long>(nsec)}, due);
            } else {
                due = clock.now() + static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
            }
            if (due <= clock.now())
                return true;
            // The answer goes from the clock's thread, on a listener of its
            // own (this one may be closed before then).
            const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (own < 0)
                return go_on();
            const uint64_t id_to_answer = req->id;
            clock.at(due, [own, id_to_answer] {
                seccomp_notif_resp r{};
                r.id = id_to_answer;
                if (seccomp_notify_id_valid(own, id_to_answer) == 0)
                    seccomp_notify_respond(own, &r);
                close(own);
            });
            return false;
        }
        case ClockCall::poll_ms:
        case ClockCall::alarm:
            if (static_cast<int32_t>(a[info.time_arg]) <= 0)
                return go_on();
            break;
        case ClockCall::wait_timespec:
        case ClockCall::wait_timeval:
        case ClockCall::set_timer: {
            // A zero time (no wait, a timer disarmed) needs no clock.
            int64_t first = 0, second = 0, third = 0, fourth = 0;
            if (!read_pair(pid, a[info.time_arg], info.wide, first, second))
                return fault();
            if (info.call == ClockCall::set_timer &&
                !read_pair(pid, a[info.time_arg] + (info.wide ? 16 : 8), info.wide, third, fourth))
                return fault();
            // A timer's value is its second half (interval first).
            if ((info.call == ClockCall::set_timer ? (third | fourth) : (first | second)) == 0)
                return go_on();
            break;
        }
        case ClockCall::none:
            return go_on();
    }
    // A wait in time the device clock does not serve: refused where it is
    // seen, so that no wait of the device ever runs in the host's time.
    timeline.add("clock_unserved", {{"call", info.name}, {"pid", static_cast<int>(pid)}});
    resp->error = -ENOSYS;
    return true;
}

// Answers every listener handed over by supervise(); a listener whose
// filtered tasks have all ended reports POLLHUP and is closed.
void DeviceModel::Impl::misc_loop() {
    seccomp_notif* req = nullptr;
    seccomp_notif_resp* resp = nullptr;
    if (seccomp_notify_alloc(&req, &resp) != 0)
        return;
    for (;;) {
        std::vector<pollfd> fds = {{misc_stop_fd, POLLIN, 0}, {misc_wake_fd, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int fd : listeners)
                fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0) {
            uint64_t n;
            if (read(misc_wake_fd, &n, sizeof n) < 0) {
                // Nothing to drain.
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            if ((fds[i].revents & POLLIN) != 0) {
                // The clock stands still while a request is taken and served.
                DeviceClock::Busy busy(timeline.clock());
                std::memset(req, 0, sizeof *req);
                if (seccomp_notify_receive(fd, req) != 0)
                    continue;  // the caller went away
                if (req->data.nr == SYS_connect && req->data.arch == seccomp_arch_native()) {
                    // Recorded before it runs: the sender is held until answered.
                    connects.record(static_cast<pid_t>(req->pid), req->data.args[1],
                                    req->data.args[2], timeline.stamp());
                    resp->id = req->id;
                    resp->val = 0;
                    resp->error = 0;
                    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                } else if (const ClockCallInfo info = clock_call_info(req->data.arch, req->data.nr);
                           info.call != ClockCall::none) {
                    if (!answer_clock(fd, info, req, resp))
                        continue;  // asleep: a timer answers
                } else if (const DeniedCall call = denied_call(req->data.arch, req->data.nr);
                           call.name != nullptr) {
                    answer_denied(*req, call, timeline, *resp);
                } else {
                    answer_misc(req, resp);
                }
                if (seccomp_notify_id_valid(fd, req->id) == 0)
                    seccomp_notify_respond(fd, resp);
            } else if (fds[i].revents != 0) {
                std::lock_guard<std::mutex> lock(mutex);
                listeners.erase(std::find(listeners.begin(), listeners.end(), fd));
                close(fd);
            }
        }
    }
    seccomp_notify_free(req, resp);
}

bool DeviceModel::install_misc_filter(int socket_fd) {
    MiscFilter filter;
    return prepare_misc_filter(filter) && install_prepared_misc_filter(filter, socket_fd);
}

bool DeviceModel::supervise(int socket_fd, std::string& error) {
    Impl& m = *impl_;
    if (m.session == nullptr) {
        error = "device model: start must come before supervise";
        return false;
    }
    const int fd = receive_listener(socket_fd);
    if (fd < 0) {
        error =
            "the device's misc-request filter could not be installed (seccomp user notification)";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.listeners.push_back(fd);
    }
    const uint64_t one = 1;
    if (write(m.misc_wake_fd, &one, sizeof one) < 0) {
        // An eventfd write of one cannot fail here.
    }
    return true;
}

}  // namespace devsim
