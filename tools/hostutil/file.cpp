/*
 * Reads and writes whole files for host tools, with descriptors closed by UniqueFd on every
 * return. Both readers empty out first and share read_to_end, while the atomic writer builds on
 * write_file and a rename.
 */
#include "tools/hostutil/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"

namespace hostutil {

namespace {

// Reads fd to its end into out (rather than by the reported size: /proc
// files report 0). False, with out empty, when a read fails.
bool read_to_end(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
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

}  // namespace

bool read_file(const std::string& path, std::string& out) {
    out.clear();
    const upg::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && read_to_end(fd.get(), out);
}

// The checks use fstat on the open descriptor, so they concern the very file that is read, even if
// the path is replaced meanwhile. O_NONBLOCK lets a FIFO be opened and refused without waiting for
// a writer.
RegularRead read_regular_file(const std::string& path, size_t max_bytes, std::string& out) {
    out.clear();
    const upg::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return RegularRead::unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        return RegularRead::not_regular;
    }
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        return RegularRead::too_large;
    }
    if (!read_to_end(fd.get(), out)) {
        return RegularRead::unreadable;
    }
    // Checked again on the bytes read, since a file can grow after fstat or report size 0. Exactly
    // max_bytes is still ok.
    return out.size() > max_bytes ? RegularRead::too_large : RegularRead::ok;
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
    // Sets the exact mode despite the umask or an earlier file's mode; devices and pipes keep
    // theirs.
    return ::fstat(fd.get(), &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(fd.get(), mode) == 0);
}

// Writes beside the target, so the rename stays within one directory and replaces path in one
// step: a failed write leaves the old file as it was.
bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string next = path + ".new";
    if (!write_file(next, text) || std::rename(next.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, and the caller should see why the write or rename failed.
        const int saved = errno;
        ::unlink(next.c_str());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace hostutil
