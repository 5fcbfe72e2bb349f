#include "tools/devsim/model/denied_calls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/devsim/model/misc_filter.h"
#include "tools/devsim/model/timeline.h"
#include "tools/hostutil/file.h"

namespace devsim {
namespace {

struct Denied {
    const char* name;
    bool mounts;
};

// By name: libseccomp gives each its number on each architecture (and skips
// an architecture that has no such call, as x86-64 has no stime).
constexpr Denied kDenied[] = {
    {"mount", true},
    {"fsopen", true},
    {"fsconfig", true},
    {"fsmount", true},
    {"fspick", true},
    {"move_mount", true},
    {"open_tree", true},
    {"mount_setattr", true},
    {"pivot_root", true},
    {"init_module", false},
    {"finit_module", false},
    {"delete_module", false},
    {"kexec_load", false},
    {"kexec_file_load", false},
    {"open_by_handle_at", false},
    {"bpf", false},
    {"perf_event_open", false},
    {"swapon", false},
    {"swapoff", false},
    {"settimeofday", false},
    {"stime", false},
    {"clock_settime", false},
    {"clock_settime64", false},
    {"clock_adjtime", false},
    {"clock_adjtime64", false},
    {"adjtimex", false},
};

// The parent of a host pid, from its /proc entry (0 when it is gone).
pid_t parent_of(pid_t pid) {
    std::string status;
    if (!hostutil::read_file("/proc/" + std::to_string(pid) + "/status", status)) {
        return 0;
    }
    const size_t at = status.find("\nPPid:");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(status.c_str() + at + 6));
}

}  // namespace

bool add_denied_rules(scmp_filter_ctx ctx) {
    for (const Denied& d : kDenied) {
        const int nr = seccomp_syscall_resolve_name(d.name);
        if (nr != __NR_SCMP_ERROR && seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 0) != 0) {
            return false;
        }
    }
    return true;
}

DeniedCall denied_call(uint32_t arch, int nr) {
    char* name = seccomp_syscall_resolve_num_arch(arch, nr);
    DeniedCall out;
    if (name == nullptr) {
        return out;
    }
    for (const Denied& d : kDenied) {
        if (std::strcmp(d.name, name) == 0) {
            out = {d.name, d.mounts};
            break;
        }
    }
    std::free(name);
    return out;
}

void answer_denied(const seccomp_notif& req, const DeniedCall& call, pid_t keeper,
                   Timeline& timeline, seccomp_notif_resp& resp) {
    resp.id = req.id;
    resp.val = 0;
    resp.error = 0;
    resp.flags = 0;
    const pid_t pid = static_cast<pid_t>(req.pid);
    if (call.mounts && keeper > 0 && (pid == keeper || parent_of(pid) == keeper)) {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return;
    }
    timeline.add("denied", {{"call", call.name}, {"pid", static_cast<int>(pid)}});
    resp.error = -EPERM;
}

bool DeniedCallGuard::start(int socket_fd, pid_t keeper, Timeline& timeline) {
    const int listener = receive_misc_listener(socket_fd);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listener < 0 || stop_fd_ < 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return false;
    }
    thread_ =
        std::thread([this, listener, keeper, &timeline] { loop(listener, keeper, timeline); });
    return true;
}

void DeniedCallGuard::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) {
            // An eventfd write of one cannot fail here.
        }
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        ::close(stop_fd_);
        stop_fd_ = -1;
    }
}

void DeniedCallGuard::loop(int listener, pid_t keeper, Timeline& timeline) {
    seccomp_notif* req = nullptr;
    seccomp_notif_resp* resp = nullptr;
    if (seccomp_notify_alloc(&req, &resp) != 0) {
        ::close(listener);
        return;
    }
    for (;;) {
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0 || (fds[1].revents & POLLIN) == 0) {
            break;  // stopped, or every filtered process has ended
        }
        std::memset(req, 0, sizeof *req);
        if (seccomp_notify_receive(listener, req) != 0) {
            continue;  // the caller went away
        }
        const DeniedCall call = denied_call(req->data.arch, req->data.nr);
        if (call.name != nullptr) {
            answer_denied(*req, call, keeper, timeline, *resp);
        } else {
            resp->id = req->id;
            resp->val = 0;
            resp->error = 0;
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        if (seccomp_notify_id_valid(listener, req->id) == 0) {
            seccomp_notify_respond(listener, resp);
        }
    }
    seccomp_notify_free(req, resp);
    ::close(listener);
}

}  // namespace devsim
