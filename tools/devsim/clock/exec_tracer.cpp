#include "tools/devsim/clock/exec_tracer.h"

#include <elf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "tools/devsim/clock/caller_memory.h"

namespace devsim {
namespace {

constexpr long kOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                          PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;

#if defined(__x86_64__)
// The new program's stack at its first instruction: argc, argv..., 0,
// envp..., 0, then the auxiliary vector's (type, value) pairs up to AT_NULL.
// Words are 8 bytes for a 64-bit program, 4 for a 32-bit one.
bool hide_vdso(pid_t pid) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    const bool narrow = regs.cs == 0x23;  // the 32-bit code segment
    const size_t word = narrow ? 4 : 8;
    const uint64_t sp = narrow ? (regs.rsp & 0xffffffffu) : regs.rsp;
    // Enough of the stack for the vectors of any sane start (the strings
    // lie above them).
    std::vector<uint8_t> stack(256 * 1024);
    size_t have = 0;
    const auto at = [&](size_t i, uint64_t& v) {
        const size_t off = i * word;
        while (off + word > have) {
            const size_t chunk = 4096 - ((sp + have) % 4096);
            if (have + chunk > stack.size() ||
                !read_caller(pid, sp + have, stack.data() + have, chunk)) {
                return false;
            }
            have += chunk;
        }
        if (narrow) {
            uint32_t w;
            std::memcpy(&w, stack.data() + off, 4);
            v = w;
        } else {
            std::memcpy(&v, stack.data() + off, 8);
        }
        return true;
    };
    uint64_t argc = 0, v = 0;
    if (!at(0, argc)) {
        return false;
    }
    size_t i = 1 + argc + 1;  // past argv and its null
    for (;; ++i) {            // past envp and its null
        if (!at(i, v)) {
            return false;
        }
        if (v == 0) {
            ++i;
            break;
        }
    }
    for (;; i += 2) {
        uint64_t type = 0;
        if (!at(i, type)) {
            return false;
        }
        if (type == AT_NULL) {
            return false;  // no vDSO given: nothing to hide
        }
        if (type == AT_SYSINFO_EHDR) {
            const uint64_t ignore = AT_IGNORE;
            const uint32_t ignore32 = AT_IGNORE;
            return narrow ? write_caller(pid, sp + i * word, &ignore32, 4)
                          : write_caller(pid, sp + i * word, &ignore, 8);
        }
    }
}
#else
bool hide_vdso(pid_t) {
    return false;
}
#endif

}  // namespace

bool exec_tracer_supported() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

ExecTracer::~ExecTracer() {
    join();
}

void ExecTracer::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The tracer is a thread: ptrace binds a tracee to the thread that attached
// it, which alone may wait for it and continue it.
bool ExecTracer::start(pid_t init, std::string& error) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int attach_errno = 0;
    thread_ = std::thread([&, init] {
        const bool ok = ptrace(PTRACE_SEIZE, init, nullptr, reinterpret_cast<void*>(kOptions)) == 0;
        {
            // Told under the lock: start() may return (and its condition
            // variable go) as soon as it sees done.
            std::lock_guard<std::mutex> lock(m);
            attach_errno = ok ? 0 : errno;
            done = true;
            cv.notify_all();
        }
        if (ok) {
            run(init);
        }
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    if (attach_errno != 0) {
        lock.unlock();
        thread_.join();
        error = std::string("the device clock cannot follow the device's programs (ptrace: ") +
                std::strerror(attach_errno) + ")";
        return false;
    }
    return true;
}

void ExecTracer::run(pid_t init) {
    std::set<pid_t> known = {init};
    for (;;) {
        int status = 0;
        // Only this thread's tracees: devsim's own children are its main
        // thread's to wait for.
        const pid_t pid = waitpid(-1, &status, __WALL | __WNOTHREAD);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // no tracee left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            known.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        int deliver = 0;
        if (event == PTRACE_EVENT_EXEC) {
            (hide_vdso(pid) ? hidden_ : missed_)++;
        } else if (event == PTRACE_EVENT_STOP) {
            if (!known.insert(pid).second &&
                (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)) {
                // A group stop of a known process: it stays stopped until
                // continued, as it would untraced.
                ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
                continue;
            }
            // A new process or thread starts (traced from its first instruction).
        } else if (event == 0) {
            deliver = sig;  // a signal on its way: delivered as it came
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
}

}  // namespace devsim
