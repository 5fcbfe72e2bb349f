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

#include "tools/devsim/clock/clock_calls.h"
#include "tools/devsim/clock/served_calls.h"
#include "tools/devsim/model/denied_calls.h"
#include "tools/devsim/model/misc_filter.h"
#include "tools/devsim/support/filter_handoff.h"

namespace devsim {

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

// A call of the device clock (clock/served_calls.h). Returns true when resp
// is the answer now; false when the call sleeps: a timer of the clock
// answers it when the device's time reaches its deadline.
bool DeviceModel::Impl::answer_clock(int fd, const ClockCallInfo& info, seccomp_notif* req,
                                     seccomp_notif_resp* resp) {
    const Served served = serve_clock_call(timeline.clock(), fd, info, *req, *resp);
    if (served == Served::unserved) {
        timeline.add("clock_unserved", {{"call", info.name}, {"pid", static_cast<int>(req->pid)}});
    }
    return served != Served::asleep;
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
