// The system calls the device is refused: none of its programs needs them,
// and each reaches the kernel as a whole (modules, kexec, file handles, bpf,
// perf events, swap, setting the host's clocks) or changes what the device's
// tree holds (mounts). The device's user namespace already keeps them from
// the host; this refuses them outright, where the attempt shows: the filter
// hands each to the supervisor, which answers EPERM and puts a `denied` event
// on the timeline.
//
// The sandbox's keeper and the device's init make the device's mounts before
// the command starts (and none after): theirs run.
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace devsim {

class Timeline;

// Adds the rules to a filter whose architectures are set.
bool add_denied_rules(scmp_filter_ctx ctx);

struct DeniedCall {
    const char* name = nullptr;  // nullptr: not one of them
    bool mounts = false;         // one of the mount calls
};

// What the call of a notification (architecture and number) is.
DeniedCall denied_call(uint32_t arch, int nr);

// The answer to a notification of a denied call: the mount calls of the
// keeper (pid keeper) and of init (its only child) run; anything else is
// refused with EPERM and recorded.
void answer_denied(const seccomp_notif& req, const DeniedCall& call, pid_t keeper,
                   Timeline& timeline, seccomp_notif_resp& resp);

// Without the device model (no misc device, no clock) nothing else serves
// the device's filter: this thread answers its denied calls alone.
class DeniedCallGuard {
  public:
    DeniedCallGuard() = default;
    ~DeniedCallGuard() { stop(); }
    DeniedCallGuard(const DeniedCallGuard&) = delete;
    DeniedCallGuard& operator=(const DeniedCallGuard&) = delete;
    // Takes the listener sent over socket_fd (misc_filter.h) and answers it.
    bool start(int socket_fd, pid_t keeper, Timeline& timeline);
    void stop();

  private:
    void loop(int listener, pid_t keeper, Timeline& timeline);
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace devsim
