#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/hostutil/file.h"

namespace testsupport {

TempDir::TempDir(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) {
        path = name;
    }
}

TempDir::~TempDir() {
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

bool give_to_device(const std::filesystem::path& folder) {
    return geteuid() != 0 || chown(folder.c_str(), kDeviceRootOnHost, kDeviceRootOnHost) == 0;
}

// Plain reads, no stream: a file under /proc of a process that exits
// mid-read fails with ESRCH, which a filebuf turns into an exception. A file
// that is gone or fails mid-read reads as empty (the process has ended).
std::string read_file(const std::filesystem::path& path) {
    std::string text;
    hostutil::read_file(path.string(), text);
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    hostutil::write_file(path.string(), text);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const std::vector<std::string>& env) {
    if (argv.empty()) {
        return -1;
    }
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls (the tests are threaded).
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) {
        _exit(127);
    }
    for (auto& kv : env_copy) {
        putenv(kv.data());
    }
    execv(args[0], args.data());
    _exit(127);
}

int wait_status(pid_t pid) {
    if (pid <= 0) {
        return -1;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        const std::vector<std::string>& env) {
    return wait_status(spawn(argv, out, err, env));
}

}  // namespace testsupport
