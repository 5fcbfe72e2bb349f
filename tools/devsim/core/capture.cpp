#include "tools/devsim/core/capture.h"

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
#include <vector>

#include "messaging/ipc.h"
#include "tools/devsim/core/setup_error.h"
#include "tools/hostutil/hex.h"

namespace devsim {

using ojson = nlohmann::ordered_json;

namespace {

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

// The records waiting at /dev/log, each at the time it was sent.
void drain_syslog(int fd, const DeviceClock& clock, ojson& records) {
    char buf[8192];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    // The kernel stamps a record with the wall clock; the timeline runs on the
    // monotonic one (and, on the device clock, the device's time that stood
    // then). Their difference is taken now, so that a clock adjustment
    // during the run cannot misplace a record against its neighbours.
    // Each wall-clock reading is bracketed by two monotonic ones; the
    // narrowest bracket of a few gives the difference to within a
    // microsecond, even when the thread is preempted between readings.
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
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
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
        records.push_back(parse_syslog(std::string(buf, static_cast<size_t>(n)), t));
    }
}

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
    if (::chmod(path.c_str(), 0777) != 0) {
        fail("cannot set the mode of " + path + ": " + std::strerror(errno));
    }
    return fd;
}

void LineCutter::add(const char* data, size_t n, BoundedLines& out) {
    partial_.append(data, n);
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        if (drop_cr_ && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        out.add(std::move(line));
        partial_.erase(0, nl + 1);
    }
}

void LineCutter::finish(BoundedLines& out) {
    if (!partial_.empty()) {
        out.add(std::move(partial_));
        partial_.clear();
    }
}

bool read_waiting(int fd, const std::function<void(const char*, size_t)>& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == EIO)) {
            return false;  // EIO: every holder of a terminal has gone
        }
        if (n < 0) {
            return true;
        }
        sink(buf, static_cast<size_t>(n));
    }
}

void write_all(int fd, const char* data, size_t n) {
    size_t off = 0;
    while (off < n) {
        const ssize_t w = ::write(fd, data + off, n - off);
        if (w <= 0) {
            break;
        }
        off += static_cast<size_t>(w);
    }
}

std::optional<nlohmann::json> read_broadcast(int conn, int module) {
    std::vector<char> msg = read_ipc_message(conn);
    if (msg.empty()) {
        return std::nullopt;
    }
    int32_t w[5] = {0, 0, 0, 0, 0};
    std::memcpy(w, msg.data(), std::min<size_t>(msg.size(), sizeof w));
    nlohmann::json f = {{"destination", module}, {"length", w[0]}, {"type", w[1]},
                        {"sender", w[2]},        {"param1", w[3]}, {"param2", w[4]}};
    if (msg.size() > 20) {
        f["payload"] = hostutil::hex_encode(msg.data() + 20, msg.size() - 20);
    }
    return f;
}

}  // namespace devsim
