#include "flash/mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/mapping.h"
#include "base/unique_fd.h"
#include "control/process_control.h"
#include "flash/device_fd.h"
#include "flash/working_files.h"
#include "logging/rl_log.h"
#include "rompack/rom_format.h"

namespace {

void device_path(int index, char* path, size_t size) {
    std::snprintf(path, size, "/dev/mtd%d", index);
}

int real_open(void*, int index) {
    char path[32];
    device_path(index, path, sizeof path);
    // Close-on-exec keeps the flash descriptor out of the shell commands this program starts.
    return ::open(path, O_RDWR | O_CLOEXEC);
}

int real_close(void*, int fd) {
    return ::close(fd);
}

int real_get_info(void*, int fd, mtd_info_user* info) {
    return ::ioctl(fd, MEMGETINFO, info);
}

int real_erase(void*, int fd, const erase_info_user* region) {
    return ::ioctl(fd, MEMERASE, region);
}

ssize_t real_write(void*, int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}

ssize_t real_read(void*, int fd, void* out, size_t size, uint64_t offset) {
    // A positioned read leaves the file position alone, so it cannot shift where the next
    // sequential write lands.
    return ::pread(fd, out, size, static_cast<off_t>(offset));
}

int real_relocation_probe(void*, int fd) {
    return ::ioctl(fd, MTD_RELOCATION_PROBE, nullptr);
}

int real_relocate(void*, int fd, const mtd_relocation* record) {
    return ::ioctl(fd, MTD_RELOCATE, record);
}

int real_shell(void*, const char* command) {
    return std::system(command);
}

int real_shell_to(void*, const char* command, int out) {
    return shell_with_output(command, out);
}

void real_pause(void*, unsigned seconds) {
    ::sleep(seconds);
}

// The real device; the paths are the device's fixed working files, the same
// that the upgrade writes back from.
const Mtd_Device kRealDevice = {
    .context = nullptr,
    .open = real_open,
    .close = real_close,
    .get_info = real_get_info,
    .erase = real_erase,
    .write = real_write,
    .read = real_read,
    .relocation_probe = real_relocation_probe,
    .relocate = real_relocate,
    .shell = real_shell,
    .shell_to = real_shell_to,
    .pause = real_pause,
    .layout_path = kMtdLayoutFile,
    .block3_path = kSavedEnvBlock,
    .block4_path = kSavedConfigBlock,
};

}  // namespace

const Mtd_Device* mtd_real_device() {
    return &kRealDevice;
}

int mtd_write_all(const Mtd_Device* device, int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = device->write(device->context, fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too: with no progress the loop would never end.
        if (n <= 0) {
            return -1;
        }
        // A driver may store less than asked: go on from where it stopped.
        const size_t stored = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size;
        data += stored;
        // The clamp above keeps this unsigned subtraction from wrapping. If 4096 of 65536 bytes
        // are stored, the next call gets the remaining 61440.
        size -= stored;
    }
    return 0;
}

int non_region_erase_on(const Mtd_Device* device, int fd, int start, int count) {
    mtd_info_user info{};
    if (device->get_info(device->context, fd, &info) < 0) {
        return -1;
    }
    // A mismatch is only logged; the erase goes on in steps of the size the kernel reports.
    if (info.erasesize != kFlashBlockSize) {
        rl_log_err("------------FLASH_BLOCK_SIZE------ERROR---------------\n");
    }
    erase_info_user region{};
    region.start = static_cast<uint32_t>(start);
    region.length = info.erasesize;
    // With start 0x20000, count 2 and an erase size of 0x10000, the requests cover 0x20000 and
    // 0x30000. A failure on the second leaves the first block erased.
    for (int i = 0; i < count; ++i) {
        if (device->erase(device->context, fd, &region) < 0) {
            return -1;
        }
        region.start += info.erasesize;
    }
    rl_log_debug("erase done\n");
    return 0;
}

