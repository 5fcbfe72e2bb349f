// The flash layout a pack may bring (/tmp/mtd.conf): a profile file with
// the section "mtd" and the keys mtd0 to mtd9, each "START,END" in CPU
// addresses of the flash window. Read by the check (the regions the upgrade
// will burn) and by the layout reconfiguration (the moves).
#pragma once

#include <cstdint>

#include "environment/environment.h"

inline constexpr int kMtdLayoutPartitions = 10;
// The flash window the layout's addresses must lie in.
inline constexpr uint32_t kFlashWindowStart = 0x90000000;
inline constexpr uint32_t kFlashWindowEnd = 0x90800000;

// Set by the guarded runs' preamble: the running kernel can move MTD
// partitions, so a layout the pack brings will be applied.
extern int kernel_support;

// Reads the ten regions into target[0..9] (name "mtdN", the region). 0, or
// -1 at the first key that is missing or not valid (logged): both numbers
// there (text after the second is ignored), inside the flash window, start
// below end, on 64 KiB boundaries.
int read_mtd_layout(const char* path, env_info* target);
