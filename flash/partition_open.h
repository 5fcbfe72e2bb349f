// The steps that burning and formatting share before they touch a partition:
// its region from the environment table, then its MTD character device.
#pragma once

#include "environment/environment.h"
#include "flash/mtd.h"

enum class Partition_Open { ok, no_entry, open_failed };

// Finds the entry "mtdN" ("%s isnot exist!" when there is none), logs its
// region, and opens /dev/mtdN through the device ("%s open failed!"). On ok,
// *region holds the region and *fd the open descriptor (the caller closes it).
Partition_Open open_partition(const Mtd_Device* device, const env_info* table, int index,
                              env_region* region, int* fd);