int mtd_erase_size_on(const Mtd_Device* device, int fd, int index, uint64_t length,
                      uint32_t* erase_size) {
    mtd_info_user info{};
    // A reported erase size of zero is refused here because the remainder below would divide by
    // it.
    if (device->get_info(device->context, fd, &info) < 0 || info.erasesize == 0) {
        rl_log_err("mtd%d: erase size unknown, not erased\n", index);
        return -1;
    }
    // For example, 0x18000 bytes with erase blocks of 0x10000 leave a remainder of 0x8000 and are
    // refused.
    if (length % info.erasesize != 0) {
        rl_log_err("mtd%d: region of %llx bytes is not whole erase blocks of %x, not erased\n",
                   index, static_cast<unsigned long long>(length), info.erasesize);
        return -1;
    }
    if (length > info.size) {
        rl_log_err("mtd%d: region of %llx bytes is larger than the partition (%x), not erased\n",
                   index, static_cast<unsigned long long>(length), info.size);
        return -1;
    }
    *erase_size = info.erasesize;
    return 0;
}

int mtd_read_back_on(const Mtd_Device* device, int fd, int index, const unsigned char* data,
                     uint32_t size, uint32_t* checksum, uint32_t* digest) {
    // One write's worth at a time: nothing of the payload is copied.
    unsigned char buffer[kFlashBlockSize];
    uint32_t sum = 0;
    uint32_t crc = 0;
    for (uint32_t at = 0; at < size;) {
        const uint32_t want = size - at < kFlashBlockSize ? size - at : kFlashBlockSize;
        uint32_t got = 0;
        while (got < want) {
            const ssize_t n =
                device->read(device->context, fd, buffer + got, want - got, uint64_t{at} + got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                rl_log_err("mtd%d: read back failed at offset %x\n", index, at + got);
                return -1;
            }
            got += static_cast<uint32_t>(n);
        }
        if (std::memcmp(buffer, data + at, want) != 0) {
            uint32_t bad = 0;
            while (buffer[bad] == data[at + bad]) {
                ++bad;
            }
            rl_log_err("mtd%d: read back differs from what was written at offset %x\n", index,
                       at + bad);
            return -1;
        }
        // Every piece but the last is whole words: the pieces' sums make the
        // payload's.
        sum ^= word_checksum(buffer, want / 4);
        if (digest != nullptr) {
            crc = crc32c(crc, buffer, want);
        }
        at += want;
    }
    if (checksum != nullptr) {
        *checksum = sum;
    }
    if (digest != nullptr) {
        *digest = crc;
    }
    return 0;
}

int mtd_write_image_on(const Mtd_Device* device, int index, int size, int file, const char* name,
                       uint32_t erase_span) {
    struct stat st {};
    const bool sized = ::fstat(file, &st) == 0 && st.st_size >= 0;
    const long long file_size = sized ? static_cast<long long>(st.st_size) : 0;
    rl_log_debug("file size:%x \n", static_cast<unsigned>(file_size));
    upg::Mapping image;
    if (sized) {
        image = upg::Mapping::map(file, static_cast<size_t>(file_size), PROT_READ, MAP_SHARED);
    }
    if (!image) {
        rl_log_debug("memory map failed!\n");
        return kWriteBackNothingErased;
    }
    if (file_size != size || size < 0) {
        rl_log_err("%s size error\n", name);
        return kWriteBackNothingErased;
    }
    Mtd_Fd mtd(device, device->open(device->context, index));
    if (!mtd.valid()) {
        char dev[32];
        device_path(index, dev, sizeof dev);
        rl_log_err("%s open failed!\n", dev);
        return kWriteBackNothingErased;
    }
    // The whole span is erased, in the kernel's erase blocks, before the
    // first byte is written; a span the partition cannot erase whole is
    // refused before anything is erased.
    const uint32_t span =
        erase_span > static_cast<uint32_t>(size) ? erase_span : static_cast<uint32_t>(size);
    uint32_t erase_size = 0;
    if (mtd_erase_size_on(device, mtd.get(), index, span, &erase_size) < 0) {
        return kWriteBackNothingErased;
    }
    const uint32_t erase_blocks = span / erase_size;
    for (uint32_t i = 0; i < erase_blocks; ++i) {
        if (non_region_erase_on(device, mtd.get(), static_cast<int>(i * erase_size), 1) < 0) {
            return -1;
        }
    }
    const int blocks = size / static_cast<int>(kFlashBlockSize);
    for (int i = 0; i < blocks; ++i) {
        rl_log_debug("mtd_write :%x \n", static_cast<unsigned>(index));
        const unsigned char* block = image.bytes() + static_cast<size_t>(i) * kFlashBlockSize;
        if (mtd_write_all(device, mtd.get(), block, kFlashBlockSize) < 0) {
            return -1;
        }
    }
    return mtd_read_back_on(device, mtd.get(), index, image.bytes(),
                            static_cast<uint32_t>(blocks) * kFlashBlockSize, nullptr);
}

