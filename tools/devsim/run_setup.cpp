// The set-up of a run: the host's tools checked, the run folder and the
// device's root file system (core/run_folder.h), the device's folder and
// profile (core/kept_device.h), the device model, and the keeper started
// with its plan (core/launcher.h, plan/sandbox_plan.h).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include "tools/devsim/core/launcher.h"
#include "tools/devsim/core/run_folder.h"
#include "tools/devsim/core/setup_files.h"
#include "tools/devsim/device_paths.h"
#include "tools/devsim/model/misc_filter.h"
#include "tools/devsim/plan/sandbox_plan.h"
#include "tools/devsim/run.h"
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
    std::string why;
    if (!opt_.journal_path.empty() && !hostutil::output_place(opt_.journal_path, why)) {
        fail("--journal " + why);
    }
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
    run_ = new_run_folder(tmpdir && *tmpdir ? tmpdir : "/tmp");
    run_dir_ = run_.dir;  // removed at the end, whatever comes next
    make_run_places(run_, own_mounts_, run_tmpfs_);
    device_ =
        lock_device_folder(opt_.device_dir.empty() ? run_.at(run_place::kDevice) : opt_.device_dir);
    device_dir_ = device_.dir;
    profile_ = run_profile(opt_.profile_path, opt_.settings, device_);
    check_places();
    // /config is made from the profile once, then kept with the device.
    make_config_once(device_dir_ + "/config", profile_.files);
}

void Run::build_rootfs() {
    bin_dir_ = busybox_bin(busybox_, run_);
    DeviceRoot root;
    for (const auto& file : profile_.files) {
        if (file.first.rfind("/config/", 0) != 0) {
            root.files.push_back(file);
        }
    }
    root.hwver = profile_.hwver;
    root.sw_version = profile_.sw_version;
    for (const auto& [k, v] : profile_.env) {
        root.env_text += k + " " + v + "\n";
    }
    root.use_model = opt_.use_model;
    root.upgrader = !opt_.upgrader.empty();
    root.shm_pack = !opt_.shm_pack.empty();
    root.killapps_status = profile_.killapps_status;
    root.reboot_does_nothing = profile_.reboot_does_nothing;
    root.tmp_files = opt_.tmp_files;
    root.fresh_device = device_dir_ == run_.at(run_place::kDevice);
    build_device_root(run_, root);
}

