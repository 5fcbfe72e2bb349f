/*
 * Makes folder trees by climbing towards the root until a mkdir can work, and removes them by
 * walking down through directory descriptors. Removal passes the device number of the top folder
 * along, and a folder on another device is left in place.
 */
#include "tools/devsim/support/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devsim {

// From the deepest folder up: a path whose parent is there takes one mkdir.
bool make_dirs(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Climbing helps only when a parent is missing. For a/b/c with just a present, the first mkdir
    // fails, the recursion makes a/b, and the second mkdir makes c.
    if (::mkdir(path.c_str(), 0755) != 0 && errno == ENOENT) {
        const size_t slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0 && make_dirs(path.substr(0, slash))) {
            ::mkdir(path.c_str(), 0755);
        }
    }
    // The final state decides, so a folder that was already there counts as success and a plain
    // file in the way does not.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static void remove_tree_at(int parent, const char* name, dev_t dev) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != dev) {
            return;  // a mount point: leave it and its contents alone
        }
        // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the fstatat
        // above.
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // On success the stream owns fd and closedir closes it; on failure fd is still ours to
            // close.
            DIR* dir = ::fdopendir(fd);
            if (dir) {
                while (struct dirent* e = ::readdir(dir)) {
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                        remove_tree_at(::dirfd(dir), e->d_name, dev);
                    }
                }
                ::closedir(dir);
            } else {
                ::close(fd);
            }
        }
        ::unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(parent, name, 0);
    }
}

void remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    remove_tree_at(AT_FDCWD, path.c_str(), st.st_dev);
}

bool is_mount_point(const std::string& path) {
    struct stat a {
    }, b{};
    if (::stat(path.c_str(), &a) != 0) {
        return errno == ENOTCONN;  // a FUSE mount whose server is gone
    }
    std::string parent = path + "/..";
    if (::stat(parent.c_str(), &b) != 0) {
        return false;
    }
    // The root is its own parent, so equal inodes on one device also mean a mount point.
    return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

}  // namespace devsim
