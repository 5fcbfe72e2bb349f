// MTD access primitives: the program's only direct access to the flash.
//
// Partition N is the MTD character device "/dev/mtdN" (erase, write, the
// kernel's requests) and the block device /dev/mtdblock/N (plain byte copies).
// The flash erase block is 65536 bytes; callers step through a partition in
// whole blocks. Erase offsets are partition offsets; relocation offsets are
// flash offsets (a CPU address of the flash window plus 0x70000000, modulo
// 2^32).
#pragma once

#include <linux/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kFlashBlockSize = 65536;
inline constexpr uint32_t kFlashToOffset = 0x70000000;  // CPU address + this = flash offset

// The relocation record of the device kernel's move request.
struct mtd_relocation {
    uint32_t offset;  // flash offset of the partition's new start
    uint32_t size;    // its new length in bytes
};
static_assert(sizeof(mtd_relocation) == 8);

// Requests of the device's own kernel on an MTD character device (not part of
// the standard MTD interface): the probe takes a null argument and answers 0
// when the kernel can move partitions; the move takes a relocation record.
inline constexpr unsigned long MTD_RELOCATION_PROBE = _IOR('M', 18, uint32_t);
inline constexpr unsigned long MTD_RELOCATE = _IOW('M', 17, mtd_relocation);

#if defined(__mips__)
// The numbers the device's MIPS kernel expects.
static_assert(MEMGETINFO == 0x40204D01);
static_assert(MEMERASE == 0x80084D02);
static_assert(MTD_RELOCATION_PROBE == 0x40044D12);
static_assert(MTD_RELOCATE == 0x80084D11);
#endif

// What the flash code asks of the device. The real device's functions run on
// the device (mtd_real_device()); tests run the same code on their own, each
// call handed the seam's context (a test's flash; null on the device), so
// that two test flashes can live side by side. Results follow the system
// calls: -1 with errno on failure.
struct Mtd_Device {
    void* context;
    int (*open)(void* context, int index);  // "/dev/mtdN" read-write: a descriptor, or -1
    int (*close)(void* context, int fd);
    int (*get_info)(void* context, int fd, mtd_info_user* info);             // MEMGETINFO
    int (*erase)(void* context, int fd, const erase_info_user* region);      // MEMERASE
    ssize_t (*write)(void* context, int fd, const void* data, size_t size);  // at the file position
    // Reads up to size bytes at partition offset offset (the file position
    // stays): a byte count, 0 at the partition's end.
    ssize_t (*read)(void* context, int fd, void* out, size_t size, uint64_t offset);
    int (*relocation_probe)(void* context, int fd);  // 0: the kernel can move
    int (*relocate)(void* context, int fd, const mtd_relocation* record);
    // Runs a shell command line; a system(3) status. The unmounts go through
    // here.
    int (*shell)(void* context, const char* command);
    // The same with the command's standard output on out: the block-device
    // copies, into a file the program made.
    int (*shell_to)(void* context, const char* command, int out);
    void (*pause)(void* context, unsigned seconds);  // between attempts
    const char* layout_path;                         // "/tmp/mtd.conf"
    const char* block3_path;                         // "/tmp/mtdblock3"
    const char* block4_path;                         // "/tmp/mtdblock4"
};
const Mtd_Device* mtd_real_device();

// Erases count erase blocks of an open MTD device from partition offset
// start (one MEMERASE per block, stepping by the reported erase size). 0, or
// -1 when the query or an erase fails. Neither opens nor closes fd.
int non_region_erase(int fd, int start, int count);
// Replaces the first size bytes of partition index with the file at path
// (exactly size bytes long): the span erased in the kernel's erase blocks
// (refused, nothing erased, when it is not whole blocks of the partition),
// then written. 0 or -1.
int mtd_write(int index, int size, const char* path);
// 1 when /dev/mtd0 or /dev/mtd1 accepts the relocation probe, else 0.
int kernel_support_mtd_repair_check();
// Moves partition index (below 10) to size bytes from flash offset offset. 0 or -1.
int mtd_addr_repair(int index, int offset, int size);

int non_region_erase_on(const Mtd_Device* device, int fd, int start, int count);
int mtd_write_on(const Mtd_Device* device, int index, int size, const char* path);
// mtd_write from an open image file (name for the log lines): the saved
// blocks are written back from the very file the save made.
int mtd_write_fd_on(const Mtd_Device* device, int index, int size, int file, const char* name);
// The result of a write of an image that failed before anything was erased:
// the partition still holds what it held.
inline constexpr int kWriteBackNothingErased = -2;
// mtd_write_fd_on erasing the first erase_span bytes of the partition (at
// least size, whole erase blocks) before the image is written: 0, -1, or
// kWriteBackNothingErased.
int mtd_write_image_on(const Mtd_Device* device, int index, int size, int file, const char* name,
                       uint32_t erase_span);
int kernel_support_mtd_repair_check_on(const Mtd_Device* device);
int mtd_addr_repair_on(const Mtd_Device* device, int index, int offset, int size);

// The kernel's erase size of the open partition index, when its first length
// bytes are whole erase blocks that lie inside the partition as the kernel
// has it (MEMGETINFO); else -1 with one line naming the partition and why,
// before anything is erased.
int mtd_erase_size_on(const Mtd_Device* device, int fd, int index, uint64_t length,
                      uint32_t* erase_size);

// Reads the first size bytes of the open partition index back in one pass,
// a piece of one write at a time, and compares them with data: 0 (and, when
// given, the word checksum and the CRC-32C of the bytes read), or -1 with one
// line naming the partition and the first offset that differs.
int mtd_read_back_on(const Mtd_Device* device, int fd, int index, const unsigned char* data,
                     uint32_t size, uint32_t* checksum, uint32_t* digest = nullptr);

// Writes size bytes from data at the device's position: a short write is
// continued where it stopped, EINTR is retried. 0 when all of it is stored,
// -1 when a write fails or stores nothing.
int mtd_write_all(const Mtd_Device* device, int fd, const unsigned char* data, size_t size);
