/*
 * Erases a partition block by block over its recorded region, stopping at the first failure; the
 * plain entry point runs the same code on the real device.
 */
#include "flash/format.h"

#include "flash/device_fd.h"
#include "flash/partition_open.h"

void fmt_one_partition_on(const Mtd_Device* device, const env_info* table, int index) {
    env_region region{};
    int fd = -1;
    if (open_partition(device, table, index, &region, &fd) != Partition_Open::ok) {
        return;
    }
    Mtd_Fd mtd(device, fd);
    // Only the length matters: 0x20000 bytes give offsets 0 and 0x10000.
    const uint32_t blocks = (region.end_addr - region.start_addr) / kFlashBlockSize;
    for (uint32_t i = 0; i < blocks; ++i) {
        if (non_region_erase_on(device, mtd.get(), static_cast<int>(i * kFlashBlockSize), 1) < 0) {
            return;
        }
    }
}

void fmt_one_partition(const env_info* table, int index) {
    fmt_one_partition_on(mtd_real_device(), table, index);
}

void fmt_old_partition(const Rom_Header*, const env_info*) {}
