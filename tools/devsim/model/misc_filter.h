// The seccomp filter that hands the device's by-value misc requests (and its
// connects) to the model's supervisor, and the calls the device is refused
// (denied_calls.h).
//
// It is built in the parent, before fork: libseccomp allocates, and a child
// forked while one of the model's threads holds an allocator lock (the
// sanitizers' allocator has no fork handler) would hang in its first
// allocation. The child only loads the ready program and sends the listener,
// with system calls alone.
#pragma once

#include <cstdint>
#include <vector>

namespace devsim {

struct MiscFilter {
    std::vector<uint8_t> bpf;  // the classic BPF program (8-byte instructions)
};

// Builds the program; with device_clock, the device clock's calls are handed
// over too (clock_calls.h); without misc, the refused calls alone (a device
// without the model). False when libseccomp refuses.
bool prepare_misc_filter(MiscFilter& out, bool device_clock = false, bool misc = true);

// In the child of fork(), before exec: NO_NEW_PRIVS, the program with a new
// listener, the listener sent over socket_fd (filter_handoff.h). The filter
// then covers every later descendant; the supervisor takes the listener with
// receive_listener.
bool install_prepared_misc_filter(const MiscFilter& filter, int socket_fd);

}  // namespace devsim
