// Partition formatting: every erase block of a partition's recorded region.
#pragma once

#include "environment/environment.h"
#include "flash/mtd.h"
#include "rompack/rom_format.h"

// Erases partition index over the region the table records for it; failures
// are logged only.
void fmt_one_partition(const env_info* table, int index);
void fmt_one_partition_on(const Mtd_Device* device, const env_info* table, int index);
// Nothing in this version.
void fmt_old_partition(const Rom_Header* header, const env_info* table);
