// When each process of the device connected to a module socket (/var/ipc/N).
// A sender of the messaging module connects, writes one message and closes,
// so the moment it connects is the moment it sends. devsim takes the
// connections from the fifteen listening sockets later, in its own order;
// with these records each message is placed at the time it was sent, so the
// report keeps the order the device sent its messages in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/devsim/model/timeline.h"

namespace devsim {

class IpcConnects {
  public:
    // Socket file names under /var/ipc/ and the module each belongs to.
    void set_sockets(std::map<std::string, int> names);
    // A connect() of thread tid, trapped before it runs: reads its address
    // (addr, len in the caller's memory) and records it when it names one of
    // the module sockets.
    void record(pid_t tid, uint64_t addr, uint64_t len, Stamp at);
    // The time of the earliest connect to the module by process pid (as the
    // accepted connection's peer credentials give it) not taken yet.
    std::optional<Stamp> take(int module, pid_t pid);

  private:
    struct Connect {
        int module;
        pid_t pid;
        Stamp at;
    };
    std::mutex mutex_;
    std::map<std::string, int> names_;
    std::deque<Connect> pending_;  // oldest first; bounded (a refused connect leaves its record)
};

}  // namespace devsim
