// The device's keeper: the first process of the device's sandbox, made
// from inside by devsim-init itself.
//
// devsim starts "devsim-init __sandbox PLAN" (sandbox_plan.h): the keeper. It makes the device's
// user namespace, whose root is an unprivileged user of the host (devsim's
// own user when devsim is not root, a user of no one's when it is), and its
// PID namespace, forks the device's init as pid 1 of them, tells devsim
// init's pid and waits outside the device for init's end, whose status
// becomes its own. The keeper stays outside the PID namespace so that devsim
// (whose thread traces the device on the device clock) is never both the
// tracer and the parent of a device process.
//
// A user namespace's maps are written from outside it (a root that maps to
// another user may only be set up by a process that can become that user),
// so a helper forked before the namespace is made writes them.
//
// As root the keeper first gives init a view of the host's tree that holds
// only what the device takes from it (the run folder, the program under
// test, /usr, the device nodes), each at its own path below folders anyone
// may enter: the device's root may not enter the folders that lead there (a
// build tree in a folder only root can enter, the run folder in a private
// TMPDIR).
//
// The forked init makes its own mount, IPC and UTS namespaces and the
// device's tree (device_tree.cpp), then runs as the device's init (init.cpp).
#include "tools/devsim/init/keeper.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/devsim/init/device_tree.h"
#include "tools/devsim/init/init.h"
#include "tools/devsim/init/mounts.h"
#include "tools/devsim/plan/run_layout.h"

