/*
 * Runs the devsim binary as a child process whose output and JSON report go to files in the test's
 * temporary folder, and reads those files back once the child has ended. start() launches and
 * finish() collects, so a test can signal or watch the device between the two; devsim() does both
 * in a row. The report accessors work on what the latest finish() parsed. Further helpers wait for
 * a FIFO line, a FIFO's end or a child's exit, each against a steady-clock deadline.
 */
#include "device_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace devsimtest {

using nlohmann::json;
using testsupport::read_file;

void Device::SetUp() {
    ASSERT_FALSE(temp_.path.empty());
    dir_ = temp_.path.string();
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
}

void Device::TearDown() {
    // Nothing of the device's run directories may be left behind.
    EXPECT_EQ(entries(tmp_), 0) << "devsim left its run directory in " << tmp_;
    // Nor anything that cannot be removed (a mount left behind).
    std::error_code ec;
    // With an error_code a failed removal is reported by the check below instead of thrown.
    std::filesystem::remove_all(temp_.path, ec);
    EXPECT_FALSE(ec) << dir_ << ": " << ec.message();
}

// Skips every name that starts with a dot, hidden files included; a folder that cannot be opened
// counts as 0.
int Device::entries(const std::string& d) {
    int n = 0;
    if (DIR* dir = opendir(d.c_str())) {
        while (dirent* e = readdir(dir)) {
            n += e->d_name[0] != '.';
        }
        closedir(dir);
    }
    return n;
}

// Each call writes a new file (profile1.ini, profile2.ini ...), so paths handed out earlier keep
// their text.
std::string Device::profile(const std::string& text) {
    std::string path = dir_ + "/profile" + std::to_string(++profiles_) + ".ini";
    std::ofstream(path) << text;
    return path;
}

int Device::run_reboot_case(const RebootCase& c) {
    std::vector<std::string> args = {"run", "--timeout", "20"};
    // An empty profile string means no --profile at all; the pointer itself must not be null.
    if (*c.profile) {
        args.insert(args.end(), {"--profile", profile(c.profile)});
    }
    args.insert(args.end(), {"--", "sh", "-c", c.command});
    return devsim(std::move(args));
}

int Device::devsim(std::vector<std::string> args, const std::vector<std::string>& env) {
    return finish(start(std::move(args), env));
}

// Options go in right after the subcommand, ahead of any "--": {"run", "--", "true"} becomes run
// --timeout 30 --report <dir>/report.json --quiet -- true.
pid_t Device::start(std::vector<std::string> args, const std::vector<std::string>& env) {
    std::string report = dir_ + "/report.json", err = dir_ + "/stderr", out = dir_ + "/stdout";
    // Without this, a run that writes no report would show the previous run's.
    unlink(report.c_str());
    if (args.size() > 0 && args[0] != "flash") {
        args.insert(args.begin() + 1, {"--quiet"});
        if (std::find(args.begin(), args.end(), "--report") == args.end()) {
            args.insert(args.begin() + 1, {"--report", report});
        }
        if (std::find(args.begin(), args.end(), "--timeout") == args.end()) {
            args.insert(args.begin() + 1, {"--timeout", "30"});
        }
    }
    std::vector<std::string> argv{DEVSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment{"TMPDIR=" + tmp_};
    environment.insert(environment.end(), env.begin(), env.end());
    return testsupport::spawn(argv, out, err, environment);
}

// Waits before reading, so the files are complete. No report text leaves report_ null, which is
// how tests recognise a refused run; a test that passes its own --report elsewhere gets null too.
int Device::finish(pid_t pid) {
    const int status = testsupport::wait_status(pid);
    err_ = read_file(dir_ + "/stderr");
    out_ = read_file(dir_ + "/stdout");
    std::string text = read_file(dir_ + "/report.json");
    report_ = text.empty() ? json() : json::parse(text);
    return status;
}

std::string Device::copy_for_nobody(const std::string& program) {
    chmod(dir_.c_str(), 0755);
    chmod(tmp_.c_str(), 01777);
    const std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0755);
    // "/a/b/probe" gives "probe"; without a slash, npos + 1 wraps to 0 and the whole name is kept.
    const std::string to = bin + "/" + program.substr(program.rfind('/') + 1);
    std::error_code ec;
    std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing, ec);
    chmod(to.c_str(), 0755);
    return ec ? std::string() : to;
}

