// The device's sandbox, made from inside by devsim-init itself.
//
// devsim starts "devsim-init __sandbox": the keeper. It makes the device's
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
// device's tree, then runs as the device's init (init.cpp):
//   - a fresh tmpfs becomes the root at once (pivot_root), with the host's
//     tree below /oldroot: every path of the device is then resolved inside
//     the device, so a link in a kept device's /config leads nowhere outside;
//   - what the device takes from the host (/usr, busybox's /bin, the program
//     under test, init, a kept device's /config, the --bind sources) is bound
//     into the run folder's places, or, for a --bind outside them, at its path
//     in the device;
//   - the device's folders are bound from the run folder, its /dev made of
//     the host's null, zero, full, random, urandom and tty and a devpts of its
//     own, and a procfs of the new PID namespace mounted at /run/devsim/proc;
//   - then /oldroot goes: nothing of the host is left but what was bound.
// Every bind is nosuid and nodev (but the device nodes), submounts included;
// a read-only one is read-only down to its submounts.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/init.h"
#include "tools/hostutil/file.h"

namespace devsim {
namespace {

constexpr char kOldRoot[] = "/oldroot";

// A bind of a host path: into the run folder (place relative to it) or at a
// path of the device.
struct HostBind {
    std::string source, target;
    bool read_only;
};

// What the keeper was started with.
struct SandboxPlan {
    std::string run;  // the run folder, as the host names it
    uid_t uid = 0;    // the host's user and group of the device's root
    gid_t gid = 0;
    std::vector<std::pair<std::string, std::string>> links;  // (target, path)
    std::vector<HostBind> run_binds, device_binds;
    std::vector<HostBind> host_folders;  // read-only, at their own path
    int init_argc = 0;
    char** init_argv = nullptr;
};

bool say(const char* what, const std::string& path) {
    std::fprintf(stderr, "devsim-init: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

// A host id of the device's root: a number, never the host's root.
bool parse_host_id(const char* text, unsigned& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v == 0 || v >= 0xffffffffUL) {
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

// argv: init __sandbox RUN UID GID [--link TARGET PATH]... [--ro-host PATH]...
//       [--ro-run SRC PLACE | --rw-run SRC PLACE | --bind SRC DST]... -- __init ...
bool parse_sandbox_args(int argc, char** argv, SandboxPlan& p) {
    unsigned uid = 0, gid = 0;
    if (argc < 6 || !parse_host_id(argv[3], uid) || !parse_host_id(argv[4], gid)) {
        std::fprintf(stderr, "devsim-init: bad arguments\n");
        return false;
    }
    p.run = argv[2];
    p.uid = uid;
    p.gid = gid;
    int i = 5;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string opt = argv[i];
        const bool two =
            opt == "--link" || opt == "--ro-run" || opt == "--rw-run" || opt == "--bind";
        if (opt == "--ro-host" && i + 1 < argc) {
            ++i;
            p.host_folders.push_back({argv[i], argv[i], true});
        } else if (two && i + 2 < argc) {
            std::string a = argv[i + 1], b = argv[i + 2];
            i += 2;
            if (opt == "--link") {
                p.links.emplace_back(a, b);
            } else if (opt == "--bind") {
                p.device_binds.push_back({a, b, false});
            } else {
                p.run_binds.push_back({a, b, opt == "--ro-run"});
            }
        } else {
            std::fprintf(stderr, "devsim-init: bad argument %s\n", opt.c_str());
            return false;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "devsim-init: no init to start\n");
        return false;
    }
    p.init_argc = argc - i;  // "--" stands as init's argv[0]
    p.init_argv = argv + i;
    return true;
}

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
bool make_keeper_namespaces(const SandboxPlan& p) {
    int ready[2], done[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
        return say("cannot make the pipes of", "the user namespace");
    }
    // The host's root has groups of its own (root's among them): none of them
    // goes into the device.
    if (::geteuid() == 0 && ::setgroups(0, nullptr) != 0) {
        return say("cannot drop the groups of", "the keeper");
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
        return say("cannot become the root of", "the device's user namespace");
    }
    return made && answer == 'm';
}

// A mount point for a bind of source at target: a folder for a folder, else
// an empty file (0444); the folders before it made as needed (0755). A target
// already there is taken as it is.
void make_mount_point(const std::string& source, const std::string& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        return;  // the bind names the missing source
    }
    const auto make = [&] {
        if (S_ISDIR(st.st_mode)) {
            return ::mkdir(target.c_str(), 0755) == 0 || errno != ENOENT;
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0 || errno != ENOENT;
    };
    if (make()) {
        return;
    }
    for (size_t slash = target.find('/', 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        ::mkdir(target.substr(0, slash).c_str(), 0755);
    }
    make();
}

bool bind_at(const std::string& source, const std::string& target) {
    make_mount_point(source, target);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) {
        return true;
    }
    std::fprintf(stderr, "devsim-init: cannot bind %s at %s: %s\n", source.c_str(), target.c_str(),
                 std::strerror(errno));
    return false;
}

// A mount made nosuid (and nodev unless it holds device nodes), read-only
// when asked, keeping read-only and noexec where it has them: in a user
// namespace those of a mount from outside are locked, and a remount that
// drops one fails. The access-time flags stay as they are when the remount
// names none.
bool seal(const std::string& point, bool read_only, bool devices = false) {
    struct statvfs sv {};
    unsigned long flags =
        MS_BIND | MS_REMOUNT | MS_NOSUID | (devices ? 0 : MS_NODEV) | (read_only ? MS_RDONLY : 0);
    if (::statvfs(point.c_str(), &sv) == 0) {
        flags |= ((sv.f_flag & ST_RDONLY) ? MS_RDONLY : 0) |
                 ((sv.f_flag & ST_NODEV) ? MS_NODEV : 0) |
                 ((sv.f_flag & ST_NOEXEC) ? MS_NOEXEC : 0);
    }
    if (::mount("none", point.c_str(), nullptr, flags, nullptr) == 0) {
        return true;
    }
    return say("cannot seal the mount", point);
}

bool bind_sealed(const std::string& source, const std::string& target, bool read_only) {
    return bind_at(source, target) && seal(target, read_only);
}

// The mount points of this mount namespace, from the kernel's table (its
// octal escapes undone), parents before their children.
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    std::string table;
    if (!hostutil::read_file(std::string(kOldRoot) + "/proc/self/mountinfo", table)) {
        return out;
    }
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        end = end == std::string::npos ? table.size() : end;
        // ID PARENT MAJOR:MINOR ROOT POINT ...
        size_t field = pos;
        for (int skip = 0; skip < 4 && field < end; ++skip) {
            field = table.find(' ', field);
            field = field == std::string::npos || field >= end ? end : field + 1;
        }
        std::string point;
        for (size_t i = field; i < end && table[i] != ' '; ++i) {
            if (table[i] == '\\' && i + 3 < end) {
                point += static_cast<char>(std::strtol(table.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                point += table[i];
            }
        }
        if (!point.empty()) {
            out.push_back(point);
        }
        pos = end + 1;
    }
    return out;
}

bool is_at_or_under(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

// The first link on the way to path (empty when there is none). A kept
// device's /config is the device's to write, links included, and a bind's
// target below it must not lead out of it: a link to /oldroot/... would make
// the mount point in the host's tree. The run folder's own path was resolved
// by devsim, and the rest of the device's tree holds no links where a bind
// may go.
std::string link_on_the_way(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) {
            return {};  // made as a folder from here on
        }
        if (S_ISLNK(st.st_mode)) {
            return part;
        }
        if (slash == std::string::npos) {
            return {};
        }
    }
}

// Host paths bound, then each of them sealed down to the submounts it
// brought along (the host's /usr may hold others): one read of the table.
bool bind_host_paths(const std::vector<HostBind>& binds) {
    for (const HostBind& b : binds) {
        const std::string link = link_on_the_way(b.target);
        if (!link.empty()) {
            std::fprintf(stderr, "devsim-init: cannot bind %s at %s: %s is a link\n",
                         b.source.c_str(), b.target.c_str(), link.c_str());
            return false;
        }
        if (!bind_at(kOldRoot + b.source, b.target)) {
            return false;
        }
    }
    if (binds.empty()) {
        return true;
    }
    const std::vector<std::string> points = mount_points();
    for (const HostBind& b : binds) {
        for (const std::string& point : points) {
            if (is_at_or_under(point, b.target) && !seal(point, b.read_only)) {
                return false;
            }
        }
    }
    return true;
}

// A fresh tmpfs at root (a folder of the run folder) as the root, the
// host's tree below /oldroot.
bool enter_new_root(const std::string& root) {
    if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
        return say("cannot make", "/ a slave mount");
    }
    if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return say("cannot mount the device's root at", root);
    }
    if (::chdir(root.c_str()) != 0 || ::mkdir(kOldRoot + 1, 0755) != 0 ||
        ::syscall(SYS_pivot_root, ".", kOldRoot + 1) != 0 || ::chdir("/") != 0) {
        return say("cannot enter the device's root", root);
    }
    return true;
}

// The run folder as the device's tree takes it: nosuid and nodev (as root
// it is devsim's own tmpfs, which is; a normal user's lies in the host's
// TMPDIR).
bool seal_run_folder(const std::string& run) {
    struct statvfs sv {};
    if (::statvfs(run.c_str(), &sv) == 0 && (sv.f_flag & ST_NOSUID) && (sv.f_flag & ST_NODEV)) {
        return true;
    }
    return ::mount(run.c_str(), run.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0
               ? seal(run, false)
               : say("cannot bind the run folder", run);
}

// /dev: a tmpfs with the host's harmless device nodes, the usual links into
// /proc, a devpts of the device's own and, when the output is a terminal,
// that terminal as /dev/console.
bool make_dev(const std::string& console) {
    if (::mkdir("/dev", 0755) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return say("cannot mount", "/dev");
    }
    std::vector<std::pair<std::string, std::string>> nodes;
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        nodes.emplace_back(std::string(kOldRoot) + "/dev/" + node, std::string("/dev/") + node);
    }
    if (!console.empty()) {
        nodes.emplace_back(kOldRoot + console, "/dev/console");
    }
    for (const auto& [source, target] : nodes) {
        if (!bind_at(source, target) || !seal(target, false, true)) {
            return false;
        }
    }
    for (const auto& [target, link] :
         {std::pair<const char*, const char*>{"/proc/self/fd", "/dev/fd"},
          {"/proc/self/fd/0", "/dev/stdin"},
          {"/proc/self/fd/1", "/dev/stdout"},
          {"/proc/self/fd/2", "/dev/stderr"},
          {"/proc/kcore", "/dev/core"},
          {"pts/ptmx", "/dev/ptmx"}}) {
        if (::symlink(target, link) != 0) {
            return say("cannot make", link);
        }
    }
    if (::mkdir("/dev/shm", 0755) != 0 || ::mkdir("/dev/pts", 0755) != 0 ||
        ::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=620") != 0) {
        return say("cannot mount", "/dev/pts");
    }
    return true;
}

// The host's /lib* as the device gets them: links where the host has links
// (into /usr), read-only binds where it has folders.
bool make_host_folders(const SandboxPlan& p) {
    for (const auto& [target, link] : p.links) {
        if (::symlink(target.c_str(), link.c_str()) != 0) {
            return say("cannot make", link);
        }
    }
    return bind_host_paths(p.host_folders);
}

// The model's device files, bound where the device has them (a device the
// profile says is missing is not among them).
bool bind_device_files(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 10; ++i) {
        files.emplace_back("mtd" + std::to_string(i), "/dev/mtd" + std::to_string(i));
    }
    files.insert(files.end(), {{"mtdblock", "/dev/mtdblock"},
                               {"misc0", "/dev/misc0"},
                               {"event0", "/dev/input/event0"},
                               {"env", "/proc/avalanche/env"}});
    for (const auto& [name, target] : files) {
        const std::string source = folder + "/" + name,
                          parent = target.substr(0, target.rfind('/'));
        const bool dir = name == "mtdblock";
        const bool new_parent = ::mkdir(parent.c_str(), 0755) == 0;  // /dev/input
        const int made = dir ? ::mkdir(target.c_str(), 0755)
                             : ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (!dir && made >= 0) {
            ::close(made);
        }
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            continue;
        }
        if (errno != ENOENT) {
            std::fprintf(stderr, "devsim-init: cannot bind %s at %s: %s\n", source.c_str(),
                         target.c_str(), std::strerror(errno));
            return false;
        }
        // Not in the model: the device has no such file.
        if (made >= 0) {
            dir ? ::rmdir(target.c_str()) : ::unlink(target.c_str());
        }
        if (new_parent) {
            ::rmdir(parent.c_str());
        }
    }
    return true;
}

