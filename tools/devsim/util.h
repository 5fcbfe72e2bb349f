// Small host helpers of the device simulator: descriptors, files, digests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

// Owns one descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

bool write_file(const std::string& path, const std::string& text, mode_t mode = 0644);
bool read_file(const std::string& path, std::string& out);
bool make_dirs(const std::string& path);
// Removes a tree without ever descending into another file system (a mount
// left behind stays, rather than having its contents deleted).
void remove_tree(const std::string& path);
bool is_mount_point(const std::string& path);
// Finds an executable on PATH (or in the given directories); empty when absent.
std::string find_program(const std::string& name, const std::string& dirs = "");
std::string sha256_hex(const void* data, size_t size);
// Digest of a regular file; false when it cannot be read.
bool sha256_file(const std::string& path, std::string& hex);
std::string hex32(uint32_t value);
// Splits on blanks (no quoting): the --wrap command.
std::vector<std::string> split_words(const std::string& text);
// Device paths: absolute, no "." or ".." components, no empty components.
bool is_clean_device_path(const std::string& path);

// The device's scripts (path in the device -> text), from rootfs/.
const std::vector<std::pair<std::string, std::string>>& rootfs_scripts();

}  // namespace devsim
