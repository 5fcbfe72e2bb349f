/*
 * Wraps POSIX calls for files, directory trees, program lookup and SHA-256, and adds a few string
 * helpers. Failure comes back as false or an empty string rather than an exception. The file
 * functions hold their descriptor in an Fd, so each early return closes it. Reads and writes loop
 * until finished, since one call may move fewer bytes than asked or be interrupted by a signal.
 * Both digest functions share to_hex for their text form.
 */
#include "tools/devsim/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim {

// Closes the held descriptor before taking fd, so fd must not be the one already held. The
// destructor calls it with the default -1, which closes and leaves the object empty.
void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// A failure part way leaves the file truncated or partly written, because O_TRUNC empties it at
// open.
bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After a short write the next round resumes at this offset.
        done += static_cast<size_t>(n);
    }
    // The mode of a file made here, also when it existed (the device's
    // scripts); never of a device node such as /dev/null.
    struct stat st {};
    // open() applies mode only to a file it creates, and then less the umask; fchmod sets exactly
    // mode in both cases.
    return ::fstat(fd.get(), &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(fd.get(), mode) == 0);
}

// If open fails, out keeps its old contents; if a later read fails, out holds the bytes read until
// then.
bool read_file(const std::string& path, std::string& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Creates each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a", then
// "/a/b".
bool make_dirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        cur = path.substr(0, next);
        // EEXIST is accepted whatever the existing entry is; the stat at the end decides whether
        // the full path is a directory, possibly through a symlink.
        if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        pos = next + 1;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes depth first, as a directory must be empty before it can be removed. Names are resolved
// against the open parent descriptor, and symlinks are unlinked, not followed. Errors are not
// reported: an entry that stays makes the removal of its parents fail too, so they also stay.
static void remove_tree_at(int parent, const char* name, dev_t dev) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != dev) {
            return;  // a mount point: leave it and its contents alone
        }
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // On success the stream owns fd and closedir closes it; only when fdopendir fails must
            // fd be closed here.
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
    // The device of the root of the tree is the reference for the whole descent, so a path that is
    // itself a mount point still has its contents removed.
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
    // A mounted directory differs in device from its parent; "/" is its own parent, so there the
    // inodes match.
    return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

std::string find_program(const std::string& name, const std::string& dirs) {
    // A name with a slash is taken as a path and not searched for in the directories.
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    std::string path = dirs;
    if (path.empty()) {
        const char* env = std::getenv("PATH");
        path = env ? env : "/usr/bin:/bin";
    }
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find(':', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        std::string dir = path.substr(pos, next - pos);
        // Empty entries, as in "/bin::/usr/bin", are skipped rather than read as the current
        // directory.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            // The regular file test is needed because directories commonly pass X_OK as well.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        pos = next + 1;
    }
    return {};
}

static std::string to_hex(const unsigned char* md, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        // High half first: 0xA7 becomes 'a' then '7'.
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
}

std::string sha256_hex(const void* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    return to_hex(md, len);
}

bool sha256_file(const std::string& path, std::string& hex) {
    // O_NOFOLLOW makes a symlink as last component fail, and O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // One 1 MiB buffer per thread, reused between calls.
    static thread_local std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Also reached after a read error, so that the context is freed; hex is then left unchanged.
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (ok) {
        hex = to_hex(md, len);
    }
    return ok;
}

std::string hex32(uint32_t value) {
    char buf[16];
    // Upper case without padding: 255 gives "0xFF". The longest result takes 11 bytes with its
    // terminator.
    std::snprintf(buf, sizeof buf, "0x%X", value);
    return buf;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        // Runs of blanks give no empty words: " a  b" yields "a" and "b".
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty()) {
                words.push_back(cur);
                cur.clear();
            }
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        words.push_back(cur);
    }
    return words;
}

bool is_clean_device_path(const std::string& path) {
    // The size test rejects "" and "/" itself.
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
        return false;
    }
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        std::string part = path.substr(pos, next - pos);
        // "/a//b" fails on its empty middle part, "/a/../b" on "..".
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        pos = next + 1;
    }
    return true;
}

}  // namespace devsim
