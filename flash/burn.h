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
// failed, -81 a write failed or what the flash holds is not what the check
// judged (each logged with update_msg_printf). After a failure only the
// partitions that moved in this run are still attempted (their old bytes are
// gone from their regions). Each burnt range is read back and compared with
// the pack and with payload_digests[k], the CRC-32C the check took of header
// k's payload (without it, with the payload's word checksum).
int upgrader_burn_flash(const void* rom, env_info* env, int partition_num,
                        const Partition_Header* partition_headers, const int* burn_flags,
                        CBasicUI* ui, const uint32_t* payload_digests = nullptr);
int upgrader_burn_flash_on(const Mtd_Device* device, const void* rom, env_info* env,
                           int partition_num, const Partition_Header* partition_headers,
                           const int* burn_flags, CBasicUI* ui,
                           const uint32_t* payload_digests = nullptr);
