/*
 * Captures standard output by swapping the file descriptor, and collects datagrams from a Unix
 * socket that SyslogSink binds for its lifetime.
 */
#include "support/capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace testsupport {

std::string capture_stdout_impl(void (*fn)(void*), void* ctx) {
    fflush(stdout);
    char name[] = "/tmp/capture.XXXXXX";
    const upg::UniqueFd fd(mkstemp(name));
    if (!fd) {
        return "<mkstemp failed>";
    }
    // The open descriptor keeps the file alive, so no name is left behind whatever fn does.
    unlink(name);
    {
        const upg::UniqueFd saved(dup(STDOUT_FILENO));
        dup2(fd.get(), STDOUT_FILENO);
        fn(ctx);
        // Text still buffered must be flushed before the descriptor is restored, or it would reach
        // the real output.
        fflush(stdout);
        dup2(saved.get(), STDOUT_FILENO);
    }
    std::string out;
    // The duplicated descriptor shares its offset with fd, which fn's writes have moved.
    lseek(fd.get(), 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

SyslogSink::SyslogSink(const char* path) : path_(path) {
    upg::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    // bind fails if the path already exists.
    unlink(path);
    if (fd && bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = std::move(fd);
    }
}

SyslogSink::~SyslogSink() {
    if (fd_) {
        unlink(path_.c_str());
    }
}

std::vector<std::string> SyslogSink::records(size_t want, int timeout_ms) {
    for (;;) {
        pollfd p{fd_.get(), POLLIN, 0};
        // With enough records the zero timeout just drains what is queued; until then, each
        // arriving datagram restarts the full wait.
        const int wait = got_.size() >= want ? 0 : timeout_ms;
        if (!fd_ || poll(&p, 1, wait) <= 0) {
            break;
        }
        char buf[8192];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) {
            break;
        }
        got_.emplace_back(buf, static_cast<size_t>(n));
    }
    return got_;
}

}  // namespace testsupport
