// A fabricated device for the ROM pack check: its hardware version, boot
// environment and installed versions come from the first kDeviceBytes of the
// fuzz input, so that the fuzzer explores the device rules as well as the
// pack. Boot-environment writes are counted, the /dev/mtdN probe answers from
// the same bytes, and the payload files go to the target's scratch folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "environment/environment.h"
#include "fuzz/fuzz_support.h"
#include "rompack/rom_format.h"
#include "rompack/rompack_check.h"

namespace fuzz {

inline constexpr size_t kDeviceBytes = 16;

// Layout of the device bytes:
//   0..7   the hardware version hw[0..7]
//   8      SW_OEM, 9 SW_protect (0..3), 10 MID_VERSION (0..1)
//   11     flags: 1 RomVersion installed, 2 Mtd1Version installed, 4 the
//          partition below has a tiny region, 8 its /dev/mtdN does not open,
//          16 its mtd entry is missing, 64 the hardware version cannot be
//          read, 128 the environment cannot be read
//   12     the partition the flags 4, 8, 16 are about (modulo 10)
//   13     that tiny region's length in 16-byte units
//   14, 15 installed versions: RomVersion 52.0.<14>.<15>, Mtd1Version 52.0.<15>.<14>
struct DeviceBytes {
    unsigned char b[kDeviceBytes] = {52, 0, 1, 3, 18, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 210};
};

inline constexpr uint32_t kRegionBase = 0x90000000u;
inline constexpr uint32_t kRegionSize = 0x00400000u;  // 4 MiB per partition

struct FabricatedDevice {
    DeviceBytes bytes;
    int env_writes = 0;
    std::string tool;
    std::string mtd_conf;
    std::string config_modify;

    unsigned odd_partition() const { return bytes.b[12] % 10u; }
    bool flag(unsigned char f) const { return (bytes.b[11] & f) != 0; }
    env_region region(unsigned n) const {
        const uint32_t start = kRegionBase + n * kRegionSize;
        const uint32_t size =
            n == odd_partition() && flag(4) ? uint32_t{bytes.b[13]} * 16u : kRegionSize;
        return {start, start + size};
    }
};

inline FabricatedDevice*& current_device() {
    static FabricatedDevice* device = nullptr;
    return device;
}

inline int device_hw(unsigned char* hw) {
    const FabricatedDevice& d = *current_device();
    if (d.flag(64)) {
        return -1;
    }
    std::memcpy(hw, d.bytes.b, 8);
    return 0;
}

inline void put_text(env_info* e, const char* name, const std::string& value) {
    std::snprintf(e->name, sizeof e->name, "%s", name);
    std::snprintf(e->value, sizeof e->value, "%s", value.c_str());
}

inline int device_env(env_info* table) {
    const FabricatedDevice& d = *current_device();
    if (d.flag(128)) {
        return UPD_MSG_READ_ENV_FAILED;
    }
    int n = 0;
    put_text(&table[n++], "MID_VERSION", std::to_string(d.bytes.b[10] & 1));
    put_text(&table[n++], "SW_OEM", std::to_string(d.bytes.b[8]));
    put_text(&table[n++], "SW_protect", std::to_string(d.bytes.b[9] & 3));
    for (unsigned k = 0; k < kFlashPartitionCount; ++k) {
        if (k == d.odd_partition() && d.flag(16)) {
            continue;
        }
        env_info& e = table[n++];
        std::snprintf(e.name, sizeof e.name, "mtd%u", k);
        const env_region r = d.region(k);
        e.set_region(r.start_addr, r.end_addr);
    }
    char version[kVersionTextSize];
    if (d.flag(1)) {
        rom_version_text(52u << 24 | uint32_t{d.bytes.b[14]} << 8 | d.bytes.b[15], version,
                         sizeof version);
        put_text(&table[n++], "RomVersion", version);
    }
    if (d.flag(2)) {
        rom_version_text(52u << 24 | uint32_t{d.bytes.b[15]} << 8 | d.bytes.b[14], version,
                         sizeof version);
        put_text(&table[n++], "Mtd1Version", version);
    }
    return 0;
}

inline int device_set_env(const char*, const char*) {
    ++current_device()->env_writes;
    return 0;
}

inline int device_probe(unsigned n) {
    const FabricatedDevice& d = *current_device();
    return n == d.odd_partition() && d.flag(8) ? -1 : 0;
}

inline void device_touch(const char*) {}

inline Rompack_Device device_ops(FabricatedDevice& d) {
    const std::string& dir = scratch_dir();
    d.tool = dir + "/upgrader_tool";
    d.mtd_conf = dir + "/mtd.conf";
    d.config_modify = dir + "/config_modify";
    return {device_hw,      device_env,         device_set_env,          device_probe,
            d.tool.c_str(), d.mtd_conf.c_str(), d.config_modify.c_str(), device_touch};
}

}  // namespace fuzz