// The entries of the device's read-only root (/sbin, /app, /basic with the
// program under test bound in, /version.conf ...), in the folder's order.
bool bind_root_entries(const std::string& root) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(root.c_str())) {
        while (const struct dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        if (!bind_sealed(root + "/" + name, "/" + name, true)) {
            return false;
        }
    }
    return true;
}

// The model's folder read once, so that one request to the model tells the
// kernel the names of all its files (with their entries), where binding them
// one by one would ask the model for each. One read holds them all.
void tell_names(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        if (::getdents64(fd, buf, sizeof buf) < 0) {
            // The binds then look the names up themselves.
        }
        ::close(fd);
    }
}

// The device's procfs (of its own PID namespace), at /run/devsim/proc,
// where the device's /proc links lead; its kernel-wide corners read-only
// (the host kernel's settings in sys above all, which the kernel shows as
// not writable to an access check, though root may write its entries).
bool mount_proc() {
    const std::string proc = "/run/devsim/proc";
    if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return say("cannot mount the device's procfs at", proc);
    }
    for (const char* corner : {"sys", "sysrq-trigger", "irq", "bus"}) {
        const std::string path = proc + "/" + corner;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 &&
            ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) {
            seal(path, true);
        }
    }
    return true;
}

// The device's tree from the run folder (with what the device gets from the
// host bound into it): each part bound where it belongs, so that the device
// sees each of its files only there.
bool make_device_tree(const std::string& run) {
    if (!bind_sealed(run + "/usr", "/usr", true) || !bind_sealed(run + "/bin", "/bin", true) ||
        !bind_root_entries(run + "/root") || !bind_at(run + "/log", "/dev/log") ||
        !bind_at(run + "/tmp", "/tmp") || !bind_at(run + "/device/config", "/config") ||
        !bind_at(run + "/var", "/var") || !bind_sealed(run + "/devsim", "/run/devsim", true)) {
        return false;
    }
    // The model's control file over the scripts' one (without the model,
    // the scripts' records go to init's own FIFO, a link in its place).
    struct stat st {};
    if (::lstat((run + "/devsim/ctl").c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        tell_names(run + "/fuse");
        if (!bind_at(run + "/fuse/ctl", "/run/devsim/ctl")) {
            return false;
        }
    }
    return bind_at(run + "/proc", "/proc") && bind_device_files(run + "/fuse") && mount_proc();
}

// As root, in the keeper's own mount namespace: a root that holds the
// device nodes and the procfs init reads its mount table from, and each host
// path init takes (the run folder, the binds' sources) bound at a place of
// its own, /host/N, which the plan then names. Only the paths themselves
// need be open to the device's root, not the folders above them.
bool stage_host_view(SandboxPlan& p) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return say("cannot make the mount namespace of", "the keeper");
    }
    if (!enter_new_root(p.run + "/stage") || !bind_at(std::string(kOldRoot) + "/dev", "/dev") ||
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
    if (::umount2(kOldRoot, MNT_DETACH) != 0 || ::rmdir(kOldRoot) != 0) {
        return say("cannot take the host's tree away from", kOldRoot);
    }
    return true;
}