int Device::devsim_as_nobody(const std::string& args) {
    const std::string node = dir_ + "/fuse", devsim = copy_for_nobody(DEVSIM_BIN);
    if (access(node.c_str(), F_OK) != 0 &&
        mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)) != 0) {
        return -1;
    }
    // mknod's mode is cut by the umask (0666 under 022 becomes 0644), so nobody could not open the
    // node for writing.
    chmod(node.c_str(), 0666);
    const std::string err = dir_ + "/nobody.stderr";
    // The mount needs root and so precedes setpriv. args lands inside single quotes and must hold
    // none itself.
    const std::string cmd = "unshare -m sh -c 'mount --bind " + node +
                            " /dev/fuse && exec setpriv --reuid=65534 --regid=65534 "
                            "--clear-groups env TMPDIR=" +
                            tmp_ + " " + devsim + " " + args + "' 2>" + err;
    const int status = std::system(cmd.c_str());
    err_ = read_file(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// at() throws on a null report, so call this only after a run that wrote one.
std::vector<std::string> Device::stdout_lines() const {
    return report_.at("stdout").get<std::vector<std::string>>();
}

std::vector<json> Device::events(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& e : report_.at("timeline")) {
        if (e.at("kind") == kind) {
            out.push_back(e);
        }
    }
    return out;
}

std::string sleep_cmd(int n) {
    return "sleep " + std::to_string(4240 + n) + "." + std::to_string(getpid());
}

int host_processes_with(const std::string& text) {
    int n = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        // The kernel separates arguments with NUL bytes; as spaces, they let the text match a
        // command line such as "sleep 4241.77".
        for (char& c : cmd) {
            c = c ? c : ' ';
        }
        n += cmd.rfind(text, 0) == 0;
    }
    closedir(proc);
    return n;
}

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll would take a negative time-out as wait forever.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

}  // namespace

// O_NONBLOCK lets the reading end open before any writer exists. If a step fails, fd_ stays empty,
// line() returns "" and writers_gone() false.
DeviceSignal::DeviceSignal(const std::string& dir, const std::string& name)
    : path_(dir + "/" + name) {
    if (mkfifo(path_.c_str(), 0600) == 0 && testsupport::give_to_device(path_)) {
        fd_.reset(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
}

// Bytes after the newline stay in pending_ for the next call: reading "up\nbl" returns "up" and
// keeps "bl".
std::string DeviceSignal::line(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Until a first writer opens it, a FIFO polls as neither readable nor
    // hung up: the wait is for the device's line alone.
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string got = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return got;
        }
        if (!fd_) {
            return "";
        }
        pollfd p{fd_.get(), POLLIN, 0};
        const int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return "";
        }
        char buf[256];
        const ssize_t n = read(fd_.get(), buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return "";  // every writer has gone without ending a line
        }
    }
}

// Drains the FIFO until a read returns 0, its end. With a time-out of 0 it still polls, so an end
// already reached is seen.
bool DeviceSignal::writers_gone(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pending_.clear();
    while (fd_) {
        pollfd p{fd_.get(), POLLIN, 0};
        const int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        char buf[256];
        if (read(fd_.get(), buf, sizeof buf) == 0) {
            return true;
        }
    }
    return false;
}

OrphanReaper::OrphanReaper() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &old_mask_);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// The mask is restored last, since all_gone() relies on SIGCHLD being blocked.
OrphanReaper::~OrphanReaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    all_gone(0);  // what was reparented here and has ended
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

// waitpid(-1) takes any child, devsim included, whose status would then be lost to finish().
bool OrphanReaper::all_gone(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        pid_t r;
        // Pending SIGCHLDs merge into one, so a single wake-up may stand for several exits: reap
        // until nothing more has ended.
        while ((r = waitpid(-1, nullptr, WNOHANG | __WALL)) > 0) {
        }
        if (r < 0 && errno == ECHILD) {
            return true;
        }
        // Children are left: the next one's exit raises SIGCHLD, held
        // pending while it is blocked. (A child of an ending child is
        // reparented here before that one can be reaped.)
        const int left = ms_left(deadline);
        if (left == 0) {
            return false;
        }
        timespec wait{left / 1000, static_cast<long>(left % 1000) * 1000000L};
        // The result is not needed: after a signal, a time-out or an interruption the loop looks
        // again, and the deadline decides.
        sigtimedwait(&chld, nullptr, &wait);
    }
}

}  // namespace devsimtest