int mtd_write_fd_on(const Mtd_Device* device, int index, int size, int file, const char* name) {
    const int written =
        mtd_write_image_on(device, index, size, file, name, static_cast<uint32_t>(size));
    return written < 0 ? -1 : 0;
}

int mtd_write_on(const Mtd_Device* device, int index, int size, const char* path) {
    upg::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        rl_log_debug("%s File open failed!\n", path);
        return -1;
    }
    // The callee only borrows the descriptor; the image file closes when this function returns.
    return mtd_write_fd_on(device, index, size, file.get(), path);
}

int kernel_support_mtd_repair_check_on(const Mtd_Device* device) {
    rl_log_debug("kernel_support_mtd_repair_check \n");
    for (int n = 0; n <= 1; ++n) {
        char path[32];
        device_path(n, path, sizeof path);
        Mtd_Fd mtd(device, device->open(device->context, n));
        // A failed open ends the check at once, so partition 1 is tried only when partition 0
        // opened but refused the probe.
        if (!mtd.valid()) {
            rl_log_debug("%s open failed!\n", path);
            return 0;
        }
        // The senses are opposite: the probe answers 0 for support, and this function reports that
        // as 1.
        if (device->relocation_probe(device->context, mtd.get()) == 0) {
            return 1;
        }
        rl_log_debug("%s ioctl failed!\n", path);
    }
    return 0;
}

int mtd_addr_repair_on(const Mtd_Device* device, int index, int offset, int size) {
    if (index >= 10) {
        return -1;
    }
    char path[32];
    device_path(index, path, sizeof path);
    Mtd_Fd mtd(device, device->open(device->context, index));
    if (!mtd.valid()) {
        rl_log_debug("%s open failed!\n", path);
        return -1;
    }
    mtd_relocation record{};
    // The casts keep all 32 bits, so an offset above 0x7FFFFFFF that arrives as a negative int is
    // restored. CPU address 0x90020000 plus 0x70000000 wraps to flash offset 0x20000.
    record.offset = static_cast<uint32_t>(offset);
    record.size = static_cast<uint32_t>(size);
    rl_log_debug("offset:%x size:%x\n", record.offset, record.size);
    // Changes only where the kernel places the partition; no data is copied here, so the caller
    // must fill the new region.
    if (device->relocate(device->context, mtd.get(), &record) < 0) {
        rl_log_debug("%s ioctl failed!\n", path);
        return -1;
    }
    return 0;
}

// From here on, the plain names bind the same logic to the real device and add no checks of their
// own.
int non_region_erase(int fd, int start, int count) {
    return non_region_erase_on(mtd_real_device(), fd, start, count);
}

int mtd_write(int index, int size, const char* path) {
    return mtd_write_on(mtd_real_device(), index, size, path);
}

int kernel_support_mtd_repair_check() {
    return kernel_support_mtd_repair_check_on(mtd_real_device());
}

int mtd_addr_repair(int index, int offset, int size) {
    return mtd_addr_repair_on(mtd_real_device(), index, offset, size);
}
