// Bounded waits of the tests: for a process to end, and for the few kernel
// states that give no notification of their own.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

// Checks pred every millisecond until it holds or limit has passed; true
// when it held. Only for states nothing announces (a socket's send queue
// draining, a semaphore's count of waiters, a task leaving /proc): a test
// that can be told of an event waits for the event instead.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for process pid to end: any process, not only a child of the
// caller (a zombie counts as ended). The kernel announces the end on a
// pidfd; a pid already gone has ended. Returns false when it is still
// running after limit, or when the system gives no pidfds.
inline bool wait_process_end(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == 1;
}

}  // namespace testsupport
