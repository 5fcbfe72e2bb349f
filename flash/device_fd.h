// A descriptor of the flash seam, closed through the seam on every way out
// (a test's device hands out descriptors that are not the kernel's).
#pragma once

#include "flash/mtd.h"

class Mtd_Fd {
  public:
    Mtd_Fd(const Mtd_Device* device, int fd) : device_(device), fd_(fd) {}
    ~Mtd_Fd() {
        if (fd_ >= 0) {
            device_->close(device_->context, fd_);
        }
    }
    Mtd_Fd(const Mtd_Fd&) = delete;
    Mtd_Fd& operator=(const Mtd_Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    const Mtd_Device* device_;
    int fd_;
};
