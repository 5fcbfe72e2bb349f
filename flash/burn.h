// Partition burning: each selected partition's flash region erased block by
// block, then its payload written from the pack, with progress from 15 to 100.
#pragma once

#include "environment/environment.h"
#include "flash/mtd.h"
#include "rompack/rom_format.h"
#include "ui/basicUI.h"

// Burns header k (k below partition_num) when burn_flags[k] is 1; with
// upgrader_kernel_only set, only the one with partition_id 1. 0; -1 for a null
// argument; -85 no mtdN entry, -83 /dev/mtdN does not open, -82 an erase
// failed, -81 a write failed (each logged with update_msg_printf).
int upgrader_burn_flash(const void* rom, env_info* env, int partition_num,
                        const Partition_Header* partition_headers, const int* burn_flags,
                        CBasicUI* ui);
int upgrader_burn_flash_on(const Mtd_Device* device, const void* rom, env_info* env,
                           int partition_num, const Partition_Header* partition_headers,
                           const int* burn_flags, CBasicUI* ui);
