// The flash module's fixed working files on the device: the layout a pack
// brought, and the saved copies of the boot environment block (partition 3)
// and the configuration block (partition 4).
#pragma once

inline constexpr const char* kMtdLayoutFile = "/tmp/mtd.conf";
inline constexpr const char* kSavedEnvBlock = "/tmp/mtdblock3";     // partition 3
inline constexpr const char* kSavedConfigBlock = "/tmp/mtdblock4";  // partition 4
inline constexpr int kSavedEnvBlockSize = 65536;
inline constexpr int kSavedConfigBlockSize = 524288;
