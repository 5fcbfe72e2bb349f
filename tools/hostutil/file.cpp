#include "tools/hostutil/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"

namespace hostutil {

bool read_file(const std::string& path, std::string& out) {
    out.clear();
    const upg::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    // Read to the end rather than by the reported size: /proc files report 0.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    const upg::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(fd.get(), mode) == 0);
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string next = path + ".new";
    if (!write_file(next, text) || std::rename(next.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(next.c_str());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace hostutil
