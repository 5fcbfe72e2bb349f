/*
 * Looks the partition up in the table before touching its device, so an index without an entry is
 * never opened.
 */
#include "flash/partition_open.h"

#include <cstdio>

#include "logging/rl_log.h"

Partition_Open open_partition(const Mtd_Device* device, const env_info* table, int index,
                              env_region* region, int* fd) {
    // The longest int text, 11 characters, still fits: 3 + 11 + the NUL is 15.
    char name[16];
    std::snprintf(name, sizeof name, "mtd%d", index);
    unsigned at = 0;
    if (get_mtd_info(table, name, &at) != 0) {
        rl_log_err("%s isnot exist!\n", name);
        return Partition_Open::no_entry;
    }
    *region = table[at].region();
    rl_log_info("%s start_addr:%x end_addr:%x\n", name, region->start_addr, region->end_addr);
    *fd = device->open(device->context, index);
    // By now *region is already filled, and *fd keeps the negative result.
    if (*fd < 0) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/mtd%d", index);
        rl_log_err("%s open failed!\n", path);
        return Partition_Open::open_failed;
    }
    return Partition_Open::ok;
}
