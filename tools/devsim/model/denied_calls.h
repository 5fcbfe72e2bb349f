// The system calls the device is refused: none of its programs needs them,
// and each reaches the kernel as a whole (modules, kexec, file handles, bpf,
// perf events, swap, setting the host's clocks) or changes what the device's
// tree holds (mounts). The device's user namespace already keeps them from
// the host; this refuses them outright, where the attempt shows: the filter
// hands each to the supervisor, which answers EPERM and puts a `denied` event
// on the timeline. The device's init loads the filter once it has made the
// device's tree, right before the command starts: every mount call it sees
// is the device's own.
#pragma once

#include <seccomp.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace devsim {

class Timeline;

// Adds the rules to a filter whose architectures are set.
bool add_denied_rules(scmp_filter_ctx ctx);

struct DeniedCall {
    const char* name = nullptr;  // nullptr: not one of them
};

// What the call of a notification (architecture and number) is.
DeniedCall denied_call(uint32_t arch, int nr);

// The answer to a notification of a denied call: EPERM, recorded.
void answer_denied(const seccomp_notif& req, const DeniedCall& call, Timeline& timeline,
                   seccomp_notif_resp& resp);

// Without the device model (no misc device, no clock) nothing else serves
// the device's filter: this thread answers its denied calls alone.
class DeniedCallGuard {
  public:
    DeniedCallGuard() = default;
    ~DeniedCallGuard() { stop(); }
    DeniedCallGuard(const DeniedCallGuard&) = delete;
    DeniedCallGuard& operator=(const DeniedCallGuard&) = delete;
    // Takes the listener sent over socket_fd (misc_filter.h) and answers it.
    bool start(int socket_fd, Timeline& timeline);
    void stop();

  private:
    void loop(int listener, Timeline& timeline);
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace devsim
