#include "flash/format.h"

#include <cstdio>

#include "flash/device_fd.h"
#include "logging/rl_log.h"

void fmt_one_partition_on(const Mtd_Device* device, const env_info* table, int index) {
    char name[16];
    std::snprintf(name, sizeof name, "mtd%d", index);
    unsigned at = 0;
    if (get_mtd_info(table, name, &at) != 0) {
        rl_log_err("%s isnot exist!\n", name);
        return;
    }
    const env_region region = table[at].region();
    rl_log_info("%s start_addr:%x end_addr:%x\n", name, region.start_addr, region.end_addr);
    Mtd_Fd mtd(device, device->open(index));
    if (!mtd.valid()) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/mtd%d", index);
        rl_log_err("%s open failed!\n", path);
        return;
    }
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