// What the device gets from outside the run folder, and where in the run
// folder init finds it.
std::vector<Run::HostPath> Run::host_paths() const {
    using namespace run_place;
    std::vector<HostPath> paths = {{"/usr", kUsr, true}};
    if (bin_dir_ != run_.at(kBin)) {
        paths.push_back({bin_dir_, kBin, true});
    }
    if (!opt_.upgrader.empty()) {
        paths.push_back({opt_.upgrader, kUpgrader, true});
    }
    paths.push_back({init_exe_, kInit, true});
    if (!opt_.shm_pack.empty()) {
        paths.push_back({opt_.shm_pack, kPack, true});
    }
    if (device_dir_ != run_.at(kDevice)) {
        paths.push_back({device_dir_ + "/config", kDeviceConfig, false});  // a kept device's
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

// The keeper's plan (sandbox_plan.h): the run folder, what the device
// takes from the host and where, then what its init does.
SandboxPlan Run::sandbox_plan() const {
    const bool root = ::geteuid() == 0;
    SandboxPlan p;
    p.run = real_path(run_dir_);
    p.uid = root ? kDeviceRootOnHost : ::geteuid();
    p.gid = root ? kDeviceRootOnHost : ::getegid();
    for (const char* lib : {"/lib", "/lib32", "/lib64", "/libx32"}) {
        char target[256];
        ssize_t n = ::readlink(lib, target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            p.links.push_back({target, lib});
        } else if (::access(lib, F_OK) == 0) {
            const std::string real = real_path(lib);
            p.host_folders.push_back({real, real, true});
        }
    }
    for (const HostPath& h : host_paths()) {
        p.run_binds.push_back({real_path(h.source), h.place, h.read_only});
    }
    for (const auto& [src, dst] : opt_.binds) {
        const std::string place = run_place_of(run_, dst);
        if (place.empty()) {
            p.device_binds.push_back({real_path(src), dst, false});
        } else {
            p.run_binds.push_back({real_path(src), place, false});
        }
    }
    p.init = init_plan();
    return p;
}

InitPlan Run::init_plan() const {
    InitPlan init;
    init.reboot_does_nothing = profile_.reboot_does_nothing;
    init.console = opt_.interactive;
    init.wait_go = opt_.device_clock;
    for (const auto& h : profile_.held_semaphores) {
        init.holds.push_back({h.key, h.value});
    }
    std::vector<std::string> cmd = opt_.wrap;
    if (!cmd.empty() && cmd[0].find('/') == std::string::npos) {
        std::string tool = find_program(cmd[0], "/usr/bin:/usr/sbin:/usr/local/bin");
        if (tool.empty()) {
            fail("--wrap tool " + cmd[0] + " not found in the host's /usr");
        }
        cmd[0] = tool;
    }
    if (!opt_.shm_pack.empty()) {
        init.command.push_back(device_place::kInit);
        const std::vector<std::string> produce =
            produce_args({device_place::kPack, opt_.shm_state, opt_.shm_key, {}});
        init.command.insert(init.command.end(), produce.begin(), produce.end());
    }
    init.command.insert(init.command.end(), cmd.begin(), cmd.end());
    init.command.insert(init.command.end(), opt_.command.begin(), opt_.command.end());
    return init;
}

// Sockets of the device's services, bound before the sandbox starts.
void Run::bind_service_sockets() {
    log_sock_ = bind_unix(SOCK_DGRAM, run_.at(run_place::kLog));
    int big = 1 << 20;
    ::setsockopt(log_sock_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Each record carries the moment it was sent: a record taken late is
    // still placed before the flash request the program made after logging it.
    int on = 1;
    ::setsockopt(log_sock_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    for (int m = 1; m <= kModules; ++m) {
        ipc_socks_[m] =
            bind_unix(SOCK_STREAM, run_.at(run_place::kIpc) + "/" + module_socket_name(m));
        if (::listen(ipc_socks_[m].get(), 64) != 0) {
            fail("cannot listen on /var/ipc/" + std::to_string(m));
        }
    }
}

// The device model: its flash, its FUSE files served from the run folder
// (the mount made).
void Run::start_model() {
    model_ = std::make_unique<DeviceModel>(profile_, timeline_);
    std::map<std::string, int> sockets;
    for (int m = 1; m <= kModules; ++m) {
        sockets[module_socket_name(m)] = m;
    }
    model_->set_ipc_sockets(std::move(sockets));
    model_->set_control_handler([this](const std::string& line) { on_control_line(line); });
    if (!opt_.journal_path.empty()) {
        model_->record_journal();
    }
    std::string error;
    // A device of this run alone lives in memory: nothing of it is written
    // out, and its erased flash costs nothing until the device writes it.
    const bool opened = opt_.device_dir.empty() ? model_->open_fresh_state(error)
                                                : model_->open_state(device_dir_ + "/state", error);
    if (!opened || !model_->start_serving(run_.at(run_place::kFuse), error)) {
        fail(error);
    }
}

// What the run keeps of the model as the device starts.
void Run::note_model_start() {
    model_started_ = true;
    env_before_ = model_->env();
    // The device is made: a kept one now remembers its profile.
    if (!opt_.device_dir.empty()) {
        remember_profile(opt_.profile_path, opt_.settings, device_);
    }
    put_file(run_.at(run_place::kProc) + "/mtd", proc_mtd_text());
    for (int i = 0; i < 10; ++i) {
        stats_before_.push_back(model_->stats(i));
    }
    // The partitions' digests as the device starts, beside the sandbox's
    // start, for the report or the summary; with neither they are never
    // worked out.
    if (reported()) {
        model_->take_start_digests_in_background();
    }
}

// The device's files as it starts, for the report's changes.
void Run::snapshot_before() {
    if (reported()) {
        scan_files(run_.at(run_place::kTmp), "/tmp", nullptr, files_before_);
        scan_files(device_dir_ + "/config", "/config", nullptr, files_before_);
    }
}

void Run::start_sandbox() {
    bind_service_sockets();
    if (opt_.use_model) {
        start_model();
    }
    // The device's seccomp filter, which libseccomp takes a while to build,
    // is built beside the rest of the set-up (before the vfork of the
    // launch: its child may not allocate); without the model it holds the
    // calls the device is refused alone. Its thread starts after the
    // model's FUSE mount: as a normal user libfuse forks fusermount3 and
    // allocates in the child, which hangs for good if another thread held
    // the sanitizers' allocator (it has no fork handler) at the fork.
    MiscFilter misc_filter;
    std::future<bool> filter_built = std::async(
        std::launch::async, [&misc_filter, clock = opt_.device_clock, misc = opt_.use_model] {
            return prepare_misc_filter(misc_filter, clock, misc);
        });
    if (opt_.use_model) {
        note_model_start();
    } else {
        env_before_ = profile_.env;
    }
    snapshot_before();
    if (::geteuid() == 0) {
        give_device_its_folders(run_, device_dir_, kDeviceRootOnHost, kDeviceRootOnHost);
    }
    KeeperLaunch launch;
    launch.argv = sandbox_args(sandbox_plan());
    launch.argv.insert(launch.argv.begin(), init_exe_);
    launch.env = sandbox_env();
    launch.interactive = opt_.interactive;
    Keeper keeper = keeper_descriptors(opt_.interactive);
    if (!filter_built.get()) {
        fail("cannot build the device's seccomp filter");
    }
    launch.filter = std::move(misc_filter.bpf);
    start_keeper(keeper, launch);
    keeper_pid_ = keeper.pid;
    chan_ = std::move(keeper.channel);
    keeper_word_ = std::move(keeper.word);
    filter_socket_ = std::move(keeper.filter_socket);
    pty_master_ = std::move(keeper.console);
    err_pipe_ = std::move(keeper.err);
    await_init();
}

// The device files answer before the device's requests are served; the
// sandbox has been starting meanwhile. init sends the filter's listener
// once it has made the device's tree, before the command starts; a keeper
// or init that failed sends none, and says why. Then the keeper tells
// init's host pid.
void Run::await_init() {
    std::string error;
    if (model_ && !model_->wait_until_up(error)) {
        fail(error);
    }
    const bool supervised = model_ ? model_->supervise(filter_socket_.get(), error)
                                   : denied_guard_.start(filter_socket_.get(), timeline_);
    filter_socket_.reset();
    if (!supervised || !read_init_pid(keeper_word_.get(), init_pid_)) {
        int status = 0;
        ::waitpid(keeper_pid_, &status, 0);
        keeper_pid_ = -1;
        sandbox_failed(status);
    }
    keeper_word_.reset();
    ::fcntl(chan_.get(), F_SETFL, O_NONBLOCK);
}

// The keeper ended before the device's init ran: a setup error, never a report.
// Its own message becomes part of devsim's one line, its exit status (the
// fault, sandbox_plan.h) says what to do about it.
void Run::sandbox_failed(int keeper_status) {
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
    const int fault = WIFEXITED(keeper_status) ? WEXITSTATUS(keeper_status) : -1;
    const std::string hint = setup_fault_hint(fault, ::geteuid() == 0);
    if (why.empty()) {
        why = opt_.interactive ? "see the message above" : "no reason given";
    }
    fail("the sandbox did not start (" + why + "): " + hint);
}

}  // namespace devsim
