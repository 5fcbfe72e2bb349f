// MTD layout reconfiguration: moves partitions to the layout a pack brought in
// /tmp/mtd.conf, saving the boot environment block (partition 3) and the
// configuration block (partition 4) first so that they can be written back
// into the moved partitions. The whole new layout is judged before the first
// move: a layout that would lose a partition's bytes is refused with nothing
// moved, saved or written.
#pragma once

#include "environment/environment.h"
#include "flash/mtd.h"
#include "flash/working_files.h"
#include "rompack/rom_format.h"
// The flash window the layout's addresses must lie in.
inline constexpr uint32_t kFlashWindowStart = 0x90000000;
inline constexpr uint32_t kFlashWindowEnd = 0x90800000;

// Process-wide run flags, 0 at start, only ever set to 1.
extern int kernel_support;        // set by the run's preamble: the kernel can move partitions
extern int env_mtd_write;         // partition 3 moved: write /tmp/mtdblock3 back
extern int config_mtd_write;      // partition 4 moved: unmount, write /tmp/mtdblock4 back
extern int upgrader_kernel_only;  // the layout differs and cannot be applied: kernel only
// Both blocks are saved; later saves do nothing.
extern int cat_env_config_block_flag;

// Applies /tmp/mtd.conf to the table (entries of moved partitions rewritten).
// Before anything moves, the plan is judged: -1 (one line naming the
// partition and why, nothing moved or saved) when two of the ten regions
// overlap, when partition 3 or 4 would move into a region too small for its
// saved block, or when another partition would move without a flash payload
// of the pack (headers, partition_num) that fits its new region. Then both
// blocks are saved and verified when 3 or 4 moves, then the partitions move;
// a moved partition with a payload gets burn_flags 1 whatever its version.
// A move the kernel refuses moves the ones already moved back: -1. 0 when
// done (also when the kernel cannot move: upgrader_kernel_only set).
int mtd_config_deal(env_info* table, const Partition_Header* headers, int partition_num,
                    int* burn_flags);
// Moves partition index to the entry's region (saving the blocks first for 3
// and 4). The move's result: 0 or -1.
int mtd_diffrent_deal(int index, const env_info* entry);
// Saves partitions 3 and 4 to /tmp/mtdblock3 and /tmp/mtdblock4, each a new
// file made here whose descriptor is kept for the write-back, its bytes
// compared with the partition. 0 when both hold their full block (now or
// earlier in the run), -1 otherwise.
int cat_env_config_block();
// Writes the saved block of partition 3 or 4 back into that partition from
// the file the save made (whatever lies at its path by now). 0 or -1.
int mtd_write_back_block(int index);
// Closes the saved copies (a test's new run).
void saved_blocks_release();
// Unmounts /etc/ and /config/: 0, or -1 after five failed attempts.
int umount_config_mtd();

int mtd_config_deal_on(const Mtd_Device* device, env_info* table, const Partition_Header* headers,
                       int partition_num, int* burn_flags);
int mtd_diffrent_deal_on(const Mtd_Device* device, int index, const env_info* entry);
int cat_env_config_block_on(const Mtd_Device* device);
int mtd_write_back_block_on(const Mtd_Device* device, int index);
int umount_config_mtd_on(const Mtd_Device* device);
