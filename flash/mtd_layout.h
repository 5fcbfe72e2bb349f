// MTD layout reconfiguration: moves partitions to the layout a pack brought in
// /tmp/mtd.conf, saving the boot environment block (partition 3) and the
// configuration block (partition 4) first so that they can be written back
// into the moved partitions.
#pragma once

#include "environment/environment.h"
#include "flash/mtd.h"

inline constexpr const char* kMtdLayoutFile = "/tmp/mtd.conf";
inline constexpr const char* kSavedEnvBlock = "/tmp/mtdblock3";     // partition 3
inline constexpr const char* kSavedConfigBlock = "/tmp/mtdblock4";  // partition 4
inline constexpr int kSavedEnvBlockSize = 65536;
inline constexpr int kSavedConfigBlockSize = 524288;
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
// 0 (also when the kernel cannot move: upgrader_kernel_only set), -1 on failure.
int mtd_config_deal(env_info* table);
// Moves partition index to the entry's region (saving the blocks first for 3
// and 4). The move's result: 0 or -1.
int mtd_diffrent_deal(int index, const env_info* entry);
// Saves partitions 3 and 4 to /tmp/mtdblock3 and /tmp/mtdblock4. 0 when both
// hold their full block (now or earlier in the run), -1 otherwise.
int cat_env_config_block();
// Unmounts /etc/ and /config/: 0, or -1 after five failed attempts.
int umount_config_mtd();

int mtd_config_deal_on(const Mtd_Device* device, env_info* table);
int mtd_diffrent_deal_on(const Mtd_Device* device, int index, const env_info* entry);
int cat_env_config_block_on(const Mtd_Device* device);
int umount_config_mtd_on(const Mtd_Device* device);
