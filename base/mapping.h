// An owned memory mapping: unmapped when the owner goes.
#pragma once

#include <sys/mman.h>

#include <cstddef>

#include "base/unique_fd.h"

namespace upg {

class Mapping {
  public:
    Mapping() = default;
    Mapping(void* address, size_t size) : address_(address), size_(size) {}
    ~Mapping() { reset(); }
    Mapping(Mapping&& other) noexcept : address_(other.address_), size_(other.size_) {
        other.address_ = nullptr;
        other.size_ = 0;
    }
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            reset();
            address_ = other.address_;
            size_ = other.size_;
            other.address_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Maps size bytes of fd from offset 0; an empty mapping when mmap fails
    // (errno tells why) or size is 0.
    static Mapping map(int fd, size_t size, int protection, int flags) {
        if (size == 0) {
            return Mapping();
        }
        void* p = ::mmap(nullptr, size, protection, flags, fd, 0);
        if (p == MAP_FAILED) {
            return Mapping();
        }
        return Mapping(p, size);
    }

    void* data() const { return address_; }
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(address_); }
    size_t size() const { return size_; }
    bool valid() const { return address_ != nullptr; }
    explicit operator bool() const { return valid(); }

    // Gives the mapping up without unmapping it (for a mapping kept until the
    // process ends).
    void* release() {
        void* p = address_;
        address_ = nullptr;
        size_ = 0;
        return p;
    }

    void reset() {
        if (address_ != nullptr) {
            ::munmap(address_, size_);
        }
        address_ = nullptr;
        size_ = 0;
    }

  private:
    void* address_ = nullptr;
    size_t size_ = 0;
};

}  // namespace upg
