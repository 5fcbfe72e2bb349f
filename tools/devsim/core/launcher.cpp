#include "tools/devsim/core/launcher.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/devsim/core/setup_error.h"
#include "tools/devsim/plan/sandbox_plan.h"

namespace devsim {
namespace {

// What the keeper is started with: made before the vfork that starts it,
// never changed after.
struct KeeperExec {
    bool interactive;
    int devnull, slave, err, chan, word, seccomp, filter;
    char* const* argv;
    char* const* envp;
    sigset_t none;
};

// The child of the vfork. It shares devsim's memory (and the model's
// threads run) until its exec: only calls to the kernel, nothing written
// that devsim reads, no allocation.
[[noreturn]] void exec_keeper(const KeeperExec& x) {
    if (x.interactive) {
        ::setpgid(0, 0);
    } else {
        ::setsid();  // its own session: the terminal's ^C reaches devsim only
        ::dup2(x.devnull, 0);
        ::dup2(x.slave, 1);
        ::dup2(x.err, 2);
    }
    // Moved out of the way first, so that none is overwritten before it is moved.
    const int from[] = {x.chan, x.word, x.seccomp, x.filter};
    const int to[] = {kChannelFd, kKeeperWordFd, kFilterSocketFd, kFilterFd};
    int moved[4];
    for (int n = 0; n < 4; ++n) {
        moved[n] = ::fcntl(from[n], F_DUPFD_CLOEXEC, 10);
    }
    for (int n = 0; n < 4; ++n) {
        ::dup2(moved[n], to[n]);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &x.none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the device goes with devsim, however it ends
    ::execve(x.argv[0], x.argv, x.envp);
    ::_exit(127);
}

std::vector<char*> pointers(const std::vector<std::string>& words) {
    std::vector<char*> out;
    for (const std::string& w : words) {
        out.push_back(const_cast<char*>(w.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Both ends of a socket pair or a pipe; a set-up error when none is made.
void make_pair(bool socket, int fds[2]) {
    const int made = socket ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds)
                            : ::pipe2(fds, O_CLOEXEC);
    if (made != 0) {
        fail("cannot create the sandbox's channels: " + std::string(std::strerror(errno)));
    }
}

// The console's pseudo-terminal (raw) and the standard error's pipe: the
// command's output shown live and kept in the report, each as its own stream.
void make_outputs(Keeper& k) {
    int err[2];
    make_pair(false, err);
    k.err.reset(err[0]);
    k.ends.err.reset(err[1]);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    struct termios tio {};
    ::cfmakeraw(&tio);
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, &tio, nullptr) != 0) {
        fail("cannot open a pseudo-terminal: " + std::string(std::strerror(errno)));
    }
    k.console.reset(master);
    k.ends.console.reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
}

// The filter in a memory file, which takes the whole program in one write.
upg::UniqueFd filter_file(const std::vector<uint8_t>& bpf) {
    upg::UniqueFd filter(::memfd_create("devsim-filter", MFD_CLOEXEC));
    if (!filter ||
        ::write(filter.get(), bpf.data(), bpf.size()) != static_cast<ssize_t>(bpf.size())) {
        fail("cannot build the device's seccomp filter");
    }
    return filter;
}

}  // namespace

Keeper keeper_descriptors(bool interactive) {
    Keeper k;
    int chan[2], word[2], seccomp[2];
    make_pair(true, chan);
    k.channel.reset(chan[0]);
    k.ends.channel.reset(chan[1]);
    make_pair(false, word);
    k.word.reset(word[0]);
    k.ends.word.reset(word[1]);
    make_pair(true, seccomp);
    k.filter_socket.reset(seccomp[0]);
    k.ends.filter_socket.reset(seccomp[1]);
    if (!interactive) {
        make_outputs(k);
    }
    k.ends.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return k;
}

void start_keeper(Keeper& k, const KeeperLaunch& launch) {
    const upg::UniqueFd filter = filter_file(launch.filter);
    std::vector<char*> argv = pointers(launch.argv), envp = pointers(launch.env);
    Keeper::Ends& e = k.ends;
    KeeperExec exec{launch.interactive,
                    e.devnull.get(),
                    e.console.get(),
                    e.err.get(),
                    e.channel.get(),
                    e.word.get(),
                    e.filter_socket.get(),
                    filter.get(),
                    argv.data(),
                    envp.data(),
                    {}};
    sigemptyset(&exec.none);
    k.pid = ::vfork();
    if (k.pid == 0) {
        exec_keeper(exec);
    }
    if (k.pid < 0) {
        fail("fork failed");
    }
    if (launch.interactive) {
        ::setpgid(k.pid, k.pid);  // a background group: init takes the terminal
        ::signal(SIGTTOU, SIG_IGN);
    }
    k.ends = {};  // the keeper's alone now
}

bool read_init_pid(int word_fd, pid_t& init) {
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(word_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (keeper_word_complete(text)) {
            break;
        }
    }
    return parse_keeper_word(text, init);
}

}  // namespace devsim
