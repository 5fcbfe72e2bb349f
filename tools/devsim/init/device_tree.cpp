// The device's tree, made by its init (pid 1 of the device's PID namespace)
// in mount, IPC and UTS namespaces of its own:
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
#include "tools/devsim/init/device_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/init/mounts.h"
#include "tools/devsim/plan/run_layout.h"

namespace devsim {
namespace {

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
    for (const HostLink& l : p.links) {
        if (::symlink(l.target.c_str(), l.path.c_str()) != 0) {
            return say("cannot make", l.path);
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
    const std::string proc = device_place::kProc;
    if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return say("cannot mount the device's procfs at", proc);
    }
    for (const char* corner : {"sys", "sysrq-trigger", "irq", "bus"}) {
        const std::string path = proc + "/" + corner;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;  // a kernel without it
        }
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return say("cannot bind the device's procfs corner", path);
        }
        if (!seal(path, true)) {
            return false;
        }
    }
    return true;
}

// The device's tree from the run folder (with what the device gets from the
// host bound into it): each part bound where it belongs, so that the device
// sees each of its files only there.
bool make_run_tree(const RunLayout& run) {
    using namespace run_place;
    if (!bind_sealed(run.at(kUsr), "/usr", true) || !bind_sealed(run.at(kBin), "/bin", true) ||
        !bind_root_entries(run.at(kRoot)) || !bind_at(run.at(kLog), "/dev/log") ||
        !bind_at(run.at(kTmp), "/tmp") || !bind_at(run.at(kDeviceConfig), "/config") ||
        !bind_at(run.at(kVar), "/var") ||
        !bind_sealed(run.at(kPlumbing), device_place::kPlumbing, true)) {
        return false;
    }
    // The model's control file over the scripts' one (without the model,
    // the scripts' records go to init's own FIFO, a link in its place).
    struct stat st {};
    if (::lstat(run.at(kCtl).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        tell_names(run.at(kFuse));
        if (!bind_at(run.at(kModelCtl), device_place::kCtl)) {
            return false;
        }
    }
    return bind_at(run.at(kProc), "/proc") && bind_device_files(run.at(kFuse)) && mount_proc();
}

}  // namespace

SetupFault make_device_tree(const SandboxPlan& p, const std::string& console) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "devsim-init: cannot make the device's namespaces: %s\n",
                     std::strerror(errno));
        return SetupFault::namespaces;
    }
    static const char kHostname[] = "device";
    if (::sethostname(kHostname, sizeof kHostname - 1) != 0) {
        say("cannot set the hostname", kHostname);
        return SetupFault::other;
    }
    const RunLayout run{kOldRoot + p.run};
    std::vector<HostBind> run_binds;
    for (const HostBind& b : p.run_binds) {
        run_binds.push_back({b.source, run.at(b.target), b.read_only});
    }
    const SetupFault root = enter_new_root(RunLayout{p.run}.at(run_place::kSandbox));
    if (root != SetupFault::none) {
        return root;
    }
    const bool made = seal_run_folder(run.dir) && bind_host_paths(run_binds) && make_dev(console) &&
                      make_host_folders(p) && make_run_tree(run) &&
                      bind_host_paths(p.device_binds) && leave_old_root();
    return made ? SetupFault::none : SetupFault::other;
}

}  // namespace devsim
