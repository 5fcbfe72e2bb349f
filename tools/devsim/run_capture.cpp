// The run's capture of what the device does (core/capture.h): its console,
// its standard error (the keeper's own messages held until the device
// stands), its syslog records and the messages sent to the module sockets.

#include <sys/socket.h>
#include <sys/time.h>

#include "tools/devsim/core/capture.h"
#include "tools/devsim/run.h"

namespace devsim {

void Run::drain_syslog() {
    devsim::drain_syslog(log_sock_.get(), timeline_.clock(), syslog_);
}

// The first word of init: the sandbox stands, and what follows on standard
// error is the device's own.
void Run::device_up() {
    if (init_up_) {
        return;
    }
    init_up_ = true;
    std::string held;
    held.swap(stderr_held_);
    take_stderr(held.data(), held.size());
}

void Run::take_stderr(const char* data, size_t n) {
    // Live even with --quiet: a sanitizer's report must not go unseen.
    write_all(2, data, n);
    stderr_cut_.add(data, n, stderr_lines_);
}

void Run::drain_stderr(bool final) {
    if (!err_pipe_) {
        return;
    }
    const bool open = read_waiting(err_pipe_.get(), [this](const char* data, size_t n) {
        if (init_up_) {
            take_stderr(data, n);
        } else {
            stderr_held_.append(data, n);
        }
    });
    err_closed_ |= !open;
    if (final) {
        stderr_cut_.finish(stderr_lines_);
    }
}

void Run::drain_stdout(bool final) {
    if (!pty_master_) {
        return;
    }
    const bool open = read_waiting(pty_master_.get(), [this](const char* data, size_t n) {
        if (!opt_.quiet) {
            write_all(1, data, n);
        }
        stdout_cut_.add(data, n, stdout_lines_);
    });
    pty_closed_ |= !open;
    if (final) {
        stdout_cut_.finish(stdout_lines_);
    }
}

// Takes at most one waiting connection of the module's socket; false when
// none was waiting.
bool Run::accept_ipc(int module) {
    upg::UniqueFd conn(::accept4(ipc_socks_[module].get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
        return false;
    }
    // A sender writes its whole message right after connecting; one that
    // stalls must not stall the device's other services.
    struct timeval tv {
        0, 200000
    };
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Placed at the moment its sender connected (the model traps every
    // connect), so the timeline keeps the order the device sent its messages
    // in, across the fifteen sockets; without the model, when taken.
    struct ucred peer {};
    socklen_t peer_len = sizeof peer;
    std::optional<Stamp> sent;
    if (model_ && ::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0) {
        sent = model_->ipc_sent_at(module, peer.pid);
    }
    const Stamp t = sent ? *sent : timeline_.stamp();
    const std::optional<nlohmann::json> broadcast = read_broadcast(conn.get(), module);
    if (!broadcast) {
        timeline_.add_at(t, "broadcast_dropped", {{"destination", module}});
    } else {
        timeline_.add_at(t, "broadcast", *broadcast);
    }
    return true;
}

// The messages waiting on the fifteen sockets, one connection per socket per
// pass (each is placed at the time it was sent, see accept_ipc).
void Run::accept_all_ipc() {
    bool any = true;
    while (any) {
        any = false;
        for (int m = 1; m <= kModules; ++m) {
            any |= accept_ipc(m);
        }
    }
}

}  // namespace devsim
