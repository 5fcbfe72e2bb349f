/*
 * Copies memory to or from another process with a single process_vm call; an error or a short
 * transfer differs from n and gives false, though some bytes may have been copied.
 */
#include "tools/devsim/clock/caller_memory.h"

#include <sys/uio.h>

namespace devsim {

bool read_caller(pid_t pid, uint64_t addr, void* out, size_t n) {
    iovec local{out, n}, remote{reinterpret_cast<void*>(addr), n};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool write_caller(pid_t pid, uint64_t addr, const void* in, size_t n) {
    iovec local{const_cast<void*>(in), n}, remote{reinterpret_cast<void*>(addr), n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

}  // namespace devsim
