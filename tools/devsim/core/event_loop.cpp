#include "tools/devsim/core/event_loop.h"

#include <cerrno>
#include <utility>

namespace devsim {

void EventLoop::add(Descriptor fd, short events, short wakes_on, Handler handler) {
    sources_.push_back({std::move(fd), events, wakes_on, std::move(handler)});
}

void EventLoop::add(int fd, short events, short wakes_on, Handler handler) {
    add([fd] { return fd; }, events, wakes_on, std::move(handler));
}

bool EventLoop::pass(int timeout_ms) {
    fds_.resize(sources_.size());
    for (size_t i = 0; i < sources_.size(); ++i) {
        fds_[i] = {sources_[i].fd(), sources_[i].events, 0};
    }
    if (::poll(fds_.data(), fds_.size(), timeout_ms) < 0 && errno != EINTR) {
        return false;
    }
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (fds_[i].fd >= 0 && (fds_[i].revents & sources_[i].wakes_on) != 0) {
            sources_[i].handler(fds_[i].revents);
        }
    }
    return true;
}

}  // namespace devsim
