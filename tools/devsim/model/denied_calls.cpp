/*
 * Turns one table of call names into both halves of the refusal: filter rules that notify a
 * supervisor, and the lookup that recognises a notified call. A guard thread takes the filter's
 * listener from a socket, waits on it together with an eventfd, and answers each notification it
 * receives: a table entry gets EPERM and a timeline event, another call is let through. The
 * timeline is held by reference, so it must outlive the thread, which stop() ends.
 */
#include "tools/devsim/model/denied_calls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/devsim/model/timeline.h"
#include "tools/devsim/support/filter_handoff.h"

namespace devsim {
namespace {

// Every way to mount (umount stays: the program unmounts /config), modules,
// kexec, file handles, bpf, perf events, swap, and setting the host's clocks.
// By name: libseccomp gives each its number on each architecture (and skips
// an architecture that has no such call, as x86-64 has no stime).
constexpr const char* kDenied[] = {
    "mount",        "fsopen",          "fsconfig",        "fsmount",         "fspick",
    "move_mount",   "open_tree",       "mount_setattr",   "pivot_root",      "init_module",
    "finit_module", "delete_module",   "kexec_load",      "kexec_file_load", "open_by_handle_at",
    "bpf",          "perf_event_open", "swapon",          "swapoff",         "settimeofday",
    "stime",        "clock_settime",   "clock_settime64", "clock_adjtime",   "clock_adjtime64",
    "adjtimex",
};

}  // namespace

bool add_denied_rules(scmp_filter_ctx ctx) {
    for (const char* call : kDenied) {
        const int nr = seccomp_syscall_resolve_name(call);
        // A name libseccomp does not know is skipped; a rule that cannot be added fails the whole
        // call, with the earlier rules still in ctx.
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
    for (const char* call : kDenied) {
        if (std::strcmp(call, name) == 0) {
            // Points into kDenied, not at the resolved name, which is freed below; the result
            // therefore stays valid for the caller.
            out.name = call;
            break;
        }
    }
    std::free(name);
    return out;
}

void answer_denied(const seccomp_notif& req, const DeniedCall& call, Timeline& timeline,
                   seccomp_notif_resp& resp) {
    resp.id = req.id;
    resp.val = 0;
    // The kernel takes a negated errno here. call.name must not be null: loop() checks that first.
    resp.error = -EPERM;
    resp.flags = 0;
    timeline.add("denied", {{"call", call.name}, {"pid", static_cast<int>(req.pid)}});
}

bool DeniedCallGuard::start(int socket_fd, Timeline& timeline) {
    const int listener = receive_listener(socket_fd);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listener < 0 || stop_fd_ < 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        // An eventfd that was opened stays in stop_fd_ for stop() to close.
        return false;
    }
    thread_ = std::thread([this, listener, &timeline] { loop(listener, timeline); });
    return true;
}

void DeniedCallGuard::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) {
            // An eventfd write of one cannot fail here.
        }
        // Joined before the close, since the loop still polls stop_fd_. A second stop(), as from
        // the destructor, finds nothing left to do.
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        ::close(stop_fd_);
        stop_fd_ = -1;
    }
}

void DeniedCallGuard::loop(int listener, Timeline& timeline) {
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
        // The kernel rejects a receive buffer that is not zeroed, and req is reused each round.
        std::memset(req, 0, sizeof *req);
        if (seccomp_notify_receive(listener, req) != 0) {
            continue;  // the caller went away
        }
        const DeniedCall call = denied_call(req->data.arch, req->data.nr);
        if (call.name != nullptr) {
            answer_denied(*req, call, timeline, *resp);
        } else {
            resp->id = req->id;
            // resp may still hold -EPERM from the last round; the kernel accepts the continue flag
            // only with val and error both zero.
            resp->val = 0;
            resp->error = 0;
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        // The caller may have died since the receive, leaving nobody to answer.
        if (seccomp_notify_id_valid(listener, req->id) == 0) {
            seccomp_notify_respond(listener, resp);
        }
    }
    seccomp_notify_free(req, resp);
    ::close(listener);
}

}  // namespace devsim