namespace devsim {
namespace {

// One write of text to a file of /proc, which the kernel takes whole or not
// at all. No truncating open (as hostutil's write_file makes): the kernel
// refuses it on a new user namespace's files until its maps are written.
bool write_proc(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The helper's part: once the keeper has made its user namespace, the maps
// that make the device's root the given user and group of the host (and no
// one else: only that one id is mapped, and setgroups stays denied).
[[noreturn]] void map_keeper(pid_t keeper, const SandboxPlan& p, int ready, int done) {
    char byte = 0;
    while (::read(ready, &byte, 1) < 0 && errno == EINTR) {
    }
    const std::string proc = "/proc/" + std::to_string(keeper);
    const bool ok = byte == 'u' && write_proc(proc + "/setgroups", "deny") &&
                    write_proc(proc + "/uid_map", "0 " + std::to_string(p.uid) + " 1\n") &&
                    write_proc(proc + "/gid_map", "0 " + std::to_string(p.gid) + " 1\n");
    if (!ok) {
        std::fprintf(stderr, "devsim-init: cannot map the user namespace of the device: %s\n",
                     std::strerror(errno));
    }
    const char answer = ok ? 'm' : 'x';
    if (::write(done, &answer, 1) != 1) {
        // The keeper has gone: it reads nothing.
    }
    ::_exit(ok ? 0 : 1);
}

// The keeper's namespaces: a user namespace whose root is p.uid and p.gid of
// the host (the device's programs run as its root, with the capabilities
// root has on the device, over the device's own files only), and the PID
// namespace of the device, which that user namespace owns.
SetupFault make_keeper_namespaces(const SandboxPlan& p) {
    int ready[2], done[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
        say("cannot make the pipes of", "the user namespace");
        return SetupFault::other;
    }
    // The host's root has groups of its own (root's among them): none of them
    // goes into the device.
    if (::geteuid() == 0 && ::setgroups(0, nullptr) != 0) {
        say("cannot drop the groups of", "the keeper");
        return SetupFault::other;
    }
    const pid_t keeper = ::getpid();
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(ready[1]);
        ::close(done[0]);
        map_keeper(keeper, p, ready[0], done[1]);
    }
    ::close(ready[0]);
    ::close(done[1]);
    const bool made = helper > 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
    if (!made) {
        std::fprintf(stderr, "devsim-init: cannot make the device's namespaces: %s\n",
                     std::strerror(errno));
    }
    const char go = made ? 'u' : 'x';
    char answer = 0;
    const bool told = ::write(ready[1], &go, 1) == 1;
    ::close(ready[1]);
    while (told && ::read(done[0], &answer, 1) < 0 && errno == EINTR) {
    }
    ::close(done[0]);
    while (helper > 0 && ::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The maps say who the namespace's root is; the keeper becomes it (as
    // root, its ids are the host's root's until then, which the namespace
    // does not map).
    if (made && answer == 'm' && (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)) {
        say("cannot become the root of", "the device's user namespace");
        return SetupFault::namespaces;
    }
    return made && answer == 'm' ? SetupFault::none : SetupFault::namespaces;
}

// The staged root's /dev and /proc, and each host path of the plan at
// /host/N, the plan then naming it there.
bool stage_host_paths(SandboxPlan& p) {
    if (!bind_at(std::string(kOldRoot) + "/dev", "/dev") ||
        !bind_at(std::string(kOldRoot) + "/proc", "/proc")) {
        return false;
    }
    int places = 0;
    const auto stage = [&places](std::string& path) {
        const std::string place = "/host/" + std::to_string(places++);
        if (!bind_at(kOldRoot + path, place)) {
            return false;
        }
        path = place;
        return true;
    };
    if (!stage(p.run)) {
        return false;
    }
    for (std::vector<HostBind>* binds : {&p.run_binds, &p.device_binds, &p.host_folders}) {
        for (HostBind& b : *binds) {
            if (!stage(b.source)) {
                return false;
            }
        }
    }
    return leave_old_root();
}

// As root, in the keeper's own mount namespace: a root that holds the
// device nodes and the procfs init reads its mount table from, and each host
// path init takes (the run folder, the binds' sources) bound at a place of
// its own, /host/N, which the plan then names. Only the paths themselves
// need be open to the device's root, not the folders above them.
SetupFault stage_host_view(SandboxPlan& p) {
    if (::unshare(CLONE_NEWNS) != 0) {
        say("cannot make the mount namespace of", "the keeper");
        return SetupFault::namespaces;
    }
    const SetupFault root = enter_new_root(RunLayout{p.run}.at(run_place::kStage));
    if (root != SetupFault::none) {
        return root;
    }
    return stage_host_paths(p) ? SetupFault::none : SetupFault::other;
}
}  // namespace

int keeper_main(int argc, char** argv) {
    SandboxPlan plan;
    std::string error;
    if (!parse_sandbox_args(argc, argv, plan, error)) {
        std::fprintf(stderr, "devsim-init: %s\n", error.c_str());
        return static_cast<int>(SetupFault::bad_plan);
    }
    // As a sandbox tool does: no program of the device gains privileges
    // by its exec (set-user-ID bits, file capabilities).
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    char console[256] = "";
    if (::isatty(1) && ::ttyname_r(1, console, sizeof console) != 0) {
        console[0] = 0;
    }
    SetupFault fault = ::geteuid() == 0 ? stage_host_view(plan) : SetupFault::none;
    if (fault == SetupFault::none) {
        fault = make_keeper_namespaces(plan);
    }
    if (fault != SetupFault::none) {
        return static_cast<int>(fault);
    }
    const pid_t init = ::fork();
    if (init == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the device goes with its keeper
        ::close(kKeeperWordFd);
        fault = make_device_tree(plan, console);
        if (fault != SetupFault::none) {
            ::_exit(static_cast<int>(fault));
        }
        return init_main(plan.init);
    }
    if (init < 0) {
        std::fprintf(stderr, "devsim-init: cannot start the device's init: %s\n",
                     std::strerror(errno));
        return static_cast<int>(SetupFault::other);
    }
    // devsim learns init's pid (in its own PID namespace); the channel and
    // the device's input are init's alone.
    const std::string told = keeper_word(init);
    if (::write(kKeeperWordFd, told.data(), told.size()) < 0) {
        // devsim has gone: the device follows it.
    }
    for (int fd : {kFilterFd, kFilterSocketFd, kKeeperWordFd, kChannelFd, 0}) {
        ::close(fd);
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace devsim
