// A new regular file of this process at a fixed path that other processes
// can write to (/tmp). Whatever lies at the path goes first without being
// followed (a link planted there is removed, never written through), and
// O_EXCL with O_NOFOLLOW refuses anything planted again in between.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace upg {

// The new file open with access (O_RDWR or O_WRONLY), or an empty owner
// (errno set) when it cannot be made or is not a regular file of its own.
inline UniqueFd create_new_file(const char* path, int access, mode_t mode) {
    ::unlink(path);  // a failure shows as EEXIST below
    UniqueFd fd(::open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EEXIST;
        return UniqueFd();
    }
    return fd;
}

}  // namespace upg
