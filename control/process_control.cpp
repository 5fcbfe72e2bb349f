#include "control/process_control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.h"
#include "logging/rl_log.h"

extern char** environ;

int g_led_state = 0;

namespace {

// One writer (the main thread) and one reader (the LED thread): a relaxed
// 32-bit load/store, the same instructions as a plain int access.
int load_led_state() {
    return std::atomic_ref<int>(g_led_state).load(std::memory_order_relaxed);
}

void sleep_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

long monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000L + t.tv_nsec / 1000000L;
}

std::atomic<long (*)()> g_clock{nullptr};
std::atomic<void (*)(long)> g_led_pause{nullptr};

long now_ms() {
    long (*clock)() = g_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : monotonic_ms();
}

// The LED thread's period: each state's pattern moves on one step per period.
constexpr long kLedPeriodMs = 400;

// How often a running command is polled while its time-out runs: short, so
// that a quick command costs milliseconds rather than a whole second.
constexpr long kPollMs = 10;

struct SavedSignals {
    struct sigaction intr {};
    struct sigaction quit {};
    sigset_t mask{};
};

// Like system(3): the caller ignores SIGINT and SIGQUIT while the command
// runs and keeps SIGCHLD blocked so that nothing else reaps the child. On
// failure nothing is left changed.
bool ignore_interrupts(SavedSignals* saved) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGINT, &ignore, &saved->intr) != 0) {
        return false;
    }
    if (sigaction(SIGQUIT, &ignore, &saved->quit) != 0) {
        sigaction(SIGINT, &saved->intr, nullptr);
        return false;
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &chld, &saved->mask) != 0) {
        sigaction(SIGINT, &saved->intr, nullptr);
        sigaction(SIGQUIT, &saved->quit, nullptr);
        return false;
    }
    return true;
}

// Puts back what ignore_interrupts saved; false when any of it failed.
bool restore_signals(const SavedSignals& saved) {
    bool restored = sigaction(SIGINT, &saved.intr, nullptr) == 0;
    restored = sigaction(SIGQUIT, &saved.quit, nullptr) == 0 && restored;
    return sigprocmask(SIG_SETMASK, &saved.mask, nullptr) == 0 && restored;
}

// The child's side of an attempt: only async-signal-safe calls between fork
// and exec. The shell leads a process group of its own, so that a time-out
// kills the commands it started too, not just the shell.
[[noreturn]] void exec_shell(const char* command, const SavedSignals& saved) {
    setpgid(0, 0);
    sigaction(SIGINT, &saved.intr, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
    sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    execve("/bin/sh", argv, environ);
    _exit(127);
}

// No time limit: waits for the child without spinning. The wait status, or -1.
int wait_unlimited(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, 0);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
    }
}

// Polls the child until it ends or timeout seconds have passed; then kills
// its whole process group (a grandchild left running would go on beside the
// retry) and sets *killed. The wait status, or -1.
int wait_limited(pid_t pid, const char* command, int timeout, int attempt, bool* killed) {
    int status = 0;
    const long deadline = now_ms() + static_cast<long>(timeout) * 1000L;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        const long left = deadline - now_ms();
        if (left > 0) {
            sleep_ms(left < kPollMs ? left : kPollMs);
            continue;
        }
        rl_log_warn("%s:%s retry %d times...", "system_ex", command, attempt);
        if (kill(-pid, SIGKILL) == 0 || kill(pid, SIGKILL) == 0) {
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        *killed = true;
        return -1;
    }
}

// Runs one attempt; returns the wait status, or -1. Sets *killed when the
// attempt was killed at its time-out.
int run_attempt(const char* command, int timeout, int attempt, const SavedSignals& saved,
                bool* killed) {
    *killed = false;
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        exec_shell(command, saved);
    }
    setpgid(pid, pid);  // also here: whichever side runs first
    return timeout <= 0 ? wait_unlimited(pid)
                        : wait_limited(pid, command, timeout, attempt, killed);
}

}  // namespace

int system_ex(const char* command, int timeout, int retries) {
    if (command == nullptr) {
        return -1;
    }
    if (retries < 0) {
        retries = 0;
    }
    SavedSignals saved;
    if (!ignore_interrupts(&saved)) {
        return -1;
    }
    int status = -1;
    int attempt = -1;
    bool killed = false;
    do {
        status = run_attempt(command, timeout, attempt, saved, &killed);
        ++attempt;
    } while (attempt < retries && killed);

    if (!restore_signals(saved)) {
        return -1;
    }
    if ((status & 0x7f) != 0) {
        return -1;
    }
    return (status >> 8) & 0xff;
}

