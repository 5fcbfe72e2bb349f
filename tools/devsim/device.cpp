// One run of the simulated device.
//
// devsim (outside)                      the sandbox (bubblewrap, own PID, IPC, UTS, mount
// namespaces)
//   device model: FUSE files, seccomp     /dev/mtdN, /dev/mtdblock/N, /dev/misc0,
//   /dev/input/event0, supervisor of the misc requests        /proc/avalanche/env   (bound from the
//   FUSE mount) /dev/log datagram socket  <---------  syslog() /var/ipc/1..15 listeners  <---------
//   ipc_send / ipc_broadcast pseudo-terminal master    <---------  the command's stdout
//   (line-buffered, nothing lost at a kill) init channel              <-------->  /run/devsim/init:
//   pid 1, holds semaphores, starts the command,
//                                          takes reboot/killapps records from /run/devsim/ctl,
//                                          reads the IPC namespace and kills every process at the
//                                          end
// The device's /tmp is a host directory bound in, so its files can be read
// after the device has gone; /config is the device directory's config/.

#include "tools/devsim/device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/devsim/bounded_lines.h"
#include "tools/devsim/device_paths.h"
#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/misc_filter.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/timeline.h"
#include "tools/devsim/processes.h"
#include "tools/devsim/report.h"
#include "tools/devsim/run_folders.h"
#include "tools/devsim/util.h"

#if DEVSIM_HAVE_UPG_MESSAGING
#include "messaging/ipc.h"
#endif

namespace devsim {
namespace {

using ojson = nlohmann::ordered_json;

// Set from the model's thread, read by the event loop.
std::atomic<int> g_power_cut{0};
pid_t g_init_pid_for_cut = -1;

constexpr int kModules = 15;  // broadcasts reach modules 1 to 15

struct SetupError {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw SetupError{message};
}

std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    buf[n] = 0;
    return buf;
}

// ---- file snapshots of /tmp and /config -------------------------------------

struct FileState {
    off_t size;
    int64_t mtime_ns;
    ino_t ino;
    std::string sha256;
};
using FileMap = std::map<std::string, FileState>;

void scan_files(const std::string& host_dir, const std::string& device_prefix,
                const FileMap* before, FileMap& out, int depth = 0) {
    DIR* dir = ::opendir(host_dir.c_str());
    if (!dir || depth > 32) {
        if (dir) {
            ::closedir(dir);
        }
        return;
    }
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string host = host_dir + "/" + name, dev = device_prefix + "/" + name;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            scan_files(host, dev, before, out, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            FileState fs{st.st_size,
                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         st.st_ino,
                         {}};
            const FileState* old = nullptr;
            if (before) {
                auto it = before->find(dev);
                if (it != before->end()) {
                    old = &it->second;
                }
            }
            if (old && old->size == fs.size && old->mtime_ns == fs.mtime_ns && old->ino == fs.ino) {
                fs.sha256 = old->sha256;  // untouched: no need to read it again
            } else {
                sha256_file(host, fs.sha256);
            }
            out[dev] = fs;
        }
    }
    ::closedir(dir);
}

// VmHWM is the kernel's own high-water mark of the resident set; the private
// part (smaps_rollup) is only known when sampled, and reading it walks the
// page tables (most of a millisecond for a sanitizer build), so it is read on
// every fifth sample only.
void sample_memory(pid_t pid, long& peak_rss_kb, long& peak_private_kb, long& samples) {
    std::string base = "/proc/" + std::to_string(pid), text;
    if (read_file(base + "/status", text)) {
        size_t p = text.find("VmHWM:");
        if (p != std::string::npos) {
            peak_rss_kb = std::max(peak_rss_kb, std::atol(text.c_str() + p + 6));
        }
    }
    if (samples++ % 5 == 0 && read_file(base + "/smaps_rollup", text)) {
        long priv = 0;
        for (const char* k : {"Private_Clean:", "Private_Dirty:"}) {
            size_t p = text.find(k);
            if (p != std::string::npos) {
                priv += std::atol(text.c_str() + p + std::strlen(k));
            }
        }
        peak_private_kb = std::max(peak_private_kb, priv);
    }
}

// ---- syslog records ------------------------------------------------------------

