// The run's event loop as a table: each source is a descriptor (which may
// come and go: a stream that closed reads -1), the events it waits for, the
// ones that wake its handler, and the handler. A pass waits once for all of
// them and runs the handlers whose events came, in the order the sources
// were added (the run relies on it: the clock's wake-up first, init's words
// last, after what the device wrote before them).
#pragma once

#include <poll.h>

#include <functional>
#include <vector>

namespace devsim {

class EventLoop {
  public:
    using Descriptor = std::function<int()>;  // -1: not waited for now
    using Handler = std::function<void(short revents)>;

    void add(Descriptor fd, short events, short wakes_on, Handler handler);
    // A source always waited for on a descriptor that stays.
    void add(int fd, short events, short wakes_on, Handler handler);
    // One pass: waits up to timeout_ms (-1: without end) for any source.
    // False when the wait itself failed (not for a signal's interruption).
    bool pass(int timeout_ms);

  private:
    struct Source {
        Descriptor fd;
        short events, wakes_on;
        Handler handler;
    };
    std::vector<Source> sources_;
    std::vector<pollfd> fds_;
};

}  // namespace devsim
