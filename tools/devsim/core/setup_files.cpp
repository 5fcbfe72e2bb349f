/*
 * Wraps each file system step of a set-up so that a failure throws SetupError through cannot() and
 * callers have no result to check.
 */
#include "tools/devsim/core/setup_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/devsim/core/setup_error.h"
#include "tools/devsim/support/folders.h"
#include "tools/hostutil/file.h"

namespace devsim {
namespace {

[[noreturn]] void cannot(const char* what, const std::string& path) {
    // errno must still be that of the failed step, so nothing may run between the failure and this
    // call.
    fail(std::string("cannot ") + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void make_folder(const std::string& path) {
    if (!make_dirs(path)) {
        cannot("create the folder", path);
    }
}

void put_file(const std::string& path, const std::string& text, mode_t mode) {
    if (!hostutil::write_file(path, text, mode)) {
        cannot("write", path);
    }
}

void put_file_in_folders(const std::string& path, const std::string& text, mode_t mode) {
    // For "/a/b/c" this makes "/a/b"; path needs a slash in it.
    make_folder(path.substr(0, path.rfind('/')));
    put_file(path, text, mode);
}

void put_link(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        cannot("make the link", path);
    }
}

void put_fifo(const std::string& path, mode_t mode) {
    if (::mkfifo(path.c_str(), mode) != 0) {
        cannot("create the FIFO", path);
    }
    // mkfifo takes the umask's bits away (0666 under 022 gives 0644), so the mode is set again in
    // full.
    set_mode(path, mode);
}

void set_mode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        cannot("set the mode of", path);
    }
}

}  // namespace devsim
