/*
 * Gives each run its own directory and clears away those whose run is gone. make_run_folder stamps
 * the directory with pid, start time and PID namespace, and remove_stale_run_folders compares that
 * record with the process now holding the pid. A record that cannot be judged counts as alive, so
 * its folder stays.
 */
#include "tools/devsim/core/run_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/devsim/support/folders.h"
#include "tools/devsim/support/words.h"
#include "tools/hostutil/file.h"

namespace devsim {

namespace {

constexpr char kPrefix[] = "devsim.";
constexpr char kOwner[] = "/owner";

// "pid starttime" of a process (start time in clock ticks since boot, field
// 22 of /proc/PID/stat): a pid alone may have been reused.
std::string identity(pid_t pid) {
    std::string stat;
    if (!hostutil::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
        return {};
    }
    // The command name in parentheses may itself hold spaces or ')', so the split starts after the
    // last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::vector<std::string> fields = split_words(stat.substr(close + 1));
    // The split starts at field 3, so field 22 is at index 22 - 3 = 19.
    return fields.size() > 19 ? std::to_string(pid) + " " + fields[19] : std::string();
}

// The PID namespace pids are counted in: a folder made by a devsim in
// another one (a container sharing this /tmp) is not this devsim's to judge.
std::string pid_namespace() {
    char buf[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

bool owner_alive(const std::string& recorded) {
    std::vector<std::string> words = split_words(recorded);
    if (words.size() != 3 || words[2] != pid_namespace()) {
        return true;  // unreadable or another namespace's: left alone
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(words[0].c_str()));
    // A process that has gone gives an empty identity and a reused pid another start time, so
    // neither matches the record.
    return pid <= 0 || identity(pid) == words[0] + " " + words[1];
}

}  // namespace

std::string make_run_folder(const std::string& parent, std::string& error) {
    std::string tmpl = parent + "/" + kPrefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) {
        error = "cannot create a run directory in " + parent + ": " + std::strerror(errno);
        return {};
    }
    std::string dir = buf.data();
    // Until this record can be read, another devsim's remove_stale_run_folders passes over the
    // folder.
    if (!hostutil::write_file(dir + kOwner, identity(::getpid()) + " " + pid_namespace() + "\n")) {
        error = "cannot write in the run directory " + dir + ": " + std::strerror(errno);
        ::rmdir(dir.c_str());
        return {};
    }
    return dir;
}

void remove_stale_run_folders(const std::string& parent) {
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) {
        return;
    }
    // Paths are gathered first and deleted after closedir, so parent does not change under
    // readdir.
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) {
            continue;
        }
        const std::string path = parent + "/" + e->d_name;
        struct stat st {};
        std::string owner;
        // lstat does not follow links, so a symlink with the prefix fails S_ISDIR and is skipped.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            !hostutil::read_file(path + kOwner, owner) || owner_alive(owner)) {
            continue;
        }
        stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) {
        // A directory that is still a mount point cannot be removed, so the mount goes first.
        if (is_mount_point(path + "/fuse")) {
            unmount_fuse(path + "/fuse");
        }
        remove_tree(path);
    }
}

bool unmount_fuse(const std::string& path) {
    ::umount2(path.c_str(), MNT_DETACH);
    // The path decides, not umount2's result: with nothing mounted there this is true as well.
    if (!is_mount_point(path)) {
        return true;
    }
    // A normal user's mount belongs to fusermount3.
    pid_t pid = ::fork();
    // If the exec fails the child exits with 127, which the parent turns into false.
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp("fusermount3", "fusermount3", "-u", "-z", path.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace devsim