ojson parse_syslog(const std::string& rec, double t) {
    ojson r;
    r["t"] = std::round(t * 1e6) / 1e6;
    int pri = -1;
    size_t pos = 0;
    if (rec.size() > 2 && rec[0] == '<') {
        size_t close = rec.find('>');
        if (close != std::string::npos && close < 5) {
            pri = std::atoi(rec.c_str() + 1);
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " as glibc writes it
    if (rec.size() >= pos + 16 && rec[pos + 3] == ' ' && rec[pos + 6] == ' ' &&
        rec[pos + 9] == ':' && rec[pos + 12] == ':' && rec[pos + 15] == ' ') {
        pos += 16;
    }
    // the tag ("ident[pid]: "; empty for an empty ident)
    size_t colon = rec.find(": ", pos);
    if (colon != std::string::npos) {
        std::string tag = rec.substr(pos, colon - pos);
        if (tag.find(' ') == std::string::npos) {
            pos = colon + 2;
        }
    }
    std::string text = rec.substr(pos);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    r["priority"] = pri < 0 ? -1 : (pri & 7);
    r["facility"] = pri < 0 ? -1 : (pri >> 3);
    r["text"] = text;
    return r;
}

// ---- broadcasts ------------------------------------------------------------------

// One framed message from an accepted connection, by the messaging module's
// own wire rules.
std::vector<char> read_ipc_message(int conn) {
#if DEVSIM_HAVE_UPG_MESSAGING
    int length = 0;
    char* msg = ipc_read_message(conn, &length);
    if (!msg) {
        return {};
    }
    std::vector<char> out(msg, msg + length);
    std::free(msg);
    return out;
#else
    int32_t length = 0;
    if (::read(conn, &length, 4) != 4 || length < 8 || length > 3092) {
        return {};
    }
    std::vector<char> out(static_cast<size_t>(length));
    std::memcpy(out.data(), &length, 4);
    ssize_t n = ::read(conn, out.data() + 4, static_cast<size_t>(length) - 4);
    if (n != length - 4) {
        return {};
    }
    return out;
#endif
}

std::string module_socket_name(int module) {
#if DEVSIM_HAVE_UPG_MESSAGING
    char path[128];
    ipc_socket_path(module, path, sizeof path);
    std::string p = path;
    return p.substr(p.rfind('/') + 1);
#else
    return std::to_string(module);
#endif
}

Fd bind_unix(int type, const std::string& path) {
    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) {
        fail("cannot create a socket at " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fail("cannot bind " + path + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), 0777);
    return fd;
}

// ---- the run ------------------------------------------------------------------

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
    std::string exe = self_exe();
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
        if (!read_file(busybox, data) || !write_file(target, data, 0755)) {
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

class Run {
  public:
    explicit Run(const RunOptions& o) : opt_(o) {}
    ~Run() { cleanup(); }
    int execute();

  private:
    void check_host();
    std::string proc_mtd_text() const;
    void check_report_path();
    void check_places();
    void prepare_dirs();
    void build_rootfs();
    std::vector<std::string> bwrap_argv();
    void start_sandbox();
    void event_loop();
    void on_init_message(const std::string& text);
    void end_device_now(const char* kind);
    void list_processes();
    void drain_stdout(bool final);
    void drain_syslog();
    void drain_stderr(bool final);
    void device_up();
    void take_stderr(const std::string& data);
    [[noreturn]] void sandbox_failed();
    bool accept_ipc(int module);
    void accept_all_ipc();
    ojson report();
    void cleanup();

    const RunOptions& opt_;
    Profile profile_;
    Timeline timeline_;
    std::unique_ptr<DeviceModel> model_;
    bool model_started_ = false;
    std::string bwrap_, busybox_, bin_dir_, run_dir_, device_dir_, exe_;
    Fd device_lock_;
    Fd pty_master_, log_sock_, chan_, sfd_;
    Fd ipc_socks_[kModules + 1];
    pid_t bwrap_pid_ = -1, init_pid_ = -1, cmd_pid_ = -1;
    int bwrap_status_ = 0;
    bool bwrap_done_ = false;
    // end of the run
    std::string end_kind_;
    double end_at_ = 0;
    std::optional<int> end_status_, end_signal_;
    double end_request_at_ = -1;  // when init was asked to end the device
    ojson processes_ = ojson::array();
    ojson ipc_ = {{"semaphores", ojson::array()}, {"segments", ojson::array()}};
    // Beside the report: what the report's stdout and stderr leave out.
    BoundedLines stdout_lines_{opt_.report_path.empty() ? "" : opt_.report_path + ".stdout"};
    std::string stdout_partial_;
    std::vector<char> chan_buf_ =
        std::vector<char>(1 << 18);  // init's IPC snapshot is one datagram
    Fd err_pipe_;
    bool init_up_ = false, err_closed_ = false;
    std::string stderr_held_;  // what came before the device stood (bwrap's own messages)
    std::string stderr_partial_;
    BoundedLines stderr_lines_{opt_.report_path.empty() ? "" : opt_.report_path + ".stderr"};
    bool pty_closed_ = false, chan_closed_ = false, processes_listed_ = false;
    ojson syslog_ = ojson::array();
    long peak_rss_kb_ = 0, peak_private_kb_ = 0, mem_samples_ = 0;
    std::vector<std::pair<std::string, std::string>> env_before_;
    std::vector<std::string> sha_before_;
    std::vector<PartitionStats> stats_before_;
    FileMap files_before_;
    bool interrupted_ = false;
    int interrupt_signal_ = 0;
};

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
                      profile_.erase_block, names[i]);
        text += line;
    }
    return text;
}

