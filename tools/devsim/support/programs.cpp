/*
 * Finds programs by walking a colon-separated folder list, and the running binary through the link
 * the kernel keeps in /proc.
 */
#include "tools/devsim/support/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace devsim {

std::string find_program(const std::string& name, const std::string& dirs) {
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    std::string path = dirs;
    if (path.empty()) {
        const char* env = std::getenv("PATH");
        path = env ? env : "/usr/bin:/bin";
    }
    size_t pos = 0;
    // A last entry sets next to the full length, so pos ends one past it and the loop stops. With
    // "/a:/b", pos goes 0, 3, 6 against a length of 5.
    while (pos <= path.size()) {
        size_t next = path.find(':', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        std::string dir = path.substr(pos, next - pos);
        // Empty entries are skipped, whereas a shell would take them as the current folder.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            // Folders can pass the X_OK test too, hence the check for a regular file.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        pos = next + 1;
    }
    return {};
}

std::string own_executable() {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string own_folder() {
    const std::string exe = own_executable();
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

}  // namespace devsim
