/*
 * Polls the descriptors once, without blocking, and reports whether one has input that counts as
 * unread.
 */
#include "tools/devsim/clock/quiet_probes.h"

#include <poll.h>

namespace devsim {

bool any_unread(const std::vector<int>& fds, bool hangup_holds_nothing) {
    std::vector<pollfd> polled;
    for (int fd : fds) {
        polled.push_back({fd, POLLIN, 0});
    }
    const int ready = ::poll(polled.data(), polled.size(), 0);
    if (ready < 0) {
        return true;  // unknown: the clock waits for the next look
    }
    for (const pollfd& p : polled) {
        // A socket whose peer has closed reports POLLIN beside POLLHUP with nothing left to read.
        if ((p.revents & POLLIN) != 0 && !(hangup_holds_nothing && (p.revents & POLLHUP) != 0)) {
            return true;
        }
    }
    return false;
}

}  // namespace devsim
