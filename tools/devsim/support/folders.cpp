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

namespace {

// Each entry of a tree, children before their folder, never through a link
// or into another file system (a mount point is left alone, and what lies
// below it). visit(parent, name, is_folder) returns false for an entry it
// could not take.
template <class Visit>
bool walk_tree_at(int parent, const char* name, dev_t dev, Visit& visit) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
        return visit(parent, name, false);
    }
    if (st.st_dev != dev) {
        return true;  // a mount point: leave it and its contents alone
    }
    bool ok = true;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = ::fdopendir(fd);
        if (dir) {
            while (struct dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    ok = walk_tree_at(::dirfd(dir), e->d_name, dev, visit) && ok;
                }
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    return visit(parent, name, true) && ok;
}

template <class Visit>
bool walk_tree(const std::string& path, Visit visit) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    return walk_tree_at(AT_FDCWD, path.c_str(), st.st_dev, visit);
}

}  // namespace

void remove_tree(const std::string& path) {
    walk_tree(path, [](int parent, const char* name, bool folder) {
        ::unlinkat(parent, name, folder ? AT_REMOVEDIR : 0);
        return true;
    });
}

bool give_tree(const std::string& path, uid_t uid, gid_t gid) {
    return walk_tree(path, [uid, gid](int parent, const char* name, bool) {
        return ::fchownat(parent, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
    });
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
