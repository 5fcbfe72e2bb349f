/*
 * Loads a seccomp filter on the caller and passes the listener descriptor the kernel returns to
 * another process. The loading side checks the program, installs it, then sends the listener;
 * receive_listener takes it at the socket's other end. Both ends build the same ListenerMessage,
 * so the buffers offered by the receiver match what the sender fills.
 */
#include "tools/devsim/support/filter_handoff.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace devsim {
namespace {

// One byte and one descriptor (SCM_RIGHTS): how the listener is handed over.
struct ListenerMessage {
    char data = 'L';
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    ListenerMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
    }
    // msg points at iov and control inside this same object, so a copy would still point into the
    // original.
    ListenerMessage(const ListenerMessage&) = delete;
    ListenerMessage& operator=(const ListenerMessage&) = delete;
    cmsghdr* header() { return CMSG_FIRSTHDR(&msg); }
};

}  // namespace

bool install_filter_with_listener(const uint8_t* bpf, size_t len, int socket_fd) {
    // The size limit also keeps the count within program.len's unsigned short: 32768 bytes are
    // 4096 instructions and pass, 20 bytes are no whole number of them and fail. The prctl comes
    // last, so a refused size leaves the process unchanged.
    if (len == 0 || len % sizeof(sock_filter) != 0 || len / sizeof(sock_filter) > BPF_MAXINSNS ||
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    sock_fprog program{};
    program.len = static_cast<unsigned short>(len / sizeof(sock_filter));
    program.filter = reinterpret_cast<sock_filter*>(const_cast<uint8_t*>(bpf));
    const long fd =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (fd < 0) {
        return false;
    }
    const int listener = static_cast<int>(fd);
    ListenerMessage message;
    std::memcpy(CMSG_DATA(message.header()), &listener, sizeof listener);
    // The filter is already in force, so this send and the close after it must be calls it lets
    // through.
    const bool sent = ::sendmsg(socket_fd, &message.msg, MSG_NOSIGNAL) == 1;
    ::close(listener);
    return sent;
}

bool install_filter_from_file(int bpf_fd, int socket_fd) {
    std::vector<uint8_t> bpf;
    uint8_t buffer[4096];
    for (;;) {
        // Reading at an explicit offset starts from byte 0 wherever the writer left the shared
        // file position.
        const ssize_t n = ::pread(bpf_fd, buffer, sizeof buffer, static_cast<off_t>(bpf.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        bpf.insert(bpf.end(), buffer, buffer + n);
    }
    return install_filter_with_listener(bpf.data(), bpf.size(), socket_fd);
}

int receive_listener(int socket_fd) {
    ListenerMessage message;
    ssize_t n;
    while ((n = ::recvmsg(socket_fd, &message.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // Zero bytes means the peer closed without sending.
    const cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&message.msg) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace devsim