// In the forked init, pid 1 of the device's PID namespace: its other
// namespaces, its root and its tree; the host's tree goes at the end.
bool make_sandbox(const SandboxPlan& p, const std::string& console) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "devsim-init: cannot make the device's namespaces: %s\n",
                     std::strerror(errno));
        return false;
    }
    static const char kHostname[] = "device";
    if (::sethostname(kHostname, sizeof kHostname - 1) != 0) {
        return say("cannot set the hostname", kHostname);
    }
    const std::string run = kOldRoot + p.run;
    std::vector<HostBind> run_binds;
    for (const HostBind& b : p.run_binds) {
        run_binds.push_back({b.source, run + "/" + b.target, b.read_only});
    }
    if (!enter_new_root(p.run + "/sandbox") || !seal_run_folder(run) ||
        !bind_host_paths(run_binds) || !make_dev(console) || !make_host_folders(p) ||
        !make_device_tree(run) || !bind_host_paths(p.device_binds)) {
        return false;
    }
    if (::umount2(kOldRoot, MNT_DETACH) != 0 || ::rmdir(kOldRoot) != 0) {
        return say("cannot take the host's tree away from", kOldRoot);
    }
    return true;
}

}  // namespace

int sandbox_main(int argc, char** argv) {
    SandboxPlan plan;
    if (!parse_sandbox_args(argc, argv, plan)) {
        return 127;
    }
    // As a sandbox tool does: no program of the device gains privileges
    // by its exec (set-user-ID bits, file capabilities).
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    char console[256] = "";
    if (::isatty(1) && ::ttyname_r(1, console, sizeof console) != 0) {
        console[0] = 0;
    }
    if ((::geteuid() == 0 && !stage_host_view(plan)) || !make_keeper_namespaces(plan)) {
        return 1;
    }
    const pid_t init = ::fork();
    if (init == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the device goes with its keeper
        ::close(4);
        if (!make_sandbox(plan, console)) {
            ::_exit(1);
        }
        return init_main(plan.init_argc, plan.init_argv);
    }
    if (init < 0) {
        std::fprintf(stderr, "devsim-init: cannot start the device's init: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // devsim learns init's pid (in its own PID namespace); the channel and
    // the device's input are init's alone.
    const std::string told = "{\"child-pid\": " + std::to_string(init) + "}\n";
    if (::write(4, told.data(), told.size()) < 0) {
        // devsim has gone: the device follows it.
    }
    ::close(kFilterFd);
    ::close(kFilterSocketFd);
    ::close(4);
    ::close(3);
    ::close(0);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace devsim
