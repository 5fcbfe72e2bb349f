#include "tools/devsim/batch/children.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace devsim::batch {

namespace {

constexpr int kGuarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The running children, so that the handler can end them. A slot holds a pid
// or 0; the handler only reads them, kill() is async-signal-safe.
constexpr size_t kSlots = 1024;
std::array<std::atomic<pid_t>, kSlots> g_children{};
std::atomic<int> g_signal{0};
struct sigaction g_previous[std::size(kGuarded)];

void on_interrupt(int sig) {
    int expected = 0;
    // Only the change from 0 succeeds, so after SIGINT and then SIGTERM the batch still reports
    // SIGINT, though the children are signalled a second time.
    g_signal.compare_exchange_strong(expected, sig);
    for (auto& slot : g_children) {
        pid_t pid = slot.load();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
}

// The compare-exchange claims a free slot in one step, so two threads cannot take the same one.
// With all 1024 in use the result is -1, and run_child ends the child at once because the handler
// could not reach it.
int take_slot(pid_t pid) {
    for (size_t i = 0; i < kSlots; ++i) {
        pid_t expected = 0;
        if (g_children[i].compare_exchange_strong(expected, pid)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup(const ChildIo& io) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string& out = io.stdout_path.empty() ? kNull : io.stdout_path;
        const std::string& err = io.stderr_path.empty() ? kNull : io.stderr_path;
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // The child starts with nothing blocked and the default action for
        // the signals this process catches or ignores.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : kGuarded) {
            sigaddset(&defaults, s);
        }
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    inline static const std::string kNull = "/dev/null";
};

}  // namespace

int interrupt_signal() {
    return g_signal.load();
}

ChildEnd run_child(const std::vector<std::string>& argv, const ChildIo& io) {
    ChildEnd end;
    if (argv.empty()) {
        end.error = "no program";
        return end;
    }
    if (g_signal.load() != 0) {
        end.error = "interrupted";
        return end;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    SpawnSetup setup(io);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc). args[0]
    // is taken as a path, with no search through PATH.
    int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        end.error = argv[0] + ": " + std::strerror(rc);
        return end;
    }
    end.started = true;
    int slot = take_slot(pid);
    // The handler sets the signal before it walks the slots: a child
    // registered too late for its walk sees the signal here and is ended.
    if (slot < 0 || g_signal.load() != 0) {
        ::kill(pid, SIGTERM);
    }
    int status = 0;
    // A signal caught in this thread can make waitpid fail with EINTR; without the retry the child
    // would stay unreaped and its status unread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (slot >= 0) {
        g_children[static_cast<size_t>(slot)].store(0);
    }
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    } else {
        end.status = WEXITSTATUS(status);
    }
    return end;
}

InterruptGuard::InterruptGuard() {
    g_signal.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kGuarded); ++i) {
        ::sigaction(kGuarded[i], &sa, &g_previous[i]);
    }
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < std::size(kGuarded); ++i) {
        ::sigaction(kGuarded[i], &g_previous[i], nullptr);
    }
    g_signal.store(0);
}

}  // namespace devsim::batch
