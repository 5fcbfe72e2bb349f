#include "tools/devsim/init/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/hostutil/file.h"

namespace devsim {
namespace {

// A mount point for a bind of source at target: a folder for a folder, else
// an empty file (0444); the folders before it made as needed (0755). A target
// already there is taken as it is.
void make_mount_point(const std::string& source, const std::string& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        return;  // the bind names the missing source
    }
    const auto make = [&] {
        if (S_ISDIR(st.st_mode)) {
            return ::mkdir(target.c_str(), 0755) == 0 || errno != ENOENT;
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0 || errno != ENOENT;
    };
    if (make()) {
        return;
    }
    for (size_t slash = target.find('/', 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        ::mkdir(target.substr(0, slash).c_str(), 0755);
    }
    make();
}

// The mount points of this mount namespace, from the kernel's table (its
// octal escapes undone), parents before their children.
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    std::string table;
    if (!hostutil::read_file(std::string(kOldRoot) + "/proc/self/mountinfo", table)) {
        return out;
    }
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        end = end == std::string::npos ? table.size() : end;
        // ID PARENT MAJOR:MINOR ROOT POINT ...
        size_t field = pos;
        for (int skip = 0; skip < 4 && field < end; ++skip) {
            field = table.find(' ', field);
            field = field == std::string::npos || field >= end ? end : field + 1;
        }
        std::string point;
        for (size_t i = field; i < end && table[i] != ' '; ++i) {
            if (table[i] == '\\' && i + 3 < end) {
                point += static_cast<char>(std::strtol(table.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                point += table[i];
            }
        }
        if (!point.empty()) {
            out.push_back(point);
        }
        pos = end + 1;
    }
    return out;
}

bool is_at_or_under(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

// The first link on the way to path (empty when there is none). A kept
// device's /config is the device's to write, links included, and a bind's
// target below it must not lead out of it: a link to /oldroot/... would make
// the mount point in the host's tree. The run folder's own path was resolved
// by devsim, and the rest of the device's tree holds no links where a bind
// may go.
std::string link_on_the_way(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) {
            return {};  // made as a folder from here on
        }
        if (S_ISLNK(st.st_mode)) {
            return part;
        }
        if (slash == std::string::npos) {
            return {};
        }
    }
}

}  // namespace

bool say(const char* what, const std::string& path) {
    std::fprintf(stderr, "devsim-init: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

bool bind_at(const std::string& source, const std::string& target) {
    make_mount_point(source, target);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) {
        return true;
    }
    std::fprintf(stderr, "devsim-init: cannot bind %s at %s: %s\n", source.c_str(), target.c_str(),
                 std::strerror(errno));
    return false;
}

// A mount made nosuid (and nodev unless it holds device nodes), read-only
// when asked, keeping read-only and noexec where it has them: in a user
// namespace those of a mount from outside are locked, and a remount that
// drops one fails. The access-time flags stay as they are when the remount
// names none.
bool seal(const std::string& point, bool read_only, bool devices) {
    struct statvfs sv {};
    unsigned long flags =
        MS_BIND | MS_REMOUNT | MS_NOSUID | (devices ? 0 : MS_NODEV) | (read_only ? MS_RDONLY : 0);
    if (::statvfs(point.c_str(), &sv) == 0) {
        flags |= ((sv.f_flag & ST_RDONLY) ? MS_RDONLY : 0) |
                 ((sv.f_flag & ST_NODEV) ? MS_NODEV : 0) |
                 ((sv.f_flag & ST_NOEXEC) ? MS_NOEXEC : 0);
    }
    if (::mount("none", point.c_str(), nullptr, flags, nullptr) == 0) {
        return true;
    }
    return say("cannot seal the mount", point);
}

bool bind_sealed(const std::string& source, const std::string& target, bool read_only) {
    return bind_at(source, target) && seal(target, read_only);
}

// Host paths bound, then each of them sealed down to the submounts it
// brought along (the host's /usr may hold others): one read of the table.
bool bind_host_paths(const std::vector<HostBind>& binds) {
    for (const HostBind& b : binds) {
        const std::string link = link_on_the_way(b.target);
        if (!link.empty()) {
            std::fprintf(stderr, "devsim-init: cannot bind %s at %s: %s is a link\n",
                         b.source.c_str(), b.target.c_str(), link.c_str());
            return false;
        }
        if (!bind_at(kOldRoot + b.source, b.target)) {
            return false;
        }
    }
    if (binds.empty()) {
        return true;
    }
    const std::vector<std::string> points = mount_points();
    for (const HostBind& b : binds) {
        for (const std::string& point : points) {
            if (is_at_or_under(point, b.target) && !seal(point, b.read_only)) {
                return false;
            }
        }
    }
    return true;
}

SetupFault enter_new_root(const std::string& root) {
    if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
        say("cannot make", "/ a slave mount");
        return SetupFault::root_not_a_mount;
    }
    if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        say("cannot mount the device's root at", root);
        return SetupFault::other;
    }
    if (::chdir(root.c_str()) != 0 || ::mkdir(kOldRoot + 1, 0755) != 0 ||
        ::syscall(SYS_pivot_root, ".", kOldRoot + 1) != 0 || ::chdir("/") != 0) {
        say("cannot enter the device's root", root);
        return SetupFault::other;
    }
    return SetupFault::none;
}

bool leave_old_root() {
    if (::umount2(kOldRoot, MNT_DETACH) != 0 || ::rmdir(kOldRoot) != 0) {
        return say("cannot take the host's tree away from", kOldRoot);
    }
    return true;
}

}  // namespace devsim
