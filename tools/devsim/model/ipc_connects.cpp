/*
 * Matches a connection to the moment its sender called connect(). record() copies the address out
 * of the calling thread's memory, keeps only paths that name a known module socket, and queues the
 * time under the module and process id. take() later removes the oldest matching entry, so several
 * connects by one process to one module come back in order. One mutex guards the names and the
 * queue.
 */
#include "tools/devsim/model/ipc_connects.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/hostutil/file.h"

namespace devsim {

namespace {

constexpr size_t kMaxPending = 4096;
constexpr char kIpcDir[] = "/var/ipc/";

// The process (thread group) a thread belongs to: peer credentials name it.
pid_t thread_group_of(pid_t tid) {
    std::string status;
    if (hostutil::read_file("/proc/" + std::to_string(tid) + "/status", status)) {
        const size_t at = status.find("\nTgid:");  // never the first line (Name: is)
        if (at != std::string::npos) {
            // Skips the six characters of the newline and "Tgid:"; atoi passes over the tab that
            // follows.
            return static_cast<pid_t>(std::atoi(status.c_str() + at + 6));
        }
    }
    return tid;
}

}  // namespace

void IpcConnects::set_sockets(std::map<std::string, int> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_ = std::move(names);
}

void IpcConnects::record(pid_t tid, uint64_t addr, uint64_t len, Stamp at) {
    sockaddr_un sa{};
    const size_t want = std::min<uint64_t>(len, sizeof sa);
    if (want <= offsetof(sockaddr_un, sun_path)) {
        return;
    }
    iovec local{&sa, want};
    iovec remote{reinterpret_cast<void*>(addr), want};
    if (process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(want) ||
        sa.sun_family != AF_UNIX) {
        return;
    }
    // sun_path need not end in a zero byte, so the search for one stops at the copied length.
    const std::string path(sa.sun_path,
                           strnlen(sa.sun_path, want - offsetof(sockaddr_un, sun_path)));
    if (path.rfind(kIpcDir, 0) != 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The prefix is 9 characters without its terminator, so /var/ipc/3 is looked up as 3.
    auto it = names_.find(path.substr(sizeof kIpcDir - 1));
    if (it == names_.end()) {
        return;
    }
    if (pending_.size() >= kMaxPending) {
        pending_.pop_front();
    }
    pending_.push_back(Connect{it->second, thread_group_of(tid), at});
}

std::optional<Stamp> IpcConnects::take(int module, pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->module == module && it->pid == pid) {
            const Stamp t = it->at;
            pending_.erase(it);
            return t;
        }
    }
    return std::nullopt;
}

}  // namespace devsim