void Run::check_host() {
    bwrap_ = find_program("bwrap");
    if (bwrap_.empty()) {
        fail("bwrap not found: install bubblewrap (apt-get install bubblewrap)");
    }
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
    if (::geteuid() != 0) {
        std::string text;
        if (read_file("/proc/sys/kernel/unprivileged_userns_clone", text) &&
            std::atoi(text.c_str()) == 0) {
            fail(
                "unprivileged user namespaces are disabled: run as root, or enable them "
                "(sysctl kernel.unprivileged_userns_clone=1)");
        }
        if (read_file("/proc/sys/user/max_user_namespaces", text) && std::atoi(text.c_str()) == 0) {
            fail(
                "user namespaces are disabled: run as root, or enable them (sysctl "
                "user.max_user_namespaces=15000)");
        }
    }
    exe_ = self_exe();
    if (exe_.empty()) {
        fail("cannot find the devsim binary (/proc/self/exe)");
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

// The report's place is checked before the device starts (a run's results
// must not be lost at its end), and the previous run's report is removed, so
// that a failed or interrupted run never leaves it looking like this one's.
void Run::check_report_path() {
    if (opt_.report_path.empty()) {
        return;
    }
    const std::string& path = opt_.report_path;
    for (const char* beside : {".stdout", ".stderr"}) {
        ::unlink((path + beside).c_str());  // what an earlier report left out
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            fail("--report " + path + " is a folder: give a file name");
        }
        if (!S_ISREG(st.st_mode)) {
            fail("--report " + path + " is not a regular file");
        }
        if (::access(path.c_str(), W_OK) != 0) {
            fail("--report " + path + " cannot be written: " + std::strerror(errno));
        }
        ::unlink(path.c_str());
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("--report " + path + ": the folder " + dir + " does not exist");
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        fail("--report " + path + ": cannot write in " + dir + ": " + std::strerror(errno));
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
    const std::string parent = tmpdir && *tmpdir ? tmpdir : "/tmp";
    remove_stale_run_folders(parent);  // of devsims that were killed
    std::string error;
    run_dir_ = make_run_folder(parent, error);
    if (run_dir_.empty()) {
        fail(error);
    }
    ::chmod(run_dir_.c_str(), 0755);
    for (const char* d :
         {"root", "tmp", "ipc", "proc/avalanche", "proc/misc", "proc/ver", "devsim/proc", "fuse"}) {
        make_dirs(run_dir_ + "/" + d);
    }
    ::chmod((run_dir_ + "/tmp").c_str(), 01777);
    ::chmod((run_dir_ + "/ipc").c_str(), 0777);

    device_dir_ = opt_.device_dir.empty() ? run_dir_ + "/device" : opt_.device_dir;
    if (!make_dirs(device_dir_)) {
        fail("cannot create the device directory " + device_dir_ + ": " + std::strerror(errno));
    }
    device_lock_.reset(::open((device_dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!device_lock_ || ::flock(device_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        fail("device " + device_dir_ + " is in use by another devsim");
    }

    // A kept device remembers the profile it was made with.
    std::string kept_profile = device_dir_ + "/profile.ini";
    std::string profile_path = opt_.profile_path;
    if (profile_path.empty() && ::access(kept_profile.c_str(), R_OK) == 0) {
        profile_path = kept_profile;
    }
    if (!load_profile(profile_path.empty() ? nullptr : profile_path.c_str(), profile_, error)) {
        fail(error);
    }
    // A kept device's flash map is the one it was made with: another map
    // would be silently ignored (the image and the partitions are the
    // device's), so it is refused.
    if (!opt_.profile_path.empty() && ::access(kept_profile.c_str(), R_OK) == 0) {
        Profile kept;
        if (!load_profile(kept_profile.c_str(), kept, error)) {
            fail(error);
        }
        if (kept.flash_size != profile_.flash_size || kept.erase_block != profile_.erase_block ||
            kept.cpu_base != profile_.cpu_base || kept.partitions != profile_.partitions) {
            fail("profile " + opt_.profile_path +
                 ": its [flash] map differs from the one the kept "
                 "device " +
                 device_dir_ + " was made with (" + kept_profile + "): use another --device");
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
                write_file(host, content);
            }
        }
    }
}

void Run::build_rootfs() {
    const std::string root = run_dir_ + "/root";
    bin_dir_ = busybox_bin(busybox_, run_dir_);
    for (const auto& [path, text] : rootfs_scripts()) {
        std::string host = root + path;
        make_dirs(host.substr(0, host.rfind('/')));
        write_file(host, text, 0755);
    }
    make_dirs(root + "/basic/bin");
    if (!opt_.upgrader.empty()) {
        write_file(root + "/basic/bin/upgrader", "", 0755);  // mount point of the binary under test
    }
    for (const auto& [path, content] : profile_.files) {
        if (path.rfind("/config/", 0) == 0) {
            continue;
        }
        std::string host = (path.rfind("/tmp/", 0) == 0 ? run_dir_ : root) + path;
        make_dirs(host.substr(0, host.rfind('/')));
        write_file(host, content);
    }
    // The kernel's text interfaces; /proc is a plain directory on this device.
    // /proc/self leads to a real procfs of the sandbox, for the sanitizers and
    // for debuggers (the program itself does not use it).
    write_file(run_dir_ + "/proc/avalanche/env", "");
    write_file(run_dir_ + "/proc/misc/hwver", profile_.hwver);
    write_file(run_dir_ + "/proc/ver/software", profile_.sw_version);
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
        write_file(run_dir_ + "/proc/avalanche/env", env);
    }
    // Plumbing of the simulator inside the device.
    if (::mkfifo((run_dir_ + "/devsim/ctl").c_str(), 0666) != 0) {
        fail("cannot create the control FIFO: " + std::string(std::strerror(errno)));
    }
    ::chmod((run_dir_ + "/devsim/ctl").c_str(), 0666);
    write_file(run_dir_ + "/devsim/settings",
               "DEVSIM_KILLAPPS_STATUS=" + std::to_string(profile_.killapps_status & 255) +
                   "\nDEVSIM_REBOOT_DOES_NOTHING=" + (profile_.reboot_does_nothing ? "1" : "0") +
                   "\n");
    write_file(run_dir_ + "/devsim/init", "", 0755);
    if (!opt_.shm_pack.empty()) {
        write_file(run_dir_ + "/devsim/pack", "");
    }
    for (const auto& [host, name] : opt_.tmp_files) {
        std::string data;
        if (!read_file(host, data)) {
            fail("cannot read " + host);
        }
        write_file(run_dir_ + "/tmp/" + name, data);
    }
}

std::vector<std::string> Run::bwrap_argv() {
    std::vector<std::string> a = {bwrap_};
    if (::geteuid() != 0) {
        // root of its own user namespace, with the capabilities root has on the
        // device (the program unmounts /config before rewriting its block)
        a.insert(a.end(), {"--unshare-user", "--uid", "0", "--gid", "0", "--cap-add", "ALL"});
    }
    a.insert(a.end(),
             {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--hostname", "device",
              "--as-pid-1", "--die-with-parent", "--info-fd", "4", "--clearenv", "--setenv", "PATH",
              "/bin:/sbin", "--setenv", "HOME", "/", "--setenv", "LANG", "C"});
    const char* term = std::getenv("TERM");
    a.insert(a.end(), {"--setenv", "TERM", term ? term : "dumb"});
    // LeakSanitizer cannot walk the threads through the sandbox's /proc: the
    // leak checks belong to the host's unit tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    a.insert(a.end(),
             {"--setenv", "ASAN_OPTIONS",
              std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"});
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
        a.insert(a.end(), {"--setenv", "UBSAN_OPTIONS", ubsan});
    }
    a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
    for (const char* lib : {"/lib", "/lib32", "/lib64", "/libx32"}) {
        char target[256];
        ssize_t n = ::readlink(lib, target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            a.insert(a.end(), {"--symlink", target, lib});
        } else if (::access(lib, F_OK) == 0) {
            a.insert(a.end(), {"--ro-bind", lib, lib});
        }
    }
    a.insert(a.end(), {"--ro-bind", bin_dir_, "/bin"});
    // The rest of the device's read-only root: /sbin, /app, /basic, /version.conf ...
    DIR* dir = ::opendir((run_dir_ + "/root").c_str());
    while (dir) {
        struct dirent* e = ::readdir(dir);
        if (!e) {
            ::closedir(dir);
            break;
        }
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            a.insert(a.end(), {"--ro-bind", run_dir_ + "/root/" + name, "/" + name});
        }
    }
    if (!opt_.upgrader.empty()) {
        a.insert(a.end(), {"--ro-bind", opt_.upgrader, "/basic/bin/upgrader"});
    }
    a.insert(a.end(), {"--dev", "/dev"});
    const std::string fuse = run_dir_ + "/fuse";
    if (model_started_) {
        for (int i = 0; i < 10; ++i) {
            a.insert(a.end(),
                     {"--bind", fuse + "/mtd" + std::to_string(i), "/dev/mtd" + std::to_string(i)});
        }
        for (int i = 0; i < 10; ++i) {
            a.insert(a.end(), {"--bind", fuse + "/mtdblock" + std::to_string(i),
                               "/dev/mtdblock/" + std::to_string(i)});
        }
        // (from the profile: devsim never looks into its own mount)
        if (!profile_.misc_missing) {
            a.insert(a.end(), {"--bind", fuse + "/misc0", "/dev/misc0"});
        }
        if (!profile_.input_missing) {
            a.insert(a.end(), {"--bind", fuse + "/event0", "/dev/input/event0"});
        }
    }
    a.insert(a.end(), {"--bind", run_dir_ + "/log", "/dev/log"});
    a.insert(a.end(), {"--bind", run_dir_ + "/tmp", "/tmp"});
    a.insert(a.end(), {"--bind", device_dir_ + "/config", "/config"});
    a.insert(a.end(), {"--tmpfs", "/var", "--bind", run_dir_ + "/ipc", "/var/ipc"});
    a.insert(a.end(),
             {"--ro-bind", run_dir_ + "/devsim", "/run/devsim", "--proc", "/run/devsim/proc"});
    a.insert(a.end(), {"--ro-bind", exe_, "/run/devsim/init"});
    if (!opt_.shm_pack.empty()) {
        a.insert(a.end(), {"--ro-bind", opt_.shm_pack, "/run/devsim/pack"});
    }
    a.insert(a.end(), {"--bind", run_dir_ + "/proc", "/proc"});
    if (model_started_) {
        a.insert(a.end(), {"--bind", fuse + "/env", "/proc/avalanche/env"});
    }
    for (const auto& [src, dst] : opt_.binds) {
        a.insert(a.end(), {"--bind", src, dst});
    }
    a.insert(a.end(), {"--chdir", "/", "/run/devsim/init", "__init", "3",
                       profile_.reboot_does_nothing ? "1" : "0", opt_.interactive ? "1" : "0",
                       std::to_string(profile_.held_semaphores.size())});
    for (const auto& h : profile_.held_semaphores) {
        a.insert(a.end(),
                 {std::to_string(h.key), std::to_string(h.value), std::to_string(h.seconds)});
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
    // Sockets of the device's services, bound before the sandbox starts.
    log_sock_ = bind_unix(SOCK_DGRAM, run_dir_ + "/log");
    int big = 1 << 20;
    ::setsockopt(log_sock_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Each record carries the moment it was sent: a record taken late is
    // still placed before the flash request the program made after logging it.
    int on = 1;
    ::setsockopt(log_sock_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    for (int m = 1; m <= kModules; ++m) {
        ipc_socks_[m] = bind_unix(SOCK_STREAM, run_dir_ + "/ipc/" + module_socket_name(m));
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
        std::string error;
        if (!model_->open_state(device_dir_ + "/state", error) ||
            !model_->start(run_dir_ + "/fuse", error)) {
            fail(error);
        }
        model_started_ = true;
        env_before_ = model_->env();
        // The device is made: a kept one now remembers its profile (never
        // before, so a device that could not be made leaves no profile behind).
        const std::string kept_profile = device_dir_ + "/profile.ini";
        if (!opt_.profile_path.empty() && !opt_.device_dir.empty() &&
            ::access(kept_profile.c_str(), F_OK) != 0) {
            std::string text;
            if (read_file(opt_.profile_path, text)) {
                write_file(kept_profile, text);
            }
        }
        write_file(run_dir_ + "/proc/mtd", proc_mtd_text());
        for (int i = 0; i < 10; ++i) {
            sha_before_.push_back(model_->partition_sha256(i));
            stats_before_.push_back(model_->stats(i));
        }
    } else {
        env_before_ = profile_.env;
    }
    scan_files(run_dir_ + "/tmp", "/tmp", nullptr, files_before_);
    scan_files(device_dir_ + "/config", "/config", nullptr, files_before_);

    std::vector<std::string> args = bwrap_argv();
    std::vector<char*> argv;
    for (std::string& s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int chan[2], seccomp[2] = {-1, -1}, info[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, chan) != 0 ||
        ::pipe2(info, O_CLOEXEC) != 0 ||
        (model_started_ && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, seccomp) != 0)) {
        fail("cannot create the sandbox's channels");
    }
    int master = -1, slave = -1, err[2] = {-1, -1};
    if (!opt_.interactive) {
        // The command's standard error (and bwrap's own, until the device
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
    // Built here: the child of the fork below may not allocate.
    MiscFilter misc_filter;
    if (seccomp[1] >= 0 && !prepare_misc_filter(misc_filter)) {
        fail("cannot build the misc device's seccomp filter");
    }

    bwrap_pid_ = ::fork();
    if (bwrap_pid_ < 0) {
        fail("fork failed");
    }
    if (bwrap_pid_ == 0) {
        // Only async-signal-safe calls from here on: the model's threads run.
        if (opt_.interactive) {
            ::setpgid(0, 0);
        } else {
            ::setsid();  // its own session: the terminal's ^C reaches devsim only
            ::dup2(devnull, 0);
            ::dup2(slave, 1);
            ::dup2(err[1], 2);
        }
        int c = ::dup(chan[1]);
        int i = ::dup(info[1]);
        ::dup2(c, 3);
        ::dup2(i, 4);
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (seccomp[1] >= 0 && !install_prepared_misc_filter(misc_filter, seccomp[1])) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (opt_.interactive) {
        ::setpgid(bwrap_pid_, bwrap_pid_);  // a background group: init takes the terminal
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
    Fd info_fd(info[0]);
    if (seccomp[1] >= 0) {
        ::close(seccomp[1]);
        std::string error;
        bool ok = model_->supervise(seccomp[0], error);
        ::close(seccomp[0]);
        if (!ok) {
            fail(error);
        }
    }
    // bwrap tells the host pid of the sandbox's pid 1 once the sandbox stands.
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
        ::waitpid(bwrap_pid_, &status, 0);
        bwrap_pid_ = -1;
        sandbox_failed();
    }
    ::fcntl(chan_.get(), F_SETFL, O_NONBLOCK);
}

void Run::list_processes() {
    if (processes_listed_ || init_pid_ <= 0) {
        return;
    }
    processes_listed_ = true;
    processes_ = settled_processes(init_pid_);
}

void Run::end_device_now(const char* kind) {
    list_processes();
    if (end_kind_.empty()) {
        // A command ended by the power cut's kill is still a power cut.
        end_kind_ = g_power_cut ? "power_cut" : kind;
        end_at_ = timeline_.now();
    }
    if (end_request_at_ < 0) {
        end_request_at_ = timeline_.now();
        ::send(chan_.get(), "end", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

// The records waiting at /dev/log, each at the time it was sent.
void Run::drain_syslog() {
    char buf[8192];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    // The kernel stamps a record with the wall clock; the timeline runs on the
    // monotonic one. Their difference is taken now, so that a clock adjustment
    // during the run cannot misplace a record against its neighbours.
    // Each wall-clock reading is bracketed by two monotonic ones; the
    // narrowest bracket of a few gives the difference to within a
    // microsecond, even when the thread is preempted between readings.
    double realtime_t0 = 0, narrowest = 1e9;
    for (int i = 0; i < 5; ++i) {
        timespec rt{};
        const double before = timeline_.now();
        ::clock_gettime(CLOCK_REALTIME, &rt);
        const double after = timeline_.now();
        if (after - before < narrowest) {
            narrowest = after - before;
            realtime_t0 = static_cast<double>(rt.tv_sec) + static_cast<double>(rt.tv_nsec) * 1e-9 -
                          (before + after) / 2;
        }
    }
    for (;;) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(log_sock_.get(), &msg, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        double t = timeline_.now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                const double sent = static_cast<double>(ts.tv_sec) +
                                    static_cast<double>(ts.tv_nsec) * 1e-9 - realtime_t0;
                t = std::clamp(sent, 0.0, t);
            }
        }
        syslog_.push_back(parse_syslog(std::string(buf, static_cast<size_t>(n)), t));
    }
}

// The first word of init: the sandbox stands, and what follows on standard
// error is the device's own.
void Run::device_up() {
    if (init_up_) {
        return;
    }
    init_up_ = true;
    std::string held;
    held.swap(stderr_held_);
    take_stderr(held);
}

void Run::take_stderr(const std::string& data) {
    if (data.empty()) {
        return;
    }
    // Live even with --quiet: a sanitizer's report must not go unseen.
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(2, data.data() + off, data.size() - off);
        if (w <= 0) {
            break;
        }
        off += static_cast<size_t>(w);
    }
    stderr_partial_ += data;
    size_t nl;
    while ((nl = stderr_partial_.find('\n')) != std::string::npos) {
        stderr_lines_.add(stderr_partial_.substr(0, nl));
        stderr_partial_.erase(0, nl + 1);
    }
}

void Run::drain_stderr(bool final) {
    if (!err_pipe_) {
        return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(err_pipe_.get(), buf, sizeof buf);
        if (n == 0) {
            err_closed_ = true;
        }
        if (n <= 0) {
            break;
        }
        if (init_up_) {
            take_stderr(std::string(buf, static_cast<size_t>(n)));
        } else {
            stderr_held_.append(buf, static_cast<size_t>(n));
        }
    }
    if (final && !stderr_partial_.empty()) {
        stderr_lines_.add(stderr_partial_);
        stderr_partial_.clear();
    }
}

// bwrap ended before the device's init ran: a setup error, never a report.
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
    if (why.find("make / slave") != std::string::npos) {
        hint =
            "the host's / must be a mount point (in a chroot or container: bind its root onto "
            "itself before entering it)";
    } else if (why.find("namespace") != std::string::npos) {
        hint = "run as root, or enable unprivileged user namespaces";
    }
    if (why.empty()) {
        why = opt_.interactive ? "see bwrap's message above" : "bwrap gave no reason";
    }
    fail("the sandbox did not start (" + why + "): " + hint);
}

void Run::drain_stdout(bool final) {
    if (!pty_master_) {
        return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(pty_master_.get(), buf, sizeof buf);
        if (n < 0 && errno == EIO) {
            pty_closed_ = true;  // every holder of the terminal has gone
        }
        if (n <= 0) {
            break;
        }
        if (!opt_.quiet) {
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = ::write(1, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) {
                    break;
                }
                off += w;
            }
        }
        stdout_partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = stdout_partial_.find('\n')) != std::string::npos) {
            std::string line = stdout_partial_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            stdout_lines_.add(line);
            stdout_partial_.erase(0, nl + 1);
        }
    }
    if (final && !stdout_partial_.empty()) {
        stdout_lines_.add(stdout_partial_);
        stdout_partial_.clear();
    }
}

// Takes at most one waiting connection of the module's socket; false when
// none was waiting.
bool Run::accept_ipc(int module) {
    Fd conn(::accept4(ipc_socks_[module].get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
        return false;
    }
    // A sender writes its whole message right after connecting; one that
    // stalls must not stall the device's other services.
    struct timeval tv {
        0, 200000
    };
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Placed at the moment its sender connected (the model traps every
    // connect), so the timeline keeps the order the device sent its messages
    // in, across the fifteen sockets; without the model, when taken.
    struct ucred peer {};
    socklen_t peer_len = sizeof peer;
    std::optional<double> sent;
    if (model_ && ::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0) {
        sent = model_->ipc_sent_at(module, peer.pid);
    }
    const double t = sent ? *sent : timeline_.now();
    std::vector<char> msg = read_ipc_message(conn.get());
    if (msg.empty()) {
        timeline_.add_at(t, "broadcast_dropped", {{"destination", module}});
        return true;
    }
    int32_t w[5] = {0, 0, 0, 0, 0};
    std::memcpy(w, msg.data(), std::min<size_t>(msg.size(), sizeof w));
    nlohmann::json f = {{"destination", module}, {"length", w[0]}, {"type", w[1]},
                        {"sender", w[2]},        {"param1", w[3]}, {"param2", w[4]}};
    if (msg.size() > 20) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 20; i < msg.size(); ++i) {
            hex += digits[static_cast<unsigned char>(msg[i]) >> 4];
            hex += digits[static_cast<unsigned char>(msg[i]) & 15];
        }
        f["payload"] = hex;
    }
    timeline_.add_at(t, "broadcast", f);
    return true;
}

// The messages waiting on the fifteen sockets, one connection per socket per
// pass (each is placed at the time it was sent, see accept_ipc).
void Run::accept_all_ipc() {
    bool any = true;
    while (any) {
        any = false;
        for (int m = 1; m <= kModules; ++m) {
            any |= accept_ipc(m);
        }
    }
}

void Run::on_init_message(const std::string& text) {
    nlohmann::json m;
    try {
        m = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return;
    }
    const std::string ev = m.value("ev", "");
    if (ev == "start") {
        std::vector<pid_t> kids;
        read_children(init_pid_, kids);
        for (pid_t k : kids) {
            if (describe_process(k)["pid"].get<int>() == m.value("pid", -1)) {
                cmd_pid_ = k;
            }
        }
    } else if (ev == "exit") {
        int status = m.value("status", 0);
        if (g_power_cut) {
            // The cut's own kill ended the command: the device went first.
        } else if (WIFEXITED(status)) {
            end_status_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            end_signal_ = WTERMSIG(status);
            end_status_ = 128 + WTERMSIG(status);
        }
        cmd_pid_ = -1;
        // What is still running when the command has ended, before init ends it.
        end_device_now("exit");
    } else if (ev == "reboot") {
        nlohmann::json f = {{"args", m.value("args", "")},
                            {"does_nothing", m.value("does_nothing", false)}};
        if (m.contains("via")) {
            f["via"] = m["via"];  // busybox's reboot, halt or poweroff applet
        }
        timeline_.add("reboot", f);
        if (!m.value("does_nothing", false) && end_kind_.empty()) {
            end_kind_ = "reboot";
            end_at_ = timeline_.now();
        }
    } else if (ev == "killapps") {
        timeline_.add("killapps", {{"status", m.value("status", 0)}});
    } else if (ev == "hold") {
        timeline_.add("semaphore_held",
                      {{"key", m.value("key", 0)}, {"value", m.value("value", 0)}});
    } else if (ev == "release") {
        timeline_.add("semaphore_released", {{"key", m.value("key", 0)}});
    } else if (ev == "ipc") {
        ipc_ = {{"semaphores", m["semaphores"]}, {"segments", m["segments"]}};
    }
}

void Run::event_loop() {
    const double deadline = opt_.timeout > 0 ? opt_.timeout : -1;
    for (;;) {
        std::vector<struct pollfd> fds;
        fds.push_back({sfd_.get(), POLLIN, 0});
        fds.push_back({chan_closed_ ? -1 : chan_.get(), POLLIN, 0});
        fds.push_back({log_sock_.get(), POLLIN, 0});
        fds.push_back({pty_master_ && !pty_closed_ ? pty_master_.get() : -1, POLLIN, 0});
        for (int m = 1; m <= kModules; ++m) {
            fds.push_back({ipc_socks_[m].get(), POLLIN, 0});
        }
        fds.push_back({err_pipe_ && !err_closed_ ? err_pipe_.get() : -1, POLLIN, 0});
        int timeout_ms = cmd_pid_ > 0 ? 10 : 100;  // memory sampling while the command runs
        ::poll(fds.data(), fds.size(), timeout_ms);
        const double now = timeline_.now();

        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            while (::read(sfd_.get(), &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGCHLD) {
                    int status = 0;
                    if (::waitpid(bwrap_pid_, &status, WNOHANG) == bwrap_pid_) {
                        bwrap_done_ = true;
                        bwrap_status_ = status;
                    }
                } else if (!interrupted_) {
                    interrupted_ = true;
                    interrupt_signal_ = static_cast<int>(si.ssi_signo);
                    end_device_now("interrupted");
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            drain_syslog();
        }
        if (fds[3].revents & (POLLIN | POLLHUP)) {
            drain_stdout(false);
        }
        if (fds[4 + kModules].revents & (POLLIN | POLLHUP)) {
            drain_stderr(false);
        }
        for (int m = 1; m <= kModules; ++m) {
            if (fds[3 + m].revents & POLLIN) {
                accept_all_ipc();
                break;
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n;
            while ((n = ::recv(chan_.get(), chan_buf_.data(), chan_buf_.size(), MSG_DONTWAIT)) >
                   0) {
                device_up();
                on_init_message(std::string(chan_buf_.data(), static_cast<size_t>(n)));
            }
            chan_closed_ = n == 0;  // init has gone; bwrap follows
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            chan_closed_ = true;
        }
        if (g_power_cut && end_kind_.empty()) {
            end_kind_ = "power_cut";
            end_at_ = now;
        }
        if (cmd_pid_ > 0) {
            sample_memory(cmd_pid_, peak_rss_kb_, peak_private_kb_, mem_samples_);
        }
        if (bwrap_done_) {
            if (!init_up_ && !interrupted_) {
                sandbox_failed();  // bwrap ended before the device's init ran
            }
            break;
        }
        if (deadline > 0 && now >= deadline && end_kind_.empty()) {
            end_device_now("timeout");
        }
        // init ends the device within milliseconds; if it cannot, the sandbox goes.
        if (end_request_at_ >= 0 && now - end_request_at_ > 2.0 && init_pid_ > 0) {
            ::kill(init_pid_, SIGKILL);
        }
    }
    // What the device wrote in its last moments.
    drain_stdout(true);
    drain_stderr(true);
    drain_syslog();
    accept_all_ipc();
    ssize_t n;
    while ((n = ::recv(chan_.get(), chan_buf_.data(), chan_buf_.size(), MSG_DONTWAIT)) > 0) {
        on_init_message(std::string(chan_buf_.data(), static_cast<size_t>(n)));
    }
    if (end_kind_ == "power_cut") {
        for (const Event& e : timeline_.events()) {
            if (e.kind == "power_cut") {
                end_at_ = e.t;  // the moment the model cut the power
                break;
            }
        }
    }
    if (end_kind_.empty()) {
        // The sandbox ended without init reporting (killed from outside).
        end_kind_ = g_power_cut ? "power_cut" : "exit";
        end_at_ = timeline_.now();
        if (WIFEXITED(bwrap_status_)) {
            end_status_ = WEXITSTATUS(bwrap_status_);
        }
    }
}

ojson Run::report() {
    ojson r;
    r["schema"] = 1;
    ojson end = {{"kind", end_kind_}, {"status", nullptr}, {"at", std::round(end_at_ * 1e6) / 1e6}};
    if (end_status_) {
        end["status"] = *end_status_;
    }
    if (end_signal_) {
        end["signal"] = *end_signal_;
    }
    r["end"] = end;
    r["stdout"] = stdout_lines_.lines();
    r["stderr"] = stderr_lines_.lines();
    // A stream too long for the report keeps its first and last lines there;
    // the lines between are in a file beside the report.
    for (const auto& [name, lines] :
         {std::pair<const char*, const BoundedLines*>{"stdout", &stdout_lines_},
          std::pair<const char*, const BoundedLines*>{"stderr", &stderr_lines_}}) {
        if (lines->omitted() > 0) {
            r[std::string(name) + "_omitted"] = {
                {"lines", lines->omitted()},
                {"after_line", BoundedLines::kHead},
                {"file", lines->overflow_file().empty() ? nullptr : ojson(lines->overflow_file())}};
        }
    }
    r["syslog"] = syslog_;
    ojson tl = ojson::array();
    // Threads of the model and devsim's own loop add events; each takes its
    // time just before it queues, so neighbours may be out of order by a hair.
    std::vector<Event> events = timeline_.events();
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.t < b.t; });
    for (const Event& e : events) {
        ojson ev = {{"t", std::round(e.t * 1e6) / 1e6}, {"kind", e.kind}};
        if (e.fields.is_object()) {
            for (auto it = e.fields.begin(); it != e.fields.end(); ++it) {
                ev[it.key()] = it.value();
            }
        } else if (!e.fields.is_null()) {
            ev["value"] = e.fields;
        }
        tl.push_back(ev);
    }
    r["timeline"] = tl;
    ojson before = ojson::object(), after = ojson::object();
    for (const auto& [k, v] : env_before_) {
        before[k] = v;
    }
    if (model_) {
        for (const auto& [k, v] : model_->env()) {
            after[k] = v;
        }
    } else {
        after = before;
    }
    r["env"] = {{"before", before}, {"after", after}};
    ojson parts = ojson::array();
    if (model_) {
        for (int i = 0; i < 10; ++i) {
            PartitionStats s = model_->stats(i);
            ojson p = {{"index", i},
                       {"start", s.region.start},
                       {"end", s.region.end},
                       {"sha256_before", sha_before_[static_cast<size_t>(i)]},
                       {"sha256_after", model_->partition_sha256(i)},
                       {"erased_blocks",
                        s.erased_blocks - stats_before_[static_cast<size_t>(i)].erased_blocks},
                       {"written_bytes",
                        s.written_bytes - stats_before_[static_cast<size_t>(i)].written_bytes},
                       {"nor_violations",
                        s.nor_violations - stats_before_[static_cast<size_t>(i)].nor_violations}};
            const Region old = stats_before_[static_cast<size_t>(i)].region;
            if (!(old == s.region)) {
                p["moved_from"] = {{"start", old.start}, {"end", old.end}};
            }
            parts.push_back(p);
        }
    }
    r["partitions"] = parts;
    FileMap after_files;
    scan_files(run_dir_ + "/tmp", "/tmp", &files_before_, after_files);
    scan_files(device_dir_ + "/config", "/config", &files_before_, after_files);
    ojson files = ojson::array();
    for (const auto& [path, fs] : after_files) {
        auto it = files_before_.find(path);
        if (it == files_before_.end() || it->second.sha256 != fs.sha256 ||
            it->second.size != fs.size) {
            files.push_back({{"path", path},
                             {"size", static_cast<long long>(fs.size)},
                             {"sha256", fs.sha256},
                             {"change", it == files_before_.end() ? "created" : "changed"}});
        }
    }
    for (const auto& [path, fs] : files_before_) {
        if (!after_files.count(path)) {
            files.push_back(
                {{"path", path}, {"size", nullptr}, {"sha256", nullptr}, {"change", "removed"}});
        }
    }
    r["files"] = files;
    r["ipc"] = ipc_;
    r["processes"] = processes_;
    r["memory"] = {{"peak_rss_kb", peak_rss_kb_},
                   {"peak_private_kb", peak_private_kb_},
                   {"samples", mem_samples_}};
    return r;
}

void Run::cleanup() {
    if (bwrap_pid_ > 0 && !bwrap_done_) {
        if (init_pid_ > 0) {
            ::kill(init_pid_, SIGKILL);
        }
        ::kill(bwrap_pid_, SIGKILL);
        ::waitpid(bwrap_pid_, nullptr, 0);
        bwrap_done_ = true;
    }
    if (model_) {
        model_->stop();
    }
    if (opt_.interactive) {
        ::tcsetpgrp(0, ::getpgrp());
    }
    if (!run_dir_.empty()) {
        std::string fuse = run_dir_ + "/fuse";
        if (is_mount_point(fuse) && !unmount_fuse(fuse)) {
            std::fprintf(stderr, "devsim: could not unmount %s: fusermount3 -u %s\n", fuse.c_str(),
                         fuse.c_str());
        }
        remove_tree(run_dir_);
        run_dir_.clear();
    }
}

int Run::execute() {
    check_host();
    // As root, the FUSE mount lives in a mount namespace of devsim's own, so it
    // goes with devsim whatever happens to it.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) {
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    // Every signal that would end devsim and can be caught ends the device
    // and cleans up instead (the run folder holds the whole flash image).
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                  SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ}) {
        sigaddset(&mask, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        sigaddset(&mask, s);
    }
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);  // before the model's threads start
    ::signal(SIGPIPE, SIG_IGN);
    sfd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    prepare_dirs();
    build_rootfs();
    g_power_cut = 0;
    start_sandbox();
    g_init_pid_for_cut = init_pid_;
    if (model_) {
        // A power cut ends the device at once, from the model's thread.
        model_->set_power_cut_handler([] {
            g_power_cut = 1;
            if (g_init_pid_for_cut > 0) {
                kill_device_processes(g_init_pid_for_cut);
            }
        });
    }
    event_loop();
    if (model_) {
        model_->stop();
    }
    if (interrupted_) {
        std::fprintf(stderr, "devsim: interrupted (signal %d), device ended\n", interrupt_signal_);
        return 128 + interrupt_signal_;
    }
    ojson r = report();
    if (!opt_.report_path.empty()) {
        std::string text = r.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (!write_file(opt_.report_path, text)) {
            std::fprintf(stderr, "devsim: cannot write the report %s: %s\n",
                         opt_.report_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!opt_.quiet) {
        print_summary(r, stderr);
    }
    return 0;
}

}  // namespace

int run_device(const RunOptions& options) {
    try {
        Run run(options);
        return run.execute();
    } catch (const SetupError& e) {
        std::fprintf(stderr, "devsim: %s\n", e.message.c_str());
        return 2;
    }
}

int dump_flash(const std::string& device_dir, const std::string& out_dir) {
    std::string state = device_dir + "/state";
    if (::access(state.c_str(), F_OK) != 0) {
        std::fprintf(stderr,
                     "devsim: %s is not a kept device (no state/): run it first with --device\n",
                     device_dir.c_str());
        return 2;
    }
    // A running device's image is being written: dump it only when no devsim
    // holds the device.
    Fd lock(::open((device_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "devsim: device %s is in use by another devsim: dump it afterwards\n",
                     device_dir.c_str());
        return 2;
    }
    Profile profile;
    std::string error, kept = device_dir + "/profile.ini";
    if (!load_profile(::access(kept.c_str(), R_OK) == 0 ? kept.c_str() : nullptr, profile, error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }
    Timeline timeline;
    DeviceModel model(profile, timeline);
    if (!model.open_state(state, error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }
    if (!make_dirs(out_dir)) {
        std::fprintf(stderr, "devsim: cannot create %s: %s\n", out_dir.c_str(),
                     std::strerror(errno));
        return 2;
    }
    std::printf("%-5s %-10s %-10s %-9s %-64s %s\n", "mtd", "start", "end", "size", "sha256",
                "file");
    for (int i = 0; i < 10; ++i) {
        PartitionStats s = model.stats(i);
        std::vector<uint8_t> bytes = model.partition_bytes(i);
        std::string file = out_dir + "/mtd" + std::to_string(i) + ".bin";
        if (!write_file(file, std::string(bytes.begin(), bytes.end()))) {
            std::fprintf(stderr, "devsim: cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%-5d %-10s %-10s %-9zu %-64s %s\n", i, hex32(s.region.start).c_str(),
                    hex32(s.region.end).c_str(), bytes.size(),
                    sha256_hex(bytes.data(), bytes.size()).c_str(), file.c_str());
    }
    return 0;
}

}  // namespace devsim
