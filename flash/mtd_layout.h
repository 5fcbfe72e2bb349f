// MTD layout reconfiguration: moves partitions to the layout a pack brought in
// /tmp/mtd.conf, saving the boot environment block (partition 3) and the
// configuration block (partition 4) first so that they can be written back
// into the moved partitions. The whole new layout is judged before the first
// move: a layout that would lose a partition's bytes is refused with nothing
// moved, saved or written.
#pragma once

#include "environment/environment.h"
#include "environment/mtd_layout_file.h"
#include "flash/mtd.h"
#include "flash/working_files.h"
#include "rompack/rom_format.h"

// Process-wide run flags, 0 at start, only ever set to 1 (kernel_support:
// environment/mtd_layout_file.h).
extern int env_mtd_write;         // partition 3 moved: write /tmp/mtdblock3 back
extern int config_mtd_write;      // partition 4 moved: unmount, write /tmp/mtdblock4 back
extern int upgrader_kernel_only;  // the layout differs and cannot be applied: kernel only
// Both blocks are saved; later saves do nothing.
extern int cat_env_config_block_flag;

// Judges /tmp/mtd.conf against the table and keeps it as the run's plan;
// nothing moves here (mtd_config_apply moves, right before the saved blocks
// are written back, once nothing else can stop the run). The plan is judged
// whole: -1 (one line naming the partition and why, nothing moved, saved or
// written) when two of the ten regions overlap, when a new region is not
// whole erase blocks of its partition in size and start, when partition 3 or
// 4 would move into a region too small for its saved block, when another
// partition would move without a flash payload of the pack (headers,
// partition_num), or when a partition that will be burnt, moved or not,
// cannot take its payload into the region it will be burnt into (too small,
// not whole erase blocks, larger than the partition). A moved partition with
// a payload other than 3 and 4 gets burn_flags 1 whatever its version. 0 when
// judged (also when nothing differs, or the kernel cannot move:
// upgrader_kernel_only set).
int mtd_config_deal(env_info* table, const Partition_Header* headers, int partition_num,
                    int* burn_flags);
// Whether the run's plan moves partition index (still to move, or moved).
bool mtd_layout_moves(int index);
// Whether partition index has been moved in this run.
bool mtd_layout_moved(int index);
// Applies the plan: both blocks saved and verified when 3 or 4 moves, then
// the partitions moved in order, their table entries rewritten. A save that
// fails moves nothing; a move the kernel refuses moves the ones already moved
// back. 0 (also without a plan), or -1 with the map as it was.
int mtd_config_apply(env_info* table);
// Moves every partition the plan moved back to its old region, in reverse
// order, with its table entry: a way out before anything was written into
// the new regions loses nothing, the blocks still lie at their old places.
void mtd_config_undo(env_info* table);
// Moves partition index to the entry's region (saving the blocks first for 3
// and 4). The move's result: 0 or -1.
int mtd_diffrent_deal(int index, const env_info* entry);
// Saves partitions 3 and 4 to /tmp/mtdblock3 and /tmp/mtdblock4, each a new
// file made here whose descriptor is kept for the write-back, its bytes
// compared with the partition. 0 when both hold their full block (now or
// earlier in the run), -1 otherwise.
int cat_env_config_block();
// Writes the saved block of partition 3 or 4 back into that partition from
// the file the save made (whatever lies at its path by now); a moved
// partition's whole new region is erased first. 0, -1, or
// kWriteBackNothingErased when it failed before the first erase.
int mtd_write_back_block(int index);
// Closes the saved copies (a test's new run).
void saved_blocks_release();
// Unmounts /etc/ and /config/: 0, or -1 after five failed attempts.
int umount_config_mtd();

int mtd_config_deal_on(const Mtd_Device* device, env_info* table, const Partition_Header* headers,
                       int partition_num, int* burn_flags);
int mtd_config_apply_on(const Mtd_Device* device, env_info* table);
void mtd_config_undo_on(const Mtd_Device* device, env_info* table);
int mtd_diffrent_deal_on(const Mtd_Device* device, int index, const env_info* entry);
int cat_env_config_block_on(const Mtd_Device* device);
int mtd_write_back_block_on(const Mtd_Device* device, int index);
int umount_config_mtd_on(const Mtd_Device* device);
