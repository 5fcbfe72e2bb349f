/*
 * Reads and writes whole files through descriptors held for the length of one call. The reading
 * functions share one loop that runs to the end of the file; the path for tool inputs first judges
 * the opened descriptor by type and size, and read_input turns the outcome into a one-line
 * message. output_place looks at the path and its folder without opening either. The atomic writer
 * is the plain writer aimed at a neighbouring name, followed by a rename.
 */
#include "tools/hostutil/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace hostutil {

namespace {

// Reads fd to its end into out (rather than by the reported size: /proc
// files report 0). False, with out empty, when a read fails.
bool read_to_end(int fd, std::string& out) {
    // Bytes are appended to out below, so the callers empty it first.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before it moved a byte is no failure: the same read is
        // tried again.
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

namespace {

// read_regular_file, or the same judgement without the bytes (out null).
RegularRead open_regular(const std::string& path, size_t max_bytes, std::string* out) {
    if (out != nullptr) {
        out->clear();
    }
    const upg::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return RegularRead::unreadable;
    }
    // The type comes before the size, because st_size counts the content only for a regular file.
    if (!S_ISREG(st.st_mode)) {
        return RegularRead::not_regular;
    }
    // Refuses a large file before a byte of it is read; one of exactly max_bytes passes.
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        return RegularRead::too_large;
    }
    if (out == nullptr) {
        return RegularRead::ok;
    }
    if (!read_to_end(fd.get(), *out)) {
        return RegularRead::unreadable;
    }
    // A file that grew while it was read.
    return out->size() > max_bytes ? RegularRead::too_large : RegularRead::ok;
}

std::string size_text(size_t bytes) {
    // 3 << 20 gives "3 MiB", 2048 gives "2 KiB" and 1000 gives "1000 bytes".
    return bytes >= (size_t{1} << 20) ? std::to_string(bytes >> 20) + " MiB"
           : bytes >= 1024            ? std::to_string(bytes >> 10) + " KiB"
                                      : std::to_string(bytes) + " bytes";
}

}  // namespace

RegularRead read_regular_file(const std::string& path, size_t max_bytes, std::string& out) {
    return open_regular(path, max_bytes, &out);
}

bool read_input(const std::string& what, const std::string& path, size_t max_bytes,
                std::string* out, std::string& error) {
    const std::string named = what + " " + path + ": ";
    switch (open_regular(path, max_bytes, out)) {
        case RegularRead::ok:
            return true;
        case RegularRead::unreadable:
            error = named + "cannot read it (" + std::strerror(errno) + ")";
            return false;
        case RegularRead::not_regular:
            error = named + "not a regular file";
            return false;
        case RegularRead::too_large:
            error = named + "larger than " + size_text(max_bytes);
            return false;
    }
    return false;
}

bool output_place(const std::string& path, std::string& error) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target. A path that cannot be looked
    // up falls through to the check of its folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = path + " is a folder: give a file name";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = path + " is not a regular file: the output would replace it";
            return false;
        }
    }
    const size_t slash = path.rfind('/');
    // "out.json" gives ".", "/out.json" gives "/" and "a/b/out.json" gives "a/b".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    // Creating or renaming an entry in a folder takes both write and search permission on it.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = path + ": its folder " + dir + " is not a folder this user can write";
        return false;
    }
    return true;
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
    // open applies mode only to a file it creates, and cuts it by the umask: 0755 under umask 077
    // would come out as 0700. fchmod sets the exact bits.
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(fd.get(), mode) == 0);
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string next = path + ".new";
    // The temporary name lies in the same folder, as rename cannot cross file systems.
    if (!write_file(next, text) || std::rename(next.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, so the reason of the step that failed is kept for the
        // caller.
        const int saved = errno;
        ::unlink(next.c_str());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace hostutil
