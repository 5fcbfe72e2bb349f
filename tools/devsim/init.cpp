// The device's init: pid 1 of the sandbox's PID namespace. It holds the
// profile's semaphores for "another program", starts the command, takes the
// reboot and killapps records of the device's scripts, and ends the device:
// it reads the IPC namespace's semaphores and segments before every process
// goes, then kills them all at once (pid 1 survives its own kill(-1)).
// It talks to devsim over an inherited datagram socket, one JSON object each.

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/init.h"

#include "coordination/libupgrader.h"
#include "coordination/semctrl.h"
#include "tools/devsim/support/filter_handoff.h"

namespace devsim {
namespace {

union semun_arg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
    struct seminfo* info;
};

int g_chan = -1;

// Each word to devsim carries the host's monotonic time it was sent at, in
// nanoseconds: on the host's clock devsim places what init tells (a signal
// of busybox's reboot, the command's end, a semaphore given back) at that
// moment rather than when it got round to reading the channel.
void send_json(nlohmann::json j) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    j["mono"] = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::string text = j.dump();
    while (::send(g_chan, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Every semaphore set and segment of this IPC namespace; SEM_STAT and SHM_STAT
// walk the kernel's tables without /proc/sysvipc.
nlohmann::json ipc_snapshot() {
    nlohmann::json sems = nlohmann::json::array(), segs = nlohmann::json::array();
    struct seminfo si {};
    semun_arg arg{};
    arg.info = &si;
    int max_sem = ::semctl(0, 0, SEM_INFO, arg);
    for (int i = 0; i <= max_sem; ++i) {
        struct semid_ds ds {};
        arg.buf = &ds;
        int id = ::semctl(i, 0, SEM_STAT, arg);
        if (id < 0) {
            continue;
        }
        std::vector<unsigned short> values(ds.sem_nsems);
        arg.array = values.data();
        nlohmann::json s = {{"key", static_cast<int>(ds.sem_perm.__key)}, {"id", id}};
        if (::semctl(id, 0, GETALL, arg) == 0 && !values.empty()) {
            s["value"] = values[0];
            if (values.size() > 1) {
                s["values"] = values;
            }
        }
        sems.push_back(s);
    }
    struct shm_info info {};
    int max_shm = ::shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    for (int i = 0; i <= max_shm; ++i) {
        struct shmid_ds ds {};
        int id = ::shmctl(i, SHM_STAT, &ds);
        if (id < 0) {
            continue;
        }
        segs.push_back({{"key", static_cast<int>(ds.shm_perm.__key)},
                        {"id", id},
                        {"size", static_cast<unsigned long long>(ds.shm_segsz)},
                        {"attaches", static_cast<unsigned long long>(ds.shm_nattch)}});
    }
    return {{"ev", "ipc"}, {"semaphores", sems}, {"segments", segs}};
}

[[noreturn]] void end_device(const char* why) {
    nlohmann::json snap = ipc_snapshot();
    ::kill(-1, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    snap["why"] = why;
    send_json(snap);
    ::_exit(0);
}

// A semaphore held for "another program"; devsim tells init when to give it
// back (a deadline of the device's clock).
struct Hold {
    int key, value;
    int id;
};

// What init was started with: the channel to devsim, the device's semaphore
// holds and the command.
struct InitArgs {
    bool reboot_nothing = false;
    bool console = false;
    bool wait_go = false;  // the device clock: devsim says "go" once it follows init
    std::vector<Hold> holds;
    char** command = nullptr;
};

// argv: init __init CHANFD REBOOT_NOTHING CONSOLE WAIT_GO NHOLDS [KEY VALUE]... -- COMMAND...
// Sets g_chan; false (after one line on stderr) for bad arguments.
bool parse_init_args(int argc, char** argv, InitArgs& a) {
    if (argc < 9) {
        std::fprintf(stderr, "devsim-init: bad arguments\n");
        return false;
    }
    g_chan = std::atoi(argv[2]);
    a.reboot_nothing = std::atoi(argv[3]) != 0;
    a.console = std::atoi(argv[4]) != 0;
    a.wait_go = std::atoi(argv[5]) != 0;
    const int nholds = std::atoi(argv[6]);
    int pos = 7;
    for (int i = 0; i < nholds && pos + 1 < argc; ++i, pos += 2) {
        a.holds.push_back(Hold{static_cast<int>(std::strtol(argv[pos], nullptr, 0)),
                               std::atoi(argv[pos + 1]), -1});
    }
    if (pos >= argc || std::strcmp(argv[pos], "--") != 0 || pos + 1 >= argc) {
        std::fprintf(stderr, "devsim-init: no command\n");
        return false;
    }
    a.command = argv + pos + 1;
    return true;
}

// The signals init waits for come through a signalfd; old gets the mask the
// command is started with.
int block_init_signals(sigset_t& old) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &mask, &old);
    return ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The terminal is the device's console: the device's processes are its
// foreground group, so ^C reaches them and not the sandbox's monitor outside.
// SIGINT and SIGQUIT stay blocked here (init lives on).
void take_console() {
    sigset_t tty;
    sigemptyset(&tty);
    sigaddset(&tty, SIGTTOU);
    sigaddset(&tty, SIGQUIT);
    sigaddset(&tty, SIGTSTP);
    ::sigprocmask(SIG_BLOCK, &tty, nullptr);
    ::setpgid(0, 0);
    ::tcsetpgrp(0, ::getpgrp());
}

// Another program of the device holds these semaphores from power-on.
void hold_semaphores(std::vector<Hold>& holds) {
    for (Hold& h : holds) {
        h.id = ::semget(h.key, 1, IPC_CREAT | 0666);
        semun_arg arg{};
        arg.val = h.value;
        if (h.id >= 0) {
            ::semctl(h.id, 0, SETVAL, arg);
        }
        send_json({{"ev", "hold"}, {"key", h.key}, {"value", h.value}, {"ok", h.id >= 0}});
    }
}

// What the device's programs keep of root's capabilities (in the device's
// own user namespace, over its own files and mounts only); the rest goes
// from the bounding set before the command starts, so that no program the
// command runs gains it. init needed CAP_SYS_ADMIN, CAP_SYS_CHROOT and
// CAP_SETPCAP for the tree (mounts, pivot_root, the hostname, this drop),
// all done by now.
//   - CAP_SYS_ADMIN: the program unmounts /config (and /etc) before it
//     rewrites the configuration's block; its mount calls are refused all
//     the same (denied_calls.h);
//   - CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN,
//     CAP_FSETID: root's rights over the device's files (its /tmp, /var and
//     /config), which its scripts and busybox's tools take for granted;
//   - CAP_KILL: killapps.sh ends the applications, whoever they run as.
constexpr int kDeviceCapabilities[] = {CAP_SYS_ADMIN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
                                       CAP_FOWNER,    CAP_CHOWN,        CAP_FSETID,
                                       CAP_KILL};

// False (after one line on stderr) when a capability could not be dropped.
bool keep_device_capabilities() {
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (std::find(std::begin(kDeviceCapabilities), std::end(kDeviceCapabilities), cap) !=
            std::end(kDeviceCapabilities)) {
            continue;
        }
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            std::fprintf(stderr, "devsim-init: cannot drop capability %d: %s\n", cap,
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

pid_t start_command(char** command, const sigset_t& old) {
    pid_t child = ::fork();
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::execvp(command[0], command);
        std::fprintf(stderr, "devsim: cannot start %s in the device: %s\n", command[0],
                     std::strerror(errno));
        ::_exit(127);
    }
    if (child < 0) {
        send_json({{"ev", "exit"}, {"status", 127 << 8}});
        end_device("fork failed");
    }
    send_json({{"ev", "start"}, {"pid", child}});
    return child;
}

void release_hold(std::vector<Hold>& holds, int key) {
    for (Hold& h : holds) {
        if (h.id >= 0 && h.key == key) {
            semun_arg arg{};
            arg.val = 1;
            ::semctl(h.id, 0, SETVAL, arg);
            send_json({{"ev", "release"}, {"key", h.key}});
            h.id = -1;
        }
    }
}

// The device clock: nothing starts before devsim follows init ("go"); an
// "end" meanwhile ends the device.
void wait_for_go() {
    char buf[64];
    for (;;) {
        const ssize_t r = ::recv(g_chan, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 2 && std::memcmp(buf, "go", 2) == 0) {
            return;
        }
        if (r <= 0) {
            ::_exit(1);  // devsim is gone
        }
        end_device("end");
    }
}

// The loop of init: the command, the signals, the device's control records
// and devsim's channel.
struct InitLoop {
    bool reboot_nothing;
    std::vector<Hold>* holds;
    pid_t child;
    int sfd, ctl;
    bool command_done = false;
    std::string pending;

    void on_signals();
    void on_ctl();
    void on_channel();
};

void InitLoop::on_signals() {
    struct signalfd_siginfo si;
    bool halt = false;
    while (::read(sfd, &si, sizeof si) == sizeof si) {
        // busybox's reboot, halt and poweroff (which its shell runs as
        // built-in applets, ahead of PATH) ask init with SIGTERM,
        // SIGUSR1 and SIGUSR2, as on a device with busybox's init.
        // Only signals from inside the device count (from outside the
        // sender's pid reads 0).
        if (si.ssi_pid != 0 &&
            (si.ssi_signo == SIGTERM || si.ssi_signo == SIGUSR1 || si.ssi_signo == SIGUSR2)) {
            const char* how = si.ssi_signo == SIGTERM   ? "reboot"
                              : si.ssi_signo == SIGUSR1 ? "halt"
                                                        : "poweroff";
            send_json(
                {{"ev", "reboot"}, {"args", ""}, {"via", how}, {"does_nothing", reboot_nothing}});
            halt |= !reboot_nothing;
        }
    }
    if (halt) {
        end_device("reboot");
    }
    int status = 0;
    pid_t p;
    while ((p = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (p == child && !command_done) {
            command_done = true;
            send_json({{"ev", "exit"}, {"status", status}});
        }
    }
}

// The records of /sbin/reboot and killapps.sh, a line each, as the device
// model passes them on from /run/devsim/ctl (or, without it, as they wrote them).
void InitLoop::on_ctl() {
    char buf[4096];
    ssize_t r;
    while ((r = ::read(ctl, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(r));
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::string word = line.substr(0, line.find(' '));
        std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        if (word == "reboot") {
            send_json({{"ev", "reboot"}, {"args", rest}, {"does_nothing", reboot_nothing}});
            if (!reboot_nothing) {
                end_device("reboot");
            }
        } else if (word == "killapps") {
            send_json({{"ev", "killapps"}, {"status", std::atoi(rest.c_str())}});
        }
    }
}

// devsim asks for the end with a word on the channel, and gives a held
// semaphore back with "release KEY"; a closed channel means devsim is gone.
void InitLoop::on_channel() {
    char buf[64];
    for (;;) {
        const ssize_t r = ::recv(g_chan, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (r <= 0) {
            ::kill(-1, SIGKILL);  // devsim is gone: the device goes with it
            ::_exit(1);
        }
        buf[r] = 0;
        if (std::strncmp(buf, "release ", 8) == 0) {
            release_hold(*holds, std::atoi(buf + 8));
        } else {
            end_device("end");
        }
    }
}

}  // namespace

int init_main(int argc, char** argv) {
    InitArgs a;
    if (!parse_init_args(argc, argv, a)) {
        return 127;
    }
    ::fcntl(g_chan, F_SETFD, FD_CLOEXEC);
    ::prctl(PR_SET_NAME, "devsim-init");
    sigset_t old;
    int sfd = block_init_signals(old);
    if (a.console) {
        take_console();
    }
    int ctl = ::open("/run/devsim/initctl", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The device's tree is made: from here on the filter covers init and
    // every program of the device.
    if (!install_filter_from_file(kFilterFd, kFilterSocketFd)) {
        std::fprintf(stderr, "devsim-init: cannot load the device's seccomp filter: %s\n",
                     std::strerror(errno));
        return 127;
    }
    ::close(kFilterFd);
    ::close(kFilterSocketFd);
    hold_semaphores(a.holds);
    if (!keep_device_capabilities()) {
        return 127;
    }
    if (a.wait_go) {
        wait_for_go();
    }
    InitLoop loop{a.reboot_nothing, &a.holds, start_command(a.command, old), sfd, ctl, false, {}};
    for (;;) {
        struct pollfd fds[3] = {{g_chan, POLLIN, 0}, {sfd, POLLIN, 0}, {ctl, POLLIN, 0}};
        int n = ::poll(fds, ctl >= 0 ? 3 : 2, -1);
        if (n < 0 && errno != EINTR) {
            end_device("poll failed");
        }
        if (n <= 0) {
            continue;
        }
        // The control records before the signals: what the command's
        // /sbin/reboot or killapps.sh wrote came before the command's end,
        // which a SIGCHLD in the same pass reports.
        if (fds[2].revents & POLLIN) {
            loop.on_ctl();
        }
        if (fds[1].revents & POLLIN) {
            loop.on_signals();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            loop.on_channel();
        }
    }
}

// The device's producer of the shared upgrade memory: creates the segment,
// takes the memory semaphore, places the pack at offset 8 and the state word
// at offset 4, gives the semaphore back and starts the upgrader.
int produce_main(int argc, char** argv) {
    // argv: init __produce PACK STATE KEY -- COMMAND...
    if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
        std::fprintf(stderr, "devsim-produce: bad arguments\n");
        return 127;
    }
    const char* pack_path = argv[2];
    const int state = std::atoi(argv[3]);
    const int key = static_cast<int>(std::strtol(argv[4], nullptr, 0));
    std::FILE* f = std::fopen(pack_path, "rb");
    if (!f) {
        std::fprintf(stderr, "devsim-produce: cannot read %s\n", pack_path);
        return 127;
    }
    std::vector<char> pack(static_cast<size_t>(SHM_ROM_CAPACITY) + 1);
    size_t size = std::fread(pack.data(), 1, pack.size(), f);
    std::fclose(f);
    if (size > static_cast<size_t>(SHM_ROM_CAPACITY)) {
        std::fprintf(stderr,
                     "devsim-produce: the pack is larger than the %d bytes of the segment\n",
                     SHM_ROM_CAPACITY);
        return 127;
    }
    void* address = nullptr;
    if (key == SHM_KEY_UPGRADE) {
        address = libupd_get_share_memory();
    } else {
        int id = ::shmget(key, SHM_UPGRADE_SIZE, IPC_CREAT | 0666);
        address = id < 0 ? nullptr : libupd_attach_segment(id);
    }
    if (!address) {
        std::fprintf(stderr,
                     "devsim-produce: cannot create the shared upgrade memory (key 0x%X): %s\n",
                     key, std::strerror(errno));
        return 127;
    }
    int semid = binary_sem_create_key(SEM_KEY_MEMORY);
    if (semid < 0 || lock_binary_sem(semid) != 0) {
        std::fprintf(stderr, "devsim-produce: cannot take the memory semaphore: %s\n",
                     std::strerror(errno));
        return 127;
    }
    std::memcpy(libupd_get_rom_start_addr(address), pack.data(), size);
    libupd_set_state(address, state);
    unlock_binary_sem(semid);
    ::shmdt(address);
    std::fflush(stdout);
    ::execvp(argv[6], argv + 6);
    std::fprintf(stderr, "devsim: cannot start %s in the device: %s\n", argv[6],
                 std::strerror(errno));
    return 127;
}

}  // namespace devsim
