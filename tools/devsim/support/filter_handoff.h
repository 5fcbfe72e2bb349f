// A seccomp filter built in one process and loaded in another: devsim
// builds the device's filter (libseccomp allocates), hands its classic BPF
// program to the device's init in a memory file, and init loads it on
// itself right before the device's command starts, with a new listener,
// which it sends back over a socket for devsim's supervisor to answer.
// Loaded then, the filter covers init and every program of the device, and
// none of the mounts that made the device's tree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devsim {

// NO_NEW_PRIVS, the program (len bytes of 8-byte instructions) with a new
// listener, the listener sent over socket_fd (SCM_RIGHTS). Only system
// calls: safe in the child of a fork of a process with threads.
bool install_filter_with_listener(const uint8_t* bpf, size_t len, int socket_fd);

// The whole program read from a memory file, then install_filter_with_listener.
bool install_filter_from_file(int bpf_fd, int socket_fd);

// In the supervisor: the listener sent over socket_fd, or -1 (the sender
// gone before sending one).
int receive_listener(int socket_fd);

}  // namespace devsim
