// The sandbox of a run: the host's tools checked, the run and device folders,
// the root file system the device gets and the keeper's command line that
// makes the device of them (device_tree.cpp).

#include "tools/devsim/run.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <set>

#include "tools/devsim/device_paths.h"
#include "tools/devsim/init.h"
#include "tools/devsim/model/misc_filter.h"
#include "tools/devsim/rootfs_scripts.h"
#include "tools/devsim/run_folders.h"
#include "tools/devsim/support/folders.h"
#include "tools/devsim/support/programs.h"
#include "tools/hostutil/file.h"

namespace devsim {
namespace {

std::string busybox_path() {
    for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return find_program("busybox");
}

// /bin of the device: busybox and its applet links. Made once next to the
// devsim binary (or per run when that place is not writable). The busybox
// reboot family is left out: the device's reboot is /sbin/reboot.
std::string busybox_bin(const std::string& busybox, const std::string& run_dir) {
    std::string exe = own_executable();
    std::string cache = exe.substr(0, exe.rfind('/')) + "/devsim-rootfs-bin";
    struct stat st {};
    if (::stat((cache + "/busybox").c_str(), &st) == 0) {
        return cache;
    }
    std::string tmp = (::access(exe.substr(0, exe.rfind('/')).c_str(), W_OK) == 0)
                          ? cache + ".tmp." + std::to_string(::getpid())
                          : run_dir + "/bin";
    make_dirs(tmp);
    std::string target = tmp + "/busybox";
    if (::link(busybox.c_str(), target.c_str()) != 0) {
        std::string data;
        if (!hostutil::read_file(busybox, data) || !hostutil::write_file(target, data, 0755)) {
            fail("cannot copy " + busybox);
        }
    }
    FILE* list = ::popen((busybox + " --list").c_str(), "r");
    if (!list) {
        fail("cannot list the applets of " + busybox);
    }
    char line[256];
    static const std::set<std::string> skip = {"busybox",  "reboot", "halt",
                                               "poweroff", "init",   "linuxrc"};
    while (std::fgets(line, sizeof line, list)) {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        if (!name.empty() && !skip.count(name) && name.find('/') == std::string::npos) {
            ::symlink("busybox", (tmp + "/" + name).c_str());
        }
    }
    ::pclose(list);
    if (tmp == run_dir + "/bin") {
        return tmp;
    }
    if (::rename(tmp.c_str(), cache.c_str()) != 0) {
        remove_tree(tmp);  // another run made it first
    }
    return cache;
}

// What the sandbox's first process is started with: made before the vfork
// that starts it, never changed after.
struct SandboxExec {
    bool interactive;
    int devnull, slave, err, chan, info, seccomp, filter;
    char* const* argv;
    char* const* envp;
    sigset_t none;
};

// The child of the vfork. It shares devsim's memory (and the model's
// threads run) until its exec: only calls to the kernel, nothing written
// that devsim reads, no allocation.
[[noreturn]] void exec_sandbox(const SandboxExec& x) {
    if (x.interactive) {
        ::setpgid(0, 0);
    } else {
        ::setsid();  // its own session: the terminal's ^C reaches devsim only
        ::dup2(x.devnull, 0);
        ::dup2(x.slave, 1);
        ::dup2(x.err, 2);
    }
    // The keeper's descriptors 3 to 6: init's channel, the keeper's word of
    // init's pid, the socket for the filter's listener and the filter itself
    // (init loads it, filter_handoff.h). Moved out of the way first, so that
    // none is overwritten before it is moved.
    const int from[] = {x.chan, x.info, x.seccomp, x.filter};
    const int to[] = {3, 4, kFilterSocketFd, kFilterFd};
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

}  // namespace

// The kernel's partition table as /proc/mtd prints it, at the device's start
// (a kept device's moved partitions included).
std::string Run::proc_mtd_text() const {
    static const char* const names[10] = {"bootloader", "kernel", "rootfs",  "env",  "config",
                                          "basic",      "app",    "factory", "user", "reserved"};
    std::string text = "dev:    size   erasesize  name\n";
    for (int i = 0; i < 10; ++i) {
        const Region r = model_->stats(i).region;
        char line[96];
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i, r.end - r.start,
                      profile_.erase_block_of(i), names[i]);
        text += line;
    }
    return text;
}

void Run::check_host() {
    busybox_ = busybox_path();
    if (busybox_.empty()) {
        fail("busybox not found: install busybox-static (apt-get install busybox-static)");
    }
    if (opt_.use_model && ::access("/dev/fuse", F_OK) != 0) {
        fail(
            "/dev/fuse is missing: load the fuse module (modprobe fuse), or give the container the "
            "device "
            "(docker run --device /dev/fuse --cap-add SYS_ADMIN)");
    }
    // The device has a user namespace of its own, as root too.
    std::string text;
    if (::geteuid() != 0 &&
        hostutil::read_file("/proc/sys/kernel/unprivileged_userns_clone", text) &&
        std::atoi(text.c_str()) == 0) {
        fail(
            "unprivileged user namespaces are disabled: run as root, or enable them "
            "(sysctl kernel.unprivileged_userns_clone=1)");
    }
    if (hostutil::read_file("/proc/sys/user/max_user_namespaces", text) &&
        std::atoi(text.c_str()) == 0) {
        fail("user namespaces are disabled: enable them (sysctl user.max_user_namespaces=15000)");
    }
    if (opt_.device_clock && (!opt_.use_model || !exec_tracer_supported())) {
        fail("--clock device needs the device model on an x86-64 host");
    }
    // The device's init: the small program beside devsim, else devsim itself.
    const std::string exe = own_executable();
    if (exe.empty()) {
        fail("cannot find the devsim binary (/proc/self/exe)");
    }
    init_exe_ = exe.substr(0, exe.rfind('/')) + "/devsim-init";
    if (::access(init_exe_.c_str(), X_OK) != 0) {
        init_exe_ = exe;
    }
    struct stat st {};
    if (!opt_.upgrader.empty() &&
        (::stat(opt_.upgrader.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
         ::access(opt_.upgrader.c_str(), X_OK) != 0)) {
        fail("upgrader binary " + opt_.upgrader + " is not an executable file");
    }
    for (const auto& [src, dst] : opt_.binds) {
        if (::access(src.c_str(), F_OK) != 0) {
            fail("--bind source " + src + " does not exist");
        }
        if (!is_clean_device_path(dst)) {
            fail("--bind destination " + dst + " is not an absolute device path");
        }
    }
    check_report_path();
}

// Profile files and binds land beside what the simulator provides, never on
// or over it.
void Run::check_places() {
    std::vector<std::string> files;
    for (const auto& [path, content] : profile_.files) {
        if (!is_clean_device_path(path)) {
            fail("profile file path " + path + " is not an absolute device path");
        }
        if (path == "/var" || path.rfind("/var/", 0) == 0) {
            fail("profile file " + path + " lies in /var, which the simulator provides");
        }
        files.push_back(path);
    }
    for (const std::string& path : files) {
        std::string why = profile_file_conflict(path, files);
        if (!why.empty()) {
            fail(why);
        }
    }
    std::vector<std::pair<std::string, std::string>> earlier;
    for (const auto& bind : opt_.binds) {
        std::string why = bind_conflict(bind.second, files, earlier);
        if (!why.empty()) {
            fail(why);
        }
        earlier.push_back(bind);
    }
}

void Run::prepare_dirs() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string parent = tmpdir && *tmpdir ? tmpdir : "/tmp";
    remove_stale_run_folders(parent);  // of devsims that were killed
    std::string error;
    run_dir_ = make_run_folder(parent, error);
    if (run_dir_.empty()) {
        fail(error);
    }
    ::chmod(run_dir_.c_str(), 0755);
    // With mounts of its own, the run's files live in a tmpfs over the run
    // folder, seen by devsim and its sandbox alone: made in memory, and gone
    // with one unmount (or with devsim). Its owner record stays below, for the
    // next devsim to judge.
    run_tmpfs_ = own_mounts_ && ::mount("devsim-run", run_dir_.c_str(), "tmpfs",
                                        MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    for (const char* d : {"root", "tmp", "var/ipc", "proc/avalanche", "proc/misc", "proc/ver",
                          "devsim/proc", "fuse", "sandbox", "stage"}) {
        make_dirs(run_dir_ + "/" + d);
    }
    ::chmod((run_dir_ + "/tmp").c_str(), 01777);
    ::chmod((run_dir_ + "/var/ipc").c_str(), 0777);

    device_dir_ = opt_.device_dir.empty() ? run_dir_ + "/device" : opt_.device_dir;
    if (!make_dirs(device_dir_)) {
        fail("cannot create the device directory " + device_dir_ + ": " + std::strerror(errno));
    }
    device_lock_.reset(::open((device_dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!device_lock_ || ::flock(device_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        fail("device " + device_dir_ + " is in use by another devsim");
    }

    // A kept device remembers the profile it was made with (the built-in
    // device when it has no profile.ini), settings included; this run's
    // settings stand above it for this run only.
    std::string kept_profile = device_dir_ + "/profile.ini";
    const bool has_kept_profile = ::access(kept_profile.c_str(), R_OK) == 0;
    device_made_before_ =
        has_kept_profile || ::access((device_dir_ + "/state/flash.img").c_str(), F_OK) == 0;
    std::string profile_path = opt_.profile_path;
    if (profile_path.empty() && has_kept_profile) {
        profile_path = kept_profile;
    }
    if (!load_profile(profile_path.empty() ? nullptr : profile_path.c_str(), opt_.settings,
                      profile_, error)) {
        fail(error);
    }
    // A kept device's flash map is the one it was made with: another map
    // would be silently ignored (the image and the partitions are the
    // device's), so it is refused.
    if ((!opt_.profile_path.empty() || !opt_.settings.empty()) && device_made_before_) {
        Profile kept;
        if (!load_profile(has_kept_profile ? kept_profile.c_str() : nullptr, kept, error)) {
            fail(error);
        }
        if (kept.flash_size != profile_.flash_size || kept.erase_block != profile_.erase_block ||
            kept.partition_erase_blocks != profile_.partition_erase_blocks ||
            kept.cpu_base != profile_.cpu_base || kept.partitions != profile_.partitions) {
            const std::string given =
                opt_.profile_path.empty() ? "the settings" : "profile " + opt_.profile_path;
            fail(given + ": its [flash] map differs from the one the kept device " + device_dir_ +
                 " was made with (" + (has_kept_profile ? kept_profile : "the built-in device") +
                 "): use another --device");
        }
    }
    check_places();
    // /config is made from the profile once, then kept with the device.
    std::string config = device_dir_ + "/config";
    if (::access(config.c_str(), F_OK) != 0) {
        make_dirs(config);
        for (const auto& [path, content] : profile_.files) {
            if (path.rfind("/config/", 0) == 0) {
                std::string host = config + path.substr(7);
                make_dirs(host.substr(0, host.rfind('/')));
                hostutil::write_file(host, content);
            }
        }
    }
}

void Run::build_rootfs() {
    const std::string root = run_dir_ + "/root";
    bin_dir_ = busybox_bin(busybox_, run_dir_);
    // Mount points of what the device gets from outside the run folder.
    make_dirs(run_dir_ + "/usr");
    make_dirs(run_dir_ + "/bin");
    if (device_dir_ != run_dir_ + "/device") {
        make_dirs(run_dir_ + "/device/config");
    }
    for (const auto& [path, text] : rootfs_scripts()) {
        std::string host = root + path;
        make_dirs(host.substr(0, host.rfind('/')));
        hostutil::write_file(host, text, 0755);
    }
    make_dirs(root + "/basic/bin");
    if (!opt_.upgrader.empty()) {
        hostutil::write_file(root + "/basic/bin/upgrader", "",
                             0755);  // mount point of the binary under test
    }
    for (const auto& [path, content] : profile_.files) {
        if (path.rfind("/config/", 0) == 0) {
            continue;
        }
        std::string host = (path.rfind("/tmp/", 0) == 0 ? run_dir_ : root) + path;
        make_dirs(host.substr(0, host.rfind('/')));
        hostutil::write_file(host, content);
    }
    // The kernel's text interfaces; /proc is a plain directory on this device.
    // /proc/self leads to a real procfs of the sandbox, for the sanitizers and
    // for debuggers (the program itself does not use it).
    hostutil::write_file(run_dir_ + "/proc/avalanche/env", "");
    hostutil::write_file(run_dir_ + "/proc/misc/hwver", profile_.hwver);
    hostutil::write_file(run_dir_ + "/proc/ver/software", profile_.sw_version);
    ::symlink("/run/devsim/proc/self", (run_dir_ + "/proc/self").c_str());
    ::symlink("/run/devsim/proc/thread-self", (run_dir_ + "/proc/thread-self").c_str());
    // busybox's reboot applet takes /proc/meminfo as the sign that init is up.
    ::symlink("/run/devsim/proc/meminfo", (run_dir_ + "/proc/meminfo").c_str());
    // The device's own mount table, as the kernel's /proc/mounts is: umount
    // and the shell tools read it, and it follows an unmount of /config.
    ::symlink("/run/devsim/proc/self/mounts", (run_dir_ + "/proc/mounts").c_str());
    if (!opt_.use_model) {
        std::string env;
        for (const auto& [k, v] : profile_.env) {
            env += k + " " + v + "\n";
        }
        hostutil::write_file(run_dir_ + "/proc/avalanche/env", env);
    }
    // Plumbing of the simulator inside the device.
    if (::mkfifo((run_dir_ + "/devsim/initctl").c_str(), 0666) != 0) {
        fail("cannot create the control FIFO: " + std::string(std::strerror(errno)));
    }
    ::chmod((run_dir_ + "/devsim/initctl").c_str(), 0666);
    // The scripts write their records to /run/devsim/ctl: the device model's
    // file (bound over this one), which puts each on the timeline the moment
    // it is written and passes it on to init; without the model, init's own.
    if (opt_.use_model) {
        hostutil::write_file(run_dir_ + "/devsim/ctl", "");
    } else {
        ::symlink("initctl", (run_dir_ + "/devsim/ctl").c_str());
    }
    hostutil::write_file(
        run_dir_ + "/devsim/settings",
        "DEVSIM_KILLAPPS_STATUS=" + std::to_string(profile_.killapps_status & 255) +
            "\nDEVSIM_REBOOT_DOES_NOTHING=" + (profile_.reboot_does_nothing ? "1" : "0") + "\n");
    hostutil::write_file(run_dir_ + "/devsim/init", "", 0755);
    if (!opt_.shm_pack.empty()) {
        hostutil::write_file(run_dir_ + "/devsim/pack", "");
    }
    for (const auto& [host, name] : opt_.tmp_files) {
        std::string data;
        if (!hostutil::read_file(host, data)) {
            fail("cannot read " + host);
        }
        hostutil::write_file(run_dir_ + "/tmp/" + name, data);
    }
}

// Where a --bind of the device path dst goes: into the run folder (its
// place there returned) when dst lies in a part of the tree the device takes
// from the run folder, so that the bind comes along with it; else (empty) at
// dst itself.
std::string Run::run_place_of(const std::string& dst) const {
    for (const auto& [device, folder] : {std::pair<std::string, std::string>{"/tmp", "tmp"},
                                         {"/var", "var"},
                                         {"/config", "device/config"}}) {
        if (dst.rfind(device + "/", 0) == 0) {
            return folder + dst.substr(device.size());
        }
    }
    const std::string top = dst.substr(0, dst.find('/', 1));
    struct stat st {};
    if (::lstat((run_dir_ + "/root" + top).c_str(), &st) == 0) {
        return "root" + dst;
    }
    return {};
}

// As root, the device's root is another user of the host (kDeviceRootOnHost):
// the run folder's trees the device writes, or makes mount points in, become
// its, as they are a normal user's own; a kept device's /config too, with the
// files an earlier run made. devsim's own plumbing (devsim/, the FUSE mount)
// stays root's.
void Run::give_device_its_folders() const {
    if (::geteuid() != 0) {
        return;
    }
    std::vector<std::string> trees = {"root", "tmp", "var", "proc", "device", "log"};
    for (const std::string& tree : trees) {
        if (!give_tree(run_dir_ + "/" + tree, kDeviceRootOnHost, kDeviceRootOnHost)) {
            fail("cannot give the device its folder " + run_dir_ + "/" + tree + ": " +
                 std::strerror(errno));
        }
    }
    if (device_dir_ != run_dir_ + "/device" &&
        !give_tree(device_dir_ + "/config", kDeviceRootOnHost, kDeviceRootOnHost)) {
        fail("cannot give the device its folder " + device_dir_ +
             "/config: " + std::strerror(errno));
    }
}

// What the device gets from outside the run folder, and where in the run
// folder init finds it.
std::vector<Run::HostPath> Run::host_paths() const {
    std::vector<HostPath> paths = {{"/usr", "usr", true}};
    if (bin_dir_ != run_dir_ + "/bin") {
        paths.push_back({bin_dir_, "bin", true});
    }
    if (!opt_.upgrader.empty()) {
        paths.push_back({opt_.upgrader, "root/basic/bin/upgrader", true});
    }
    paths.push_back({init_exe_, "devsim/init", true});
    if (!opt_.shm_pack.empty()) {
        paths.push_back({opt_.shm_pack, "devsim/pack", true});
    }
    if (device_dir_ != run_dir_ + "/device") {
        paths.push_back({device_dir_ + "/config", "device/config", false});  // a kept device's
    }
    return paths;
}

// The device's environment: nothing of the host's but the terminal's kind
// and the sanitizers' settings.
std::vector<std::string> Run::sandbox_env() const {
    const char* term = std::getenv("TERM");
    std::vector<std::string> env = {"PATH=/bin:/sbin", "HOME=/", "LANG=C",
                                    std::string("TERM=") + (term ? term : "dumb")};
    // LeakSanitizer cannot walk the threads through the sandbox's /proc: the
    // leak checks belong to the host's unit tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                  "detect_leaks=0");
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
        env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    }
    return env;
}

namespace {

// A host path as the keeper takes it: absolute and free of links, since the
// keeper reaches the host's tree from a root of its own (below /oldroot).
std::string real_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        fail("cannot resolve " + path + ": " + std::strerror(errno));
    }
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace

// The keeper's command line (device_tree.cpp): the run folder, what the
// device takes from the host and where, then init's own arguments.
std::vector<std::string> Run::sandbox_argv() const {
    const bool root = ::geteuid() == 0;
    std::vector<std::string> a = {init_exe_, "__sandbox", real_path(run_dir_),
                                  std::to_string(root ? kDeviceRootOnHost : ::geteuid()),
                                  std::to_string(root ? kDeviceRootOnHost : ::getegid())};
    for (const char* lib : {"/lib", "/lib32", "/lib64", "/libx32"}) {
        char target[256];
        ssize_t n = ::readlink(lib, target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            a.insert(a.end(), {"--link", target, lib});
        } else if (::access(lib, F_OK) == 0) {
            a.insert(a.end(), {"--ro-host", real_path(lib)});
        }
    }
    for (const HostPath& h : host_paths()) {
        a.insert(a.end(), {h.read_only ? "--ro-run" : "--rw-run", real_path(h.source), h.place});
    }
    for (const auto& [src, dst] : opt_.binds) {
        const std::string place = run_place_of(dst);
        if (place.empty()) {
            a.insert(a.end(), {"--bind", real_path(src), dst});
        } else {
            a.insert(a.end(), {"--rw-run", real_path(src), place});
        }
    }
    a.insert(a.end(), {"--", "__init", "3", profile_.reboot_does_nothing ? "1" : "0",
                       opt_.interactive ? "1" : "0", opt_.device_clock ? "1" : "0",
                       std::to_string(profile_.held_semaphores.size())});
    for (const auto& h : profile_.held_semaphores) {
        a.insert(a.end(), {std::to_string(h.key), std::to_string(h.value)});
    }
    a.push_back("--");
    std::vector<std::string> cmd = opt_.wrap;
    if (!cmd.empty() && cmd[0].find('/') == std::string::npos) {
        std::string tool = find_program(cmd[0], "/usr/bin:/usr/sbin:/usr/local/bin");
        if (tool.empty()) {
            fail("--wrap tool " + cmd[0] + " not found in the host's /usr");
        }
        cmd[0] = tool;
    }
    if (!opt_.shm_pack.empty()) {
        a.insert(a.end(), {"/run/devsim/init", "__produce", "/run/devsim/pack",
                           std::to_string(opt_.shm_state), std::to_string(opt_.shm_key), "--"});
    }
    a.insert(a.end(), cmd.begin(), cmd.end());
    a.insert(a.end(), opt_.command.begin(), opt_.command.end());
    return a;
}

void Run::start_sandbox() {
    // The device's seccomp filter, which libseccomp takes a while to build,
    // is built beside the rest of the set-up; without the model it holds the
    // calls the device is refused alone. Its thread starts after the model's
    // FUSE mount: as a normal user libfuse forks fusermount3 and allocates in
    // the child, which hangs for good if another thread held the sanitizers'
    // allocator (it has no fork handler) at the fork.
    MiscFilter misc_filter;
    std::future<bool> filter_built;
    const auto build_filter = [&] {
        filter_built = std::async(std::launch::async,
                                  [&misc_filter, clock = opt_.device_clock, misc = opt_.use_model] {
                                      return prepare_misc_filter(misc_filter, clock, misc);
                                  });
    };
    // Sockets of the device's services, bound before the sandbox starts.
    log_sock_ = bind_unix(SOCK_DGRAM, run_dir_ + "/log");
    int big = 1 << 20;
    ::setsockopt(log_sock_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Each record carries the moment it was sent: a record taken late is
    // still placed before the flash request the program made after logging it.
    int on = 1;
    ::setsockopt(log_sock_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    for (int m = 1; m <= kModules; ++m) {
        ipc_socks_[m] = bind_unix(SOCK_STREAM, run_dir_ + "/var/ipc/" + module_socket_name(m));
        if (::listen(ipc_socks_[m].get(), 64) != 0) {
            fail("cannot listen on /var/ipc/" + std::to_string(m));
        }
    }

    if (opt_.use_model) {
        model_ = std::make_unique<DeviceModel>(profile_, timeline_);
        std::map<std::string, int> sockets;
        for (int m = 1; m <= kModules; ++m) {
            sockets[module_socket_name(m)] = m;
        }
        model_->set_ipc_sockets(std::move(sockets));
        model_->set_control_handler([this](const std::string& line) { on_control_line(line); });
        std::string error;
        // A device of this run alone lives in memory: nothing of it is written
        // out, and its erased flash costs nothing until the device writes it.
        const bool opened = opt_.device_dir.empty()
                                ? model_->open_fresh_state(error)
                                : model_->open_state(device_dir_ + "/state", error);
        if (!opened || !model_->start_serving(run_dir_ + "/fuse", error)) {
            fail(error);
        }
        build_filter();
        model_started_ = true;
        env_before_ = model_->env();
        // The device is made: a kept one now remembers its profile (never
        // before, so a device that could not be made leaves no profile behind).
        const std::string kept_profile = device_dir_ + "/profile.ini";
        if ((!opt_.profile_path.empty() || !opt_.settings.empty()) && !opt_.device_dir.empty() &&
            !device_made_before_) {
            std::string text;
            if (opt_.profile_path.empty() || hostutil::read_file(opt_.profile_path, text)) {
                hostutil::write_file(kept_profile, profile_text_with(text, opt_.settings));
            }
        }
        hostutil::write_file(run_dir_ + "/proc/mtd", proc_mtd_text());
        for (int i = 0; i < 10; ++i) {
            stats_before_.push_back(model_->stats(i));
        }
        // The partitions' digests as the device starts, beside the sandbox's
        // start, for the report or the summary; with neither they are never
        // worked out.
        if (reported()) {
            model_->take_start_digests_in_background();
        }
    } else {
        build_filter();
        env_before_ = profile_.env;
    }
    if (reported()) {
        scan_files(run_dir_ + "/tmp", "/tmp", nullptr, files_before_);
        scan_files(device_dir_ + "/config", "/config", nullptr, files_before_);
    }

    give_device_its_folders();
    std::vector<std::string> args = sandbox_argv(), env = sandbox_env();
    std::vector<char*> argv, envp;
    for (std::string& s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    for (std::string& s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    int chan[2], seccomp[2] = {-1, -1}, info[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, chan) != 0 ||
        ::pipe2(info, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, seccomp) != 0) {
        fail("cannot create the sandbox's channels");
    }
    int master = -1, slave = -1, err[2] = {-1, -1};
    if (!opt_.interactive) {
        // The command's standard error (and the keeper's own, until the device
        // stands): shown live, and kept in the report as its own stream.
        if (::pipe2(err, O_CLOEXEC) != 0) {
            fail("cannot create the sandbox's channels");
        }
        ::fcntl(err[0], F_SETFL, O_NONBLOCK);
        err_pipe_.reset(err[0]);
        struct termios tio {};
        ::cfmakeraw(&tio);
        if (::openpty(&master, &slave, nullptr, &tio, nullptr) != 0) {
            fail("cannot open a pseudo-terminal: " + std::string(std::strerror(errno)));
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        pty_master_.reset(master);
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    upg::UniqueFd filter(::memfd_create("devsim-filter", MFD_CLOEXEC));
    // A memory file takes the whole program in one write.
    if (!filter_built.get() || !filter ||
        ::write(filter.get(), misc_filter.bpf.data(), misc_filter.bpf.size()) !=
            static_cast<ssize_t>(misc_filter.bpf.size())) {
        fail("cannot build the device's seccomp filter");
    }

    const SandboxExec exec{opt_.interactive, devnull,     slave,      err[1],
                           chan[1],          info[1],     seccomp[1], filter.get(),
                           argv.data(),      envp.data(), none};
    // vfork: the sandbox's first process needs no copy of devsim's memory
    // (the model's mappings and threads) for the few calls before its exec.
    keeper_pid_ = ::vfork();
    if (keeper_pid_ == 0) {
        exec_sandbox(exec);
    }
    if (keeper_pid_ < 0) {
        fail("fork failed");
    }
    if (opt_.interactive) {
        ::setpgid(keeper_pid_, keeper_pid_);  // a background group: init takes the terminal
        ::signal(SIGTTOU, SIG_IGN);
    }
    ::close(devnull);
    if (slave >= 0) {
        ::close(slave);
    }
    if (err[1] >= 0) {
        ::close(err[1]);
    }
    ::close(chan[1]);
    ::close(info[1]);
    chan_.reset(chan[0]);
    upg::UniqueFd info_fd(info[0]);
    ::close(seccomp[1]);
    filter.reset();
    std::string error;
    // The device files answer before the device's requests are served; the
    // sandbox has been starting meanwhile. init sends the filter's listener
    // once it has made the device's tree, before the command starts; a
    // keeper or init that failed sends none, and says why.
    if (model_ && !model_->wait_until_up(error)) {
        fail(error);
    }
    const bool supervised =
        model_ ? model_->supervise(seccomp[0], error) : denied_guard_.start(seccomp[0], timeline_);
    ::close(seccomp[0]);
    if (!supervised) {
        int status = 0;
        ::waitpid(keeper_pid_, &status, 0);
        keeper_pid_ = -1;
        sandbox_failed();
    }
    // The keeper tells the host pid of the device's init once it has forked it.
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(info_fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.find('}') != std::string::npos) {
            break;
        }
    }
    try {
        init_pid_ = nlohmann::json::parse(text).at("child-pid").get<pid_t>();
    } catch (const std::exception&) {
        int status = 0;
        ::waitpid(keeper_pid_, &status, 0);
        keeper_pid_ = -1;
        sandbox_failed();
    }
    ::fcntl(chan_.get(), F_SETFL, O_NONBLOCK);
}

// The keeper ended before the device's init ran: a setup error, never a report.
// Its own message becomes part of devsim's one line.
void Run::sandbox_failed() {
    drain_stderr(false);
    std::string why;
    size_t pos = 0;
    while (pos < stderr_held_.size()) {
        size_t nl = stderr_held_.find('\n', pos);
        std::string line = stderr_held_.substr(pos, nl == std::string::npos ? nl : nl - pos);
        if (!line.empty()) {
            why += (why.empty() ? "" : "; ") + line;
        }
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    std::string hint = "check the --bind and --profile paths";
    if (why.find("make / a slave mount") != std::string::npos) {
        hint =
            "the host's / must be a mount point (in a chroot or container: bind its root onto "
            "itself before entering it)";
    } else if (why.find("namespace") != std::string::npos) {
        hint = ::geteuid() == 0 ? "enable user namespaces (sysctl user.max_user_namespaces)"
                                : "run as root, or enable unprivileged user namespaces";
    }
    if (why.empty()) {
        why = opt_.interactive ? "see the message above" : "no reason given";
    }
    fail("the sandbox did not start (" + why + "): " + hint);
}

}  // namespace devsim
