// The capture of what the device does: its console (the pseudo-terminal),
// its standard error, its syslog records at /dev/log and the messages sent to
// the module sockets at /var/ipc.

#include "tools/devsim/run.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "messaging/ipc.h"
#include "tools/hostutil/hex.h"

namespace devsim {
namespace {

// ---- syslog records ------------------------------------------------------------

ojson parse_syslog(const std::string& rec, double t) {
    ojson r;
    r["t"] = std::round(t * 1e6) / 1e6;
    int pri = -1;
    size_t pos = 0;
    if (rec.size() > 2 && rec[0] == '<') {
        size_t close = rec.find('>');
        if (close != std::string::npos && close < 5) {
            pri = std::atoi(rec.c_str() + 1);
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " as glibc writes it
    if (rec.size() >= pos + 16 && rec[pos + 3] == ' ' && rec[pos + 6] == ' ' &&
        rec[pos + 9] == ':' && rec[pos + 12] == ':' && rec[pos + 15] == ' ') {
        pos += 16;
    }
    // the tag ("ident[pid]: "; empty for an empty ident)
    size_t colon = rec.find(": ", pos);
    if (colon != std::string::npos) {
        std::string tag = rec.substr(pos, colon - pos);
        if (tag.find(' ') == std::string::npos) {
            pos = colon + 2;
        }
    }
    std::string text = rec.substr(pos);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    r["priority"] = pri < 0 ? -1 : (pri & 7);
    r["facility"] = pri < 0 ? -1 : (pri >> 3);
    r["text"] = text;
    return r;
}

// ---- broadcasts ------------------------------------------------------------------

// One framed message from an accepted connection, by the messaging module's
// own wire rules.
std::vector<char> read_ipc_message(int conn) {
    int length = 0;
    char* msg = ipc_read_message(conn, &length);
    if (!msg) {
        return {};
    }
    std::vector<char> out(msg, msg + length);
    std::free(msg);
    return out;
}

}  // namespace

std::string module_socket_name(int module) {
    char path[128];
    ipc_socket_path(module, path, sizeof path);
    std::string p = path;
    return p.substr(p.rfind('/') + 1);
}

upg::UniqueFd bind_unix(int type, const std::string& path) {
    upg::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) {
        fail("cannot create a socket at " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fail("cannot bind " + path + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), 0777);
    return fd;
}

// The records waiting at /dev/log, each at the time it was sent.
void Run::drain_syslog() {
    char buf[8192];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    // The kernel stamps a record with the wall clock; the timeline runs on the
    // monotonic one (and, on the device clock, the device's time that stood
    // then). Their difference is taken now, so that a clock adjustment
    // during the run cannot misplace a record against its neighbours.
    // Each wall-clock reading is bracketed by two monotonic ones; the
    // narrowest bracket of a few gives the difference to within a
    // microsecond, even when the thread is preempted between readings.
    const DeviceClock& clock = timeline_.clock();
    double realtime_t0 = 0, narrowest = 1e9;
    for (int i = 0; i < 5; ++i) {
        timespec rt{};
        const double before = clock.host_now();
        ::clock_gettime(CLOCK_REALTIME, &rt);
        const double after = clock.host_now();
        if (after - before < narrowest) {
            narrowest = after - before;
            realtime_t0 = static_cast<double>(rt.tv_sec) + static_cast<double>(rt.tv_nsec) * 1e-9 -
                          (before + after) / 2;
        }
    }
    for (;;) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(log_sock_.get(), &msg, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        double host = clock.host_now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                const double sent = static_cast<double>(ts.tv_sec) +
                                    static_cast<double>(ts.tv_nsec) * 1e-9 - realtime_t0;
                host = std::clamp(sent, 0.0, host);
            }
        }
        const double t = clock.at_host(host);
        syslog_.push_back(parse_syslog(std::string(buf, static_cast<size_t>(n)), t));
    }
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
    take_stderr(held);
}

void Run::take_stderr(const std::string& data) {
    if (data.empty()) {
        return;
    }
    // Live even with --quiet: a sanitizer's report must not go unseen.
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(2, data.data() + off, data.size() - off);
        if (w <= 0) {
            break;
        }
        off += static_cast<size_t>(w);
    }
    stderr_partial_ += data;
    size_t nl;
    while ((nl = stderr_partial_.find('\n')) != std::string::npos) {
        stderr_lines_.add(stderr_partial_.substr(0, nl));
        stderr_partial_.erase(0, nl + 1);
    }
}

void Run::drain_stderr(bool final) {
    if (!err_pipe_) {
        return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(err_pipe_.get(), buf, sizeof buf);
        if (n == 0) {
            err_closed_ = true;
        }
        if (n <= 0) {
            break;
        }
        if (init_up_) {
            take_stderr(std::string(buf, static_cast<size_t>(n)));
        } else {
            stderr_held_.append(buf, static_cast<size_t>(n));
        }
    }
    if (final && !stderr_partial_.empty()) {
        stderr_lines_.add(stderr_partial_);
        stderr_partial_.clear();
    }
}

void Run::drain_stdout(bool final) {
    if (!pty_master_) {
        return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(pty_master_.get(), buf, sizeof buf);
        if (n < 0 && errno == EIO) {
            pty_closed_ = true;  // every holder of the terminal has gone
        }
        if (n <= 0) {
            break;
        }
        if (!opt_.quiet) {
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = ::write(1, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) {
                    break;
                }
                off += w;
            }
        }
        stdout_partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = stdout_partial_.find('\n')) != std::string::npos) {
            std::string line = stdout_partial_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            stdout_lines_.add(line);
            stdout_partial_.erase(0, nl + 1);
        }
    }
    if (final && !stdout_partial_.empty()) {
        stdout_lines_.add(stdout_partial_);
        stdout_partial_.clear();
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
    std::vector<char> msg = read_ipc_message(conn.get());
    if (msg.empty()) {
        timeline_.add_at(t, "broadcast_dropped", {{"destination", module}});
        return true;
    }
    int32_t w[5] = {0, 0, 0, 0, 0};
    std::memcpy(w, msg.data(), std::min<size_t>(msg.size(), sizeof w));
    nlohmann::json f = {{"destination", module}, {"length", w[0]}, {"type", w[1]},
                        {"sender", w[2]},        {"param1", w[3]}, {"param2", w[4]}};
    if (msg.size() > 20) {
        f["payload"] = hostutil::hex_encode(msg.data() + 20, msg.size() - 20);
    }
    timeline_.add_at(t, "broadcast", f);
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
