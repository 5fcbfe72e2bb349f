#include "flash/mtd_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "control/process_control.h"
#include "environment/inifile.h"
#include "logging/rl_log.h"

int kernel_support = 0;
int env_mtd_write = 0;
int config_mtd_write = 0;
int upgrader_kernel_only = 0;
int cat_env_config_block_flag = 0;

namespace {

constexpr int kLayoutValueSize = 100;
constexpr int kPartitions = 10;
constexpr int kSaveAttempts = 5;
constexpr int kUmountAttempts = 5;
constexpr const char* kUmountCommand = "/tmp/bin/umount /etc/; /tmp/bin/umount /config/";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return static_cast<unsigned>(c - 'A' + 10);
}

// One "%x" field: blanks, an optional plus sign, an optional 0x, at least one
// hexadecimal digit. A minus sign or a number beyond 32 bits is refused
// rather than wrapped (either could land a garbage value inside the window).
const char* scan_hex(const char* p, uint32_t* out) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
    }
    if (*p == '+') {
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_hex_digit(p[2])) {
        p += 2;
    }
    if (!is_hex_digit(*p)) {
        return nullptr;
    }
    uint64_t value = 0;
    for (; is_hex_digit(*p); ++p) {
        value = value * 16 + hex_value(*p);
        if (value > 0xFFFFFFFFu) {
            return nullptr;
        }
    }
    *out = static_cast<uint32_t>(value);
    return p;
}

// A layout value "START,END": both numbers there (text after the second is
// ignored), inside the flash window, start below end, on block boundaries.
bool parse_layout_value(const char* text, uint32_t* start, uint32_t* end) {
    const char* p = scan_hex(text, start);
    if (p == nullptr || *p != ',' || scan_hex(p + 1, end) == nullptr) {
        return false;
    }
    return *start >= kFlashWindowStart && *start < *end && *end <= kFlashWindowEnd &&
           *start % kFlashBlockSize == 0 && *end % kFlashBlockSize == 0;
}

// Reads the ten target regions. 0, or -1 at the first key that is missing or
// not valid (logged).
int read_layout(const char* path, env_info* target) {
    for (int n = 0; n < kPartitions; ++n) {
        char key[8];
        std::snprintf(key, sizeof key, "mtd%d", n);
        char value[kLayoutValueSize] = {};
        const int found = read_profile_string("mtd", key, value, kLayoutValueSize, nullptr, path);
        rl_log_debug("str_buf:%s\n", value);
        uint32_t start = 0;
        uint32_t end = 0;
        if (found != 1 || !parse_layout_value(value, &start, &end)) {
            rl_log_err("%s: %s missing or not a valid region\n", path, key);
            return -1;
        }
        std::snprintf(target[n].name, sizeof target[n].name, "%s", key);
        target[n].set_region(start, end);
    }
    return 0;
}

// Copies partition n through its block device into path, up to five
// attempts. Only a copy of the block's full size counts: the write-back needs
// exactly that, and a shorter one would lose the rest of the block.
int save_block(const Mtd_Device* device, int n, const char* path, int size) {
    for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
        ::unlink(path);  // nothing left from before counts as this copy
        char command[128];
        std::snprintf(command, sizeof command, "/tmp/bin/cat /dev/mtdblock/%d > %s", n, path);
        rl_log_info("shellcmd:%s\n", command);
        device->shell(command);
        struct stat st {};
        if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) {
            return 0;
        }
        if (attempt < kSaveAttempts) {
            device->pause(1);
        }
    }
    return -1;
}

}  // namespace

int cat_env_config_block_on(const Mtd_Device* device) {
    rl_log_debug("cat_env_config_block\n");
    if (cat_env_config_block_flag == 1) {
        return 0;
    }
    if (save_block(device, 3, device->block3_path, kSavedEnvBlockSize) != 0 ||
        save_block(device, 4, device->block4_path, kSavedConfigBlockSize) != 0) {
        return -1;
    }
    cat_env_config_block_flag = 1;
    return 0;
}

int mtd_diffrent_deal_on(const Mtd_Device* device, int index, const env_info* entry) {
    if (entry == nullptr) {
        return -1;
    }
    rl_log_debug("mtd_diffrent_deal %s\n", entry->name);
    const bool env_block = std::strcmp(entry->name, "mtd3") == 0;
    const bool config_block = std::strcmp(entry->name, "mtd4") == 0;
    if (env_block || config_block) {
        // Moving either block's partition without both copies in hand would
        // lose that block for good: stay where we are.
        if (cat_env_config_block_on(device) != 0) {
            rl_log_err("%s not moved: boot environment and configuration blocks not saved\n",
                       entry->name);
            return -1;
        }
        if (env_block) {
            env_mtd_write = 1;
        } else {
            config_mtd_write = 1;
        }
    }
    const env_region region = entry->region();
    return mtd_addr_repair_on(device, index, static_cast<int>(region.start_addr + kFlashToOffset),
                              static_cast<int>(region.end_addr - region.start_addr));
}

int mtd_config_deal_on(const Mtd_Device* device, env_info* table) {
    env_info target[kPartitions] = {};
    if (read_layout(device->layout_path, target) != 0) {
        return -1;
    }
    for (int n = 0; n < kPartitions; ++n) {
        unsigned at = 0;
        if (get_mtd_info(table, target[n].name, &at) != 0) {
            return -1;
        }
        const env_region now = table[at].region();
        rl_log_info("%s start_addr:%x end_addr:%x\n", target[n].name, now.start_addr, now.end_addr);
        const env_region want = target[n].region();
        if (want.start_addr == now.start_addr && want.end_addr == now.end_addr) {
            continue;
        }
        if (kernel_support == 0) {
            rl_log_info("kernel_support is UNAVAILABLE\n");
            upgrader_kernel_only = 1;
            return 0;
        }
        if (mtd_diffrent_deal_on(device, n, &target[n]) < 0) {
            return -1;
        }
        table[at].set_region(want.start_addr, want.end_addr);
    }
    return 0;
}

int umount_config_mtd_on(const Mtd_Device* device) {
    for (int attempt = 0; attempt < kUmountAttempts; ++attempt) {
        const int status = device->shell(kUmountCommand);
        rl_log_info("shellcmd:%s\n", kUmountCommand);
        if (system_return_check(status) == 0) {
            return 0;
        }
        device->pause(1);
    }
    return -1;
}

int mtd_config_deal(env_info* table) {
    return mtd_config_deal_on(mtd_real_device(), table);
}

int mtd_diffrent_deal(int index, const env_info* entry) {
    return mtd_diffrent_deal_on(mtd_real_device(), index, entry);
}

int cat_env_config_block() {
    return cat_env_config_block_on(mtd_real_device());
}

int umount_config_mtd() {
    return umount_config_mtd_on(mtd_real_device());
}
