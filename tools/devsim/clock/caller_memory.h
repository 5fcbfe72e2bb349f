// A device program's memory, read and written from the host as the kernel
// would for a call the device clock serves or the tracer fixes up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace devsim {

// n bytes at addr of pid's memory; false when not all of them could be.
bool read_caller(pid_t pid, uint64_t addr, void* out, size_t n);
bool write_caller(pid_t pid, uint64_t addr, const void* in, size_t n);

}  // namespace devsim