int system_return_check(int status) {
    if (status < 0 || (status & 0x7f) != 0 || ((status >> 8) & 0xff) != 0) {
        return -1;
    }
    return 0;
}

int upgrader_killapps(int state) {
    if (state == 2 || state == -3) {
        return 0;
    }
    if (system_return_check(system("/app/scripts/killapps.sh")) < 0) {
        rl_log_err("killapps failed!\n");
        return -1;
    }
    return 0;
}

int do_reboot(int fallback) {
    if (fallback != 0) {
        return system_ex("reboot", 10, 3);
    }
    return system_ex("/tmp/reboot", 10, 3);
}

namespace {

// Opens the misc device for one request. Close-on-exec, so that a command
// started meanwhile by another thread does not inherit it.
upg::UniqueFd open_misc() {
    return upg::UniqueFd(open(MISC_DEVICE, O_RDWR | O_CLOEXEC));
}

// One request to the misc device, opened and closed for this call only:
// logs open_failed or request_failed (the callers' own lines) and returns -1
// on failure, 0 on success.
int misc_call(unsigned long request, uint32_t value, const char* open_failed,
              const char* request_failed) {
    const upg::UniqueFd fd = open_misc();
    if (!fd) {
        rl_log_err("%s", open_failed);
        return -1;
    }
    // The value itself is the argument, widened to the register size.
    if (ioctl(fd.get(), request, static_cast<unsigned long>(value)) < 0) {
        rl_log_err("%s", request_failed);
        return -1;
    }
    return 0;
}

}  // namespace

int CloseWatchDog(uint32_t value) {
    return misc_call(MISC_IOCS_WATCHDOG, value, "/dev/misc0 open failed\n",
                     "/dev/misc0 ctrl failed!\n");
}

int upgrader_set_watchdog(uint32_t value) {
    rl_log_err("upgrader_set_watchdog");
    if (misc_call(MISC_IOCS_WATCHDOG, value, "open misc ioctl device failed.",
                  "IOCTL MISC_IOCS_WATCHDOG failed.") < 0) {
        return -1;
    }
    rl_log_err("upgrader_set_watchdog,ok");
    return 0;
}

int set_led(uint32_t value) {
    return misc_call(MISC_IOCS_LED, value, "open misc ioctl device failed.",
                     "IOCTL MISC_IOCS_LED failed.");
}

void set_led_state(int state) {
    std::atomic_ref<int>(g_led_state).store(state, std::memory_order_relaxed);
}

void* led_state_thread(void* /*argument*/) {
    int phase = 0;
    for (;;) {
        switch (load_led_state()) {
            case 0:  // upgrading: 1, 3, 1, 3 ...
                set_led(phase == 0 ? 1 : 3);
                break;
            case 1:  // failed: 0, 1, 0, 1 ...
                set_led(phase == 0 ? 0 : 1);
                break;
            default:  // frozen at the last value
                break;
        }
        void (*pause)(long) = g_led_pause.load(std::memory_order_relaxed);
        if (pause != nullptr) {
            pause(kLedPeriodMs);
        } else {
            sleep_ms(kLedPeriodMs);
        }
        phase ^= 1;
    }
    return nullptr;
}

namespace {

// The signal line, made with async-signal-safe calls only: no stdio, no
// allocation, no lock (the signal may have struck inside malloc, printf or
// syslog, on any thread).
constexpr size_t kCrashLineSize = 160;
constexpr int kCrashSeverity = 3;  // error
char g_crash_module[16] = {};
int g_crash_pid = 0;
int g_crash_syslog_fd = -1;
volatile sig_atomic_t g_watchdog_on_at_stop = 0;

// The watchdog switched on with async-signal-safe calls only.
void watchdog_on_signal_safe() {
    const int fd = open(MISC_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, MISC_IOCS_WATCHDOG, static_cast<unsigned long>(1));
        close(fd);
    }
}

size_t append_text(char* out, size_t at, const char* text) {
    while (*text != '\0' && at + 1 < kCrashLineSize) {
        out[at++] = *text++;
    }
    out[at] = '\0';
    return at;
}

size_t append_int(char* out, size_t at, int value) {
    char digits[12];
    size_t n = 0;
    unsigned magnitude =
        value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U);
    if (value < 0 && at + 1 < kCrashLineSize) {
        out[at++] = '-';
    }
    while (n > 0 && at + 1 < kCrashLineSize) {
        out[at++] = digits[--n];
    }
    out[at] = '\0';
    return at;
}

const char* crash_signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return nullptr;
    }
}

void write_all_safe(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// One record to the syslog socket. When the reader's queue is full (the
// program was logging heavily) the record waits for room, a second at most:
// the line must not be lost, and nothing may hold the process for ever.
void send_syslog_safe(const char* record, size_t size) {
    if (g_crash_syslog_fd < 0) {
        return;
    }
    for (int wait = 0; wait < 10; ++wait) {
        if (send(g_crash_syslog_fd, record, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
            (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
        pollfd room{g_crash_syslog_fd, POLLOUT, 0};
        poll(&room, 1, 100);
    }
}

// The log facility's line "Catch a signal NAME, thread id TID." at error
// level, to the console and to syslog, through a pre-formatted write and the
// socket opened at start-up: whatever lock the interrupted thread holds
// (stdio's, syslog's, malloc's), this path takes none of them.
void write_signal_line(const char* name, int tid) {
    const int saved_errno = errno;
    char line[kCrashLineSize];
    line[0] = '<';
    size_t at = append_int(line, 1, (LOG_USER | kCrashSeverity));
    at = append_text(line, at, ">");
    const size_t text_at = at;
    at = append_text(line, at, g_crash_module);
    at = append_text(line, at, " pid");
    at = append_int(line, at, g_crash_pid != 0 ? g_crash_pid : static_cast<int>(getpid()));
    at = append_text(line, at, ",tid");
    at = append_int(line, at, tid);
    at = append_text(line, at, ",l");
    at = append_int(line, at, kCrashSeverity);
    at = append_text(line, at, ": Catch a signal ");
    at = append_text(line, at, name);
    at = append_text(line, at, ", thread id ");
    at = append_int(line, at, tid);
    at = append_text(line, at, ".");
    const size_t syslog_end = at;
    at = append_text(line, at, " \n");
    write_all_safe(STDOUT_FILENO, line + text_at, at - text_at);
    send_syslog_safe(line, syslog_end);
    errno = saved_errno;
}

// The signal's default action (a core dump or the end by that signal).
[[noreturn]] void crash_end(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, signal);
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the default action ends the process
}

}  // namespace

void signal_handler_prepare(const char* module_name) {
    std::snprintf(g_crash_module, sizeof g_crash_module, "%s",
                  module_name != nullptr ? module_name : "");
    g_crash_pid = static_cast<int>(getpid());
    if (g_crash_syslog_fd >= 0) {
        return;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "/dev/log");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return;
    }
    g_crash_syslog_fd = fd;
}

void signal_handler_watchdog_on_at_stop(bool on) {
    g_watchdog_on_at_stop = on ? 1 : 0;
}

void stop_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (const int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) {
        sigaddset(set, s);
    }
}

Held_Stop_Signals::Held_Stop_Signals() {
    sigset_t stop;
    stop_signal_set(&stop);
    held_ = pthread_sigmask(SIG_BLOCK, &stop, &saved_) == 0;
}

bool Held_Stop_Signals::pending() const {
    sigset_t waiting;
    if (!held_ || sigpending(&waiting) != 0) {
        return false;
    }
    for (const int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) {
        if (sigismember(&waiting, s) == 1) {
            return true;
        }
    }
    return false;
}

void Held_Stop_Signals::release() {
    if (held_) {
        held_ = false;
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
}

void system_ex_set_clock(long (*now)()) {
    g_clock.store(now, std::memory_order_relaxed);
}

void led_state_thread_set_pause(void (*pause)(long period_ms)) {
    g_led_pause.store(pause, std::memory_order_relaxed);
}

void signal_handler(int signal) {
    const int tid = static_cast<int>(syscall(SYS_gettid));
    if (const char* name = crash_signal_name(signal)) {
        write_signal_line(name, tid);
        crash_end(signal);
    }
    // An operator's stop: SIGINT and SIGQUIT by name, any other by number.
    if (signal == SIGINT) {
        write_signal_line("SIGINT", tid);
    } else if (signal == SIGQUIT) {
        write_signal_line("SIGQUIT", tid);
    } else {
        char number[16];
        append_int(number, 0, signal);
        write_signal_line(number, tid);
    }
    if (g_watchdog_on_at_stop != 0) {
        watchdog_on_signal_safe();
    }
    // At once: exit(3) would flush stdio and run static destructors, taking
    // locks the interrupted thread may hold, while the LED thread still runs.
    // Standard output is line-buffered, so only a line still being written
    // is lost.
    _exit(0);
}

int shell_with_output(const char* command, int out) {
    sigset_t chld;
    sigset_t saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &saved);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &saved);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    // posix_spawn does not write the argument strings.
    char* const argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0 &&
                         posix_spawn(&pid, sh, &actions, &attributes, argv, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    while (spawned && waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return status;
}
