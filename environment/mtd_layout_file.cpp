#include "environment/mtd_layout_file.h"

#include <cstdio>

#include "environment/inifile.h"
#include "logging/rl_log.h"

int kernel_support = 0;

namespace {

constexpr int kLayoutValueSize = 100;
constexpr uint32_t kLayoutBlockSize = 65536;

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
           *start % kLayoutBlockSize == 0 && *end % kLayoutBlockSize == 0;
}

}  // namespace

int read_mtd_layout(const char* path, env_info* target) {
    for (int n = 0; n < kMtdLayoutPartitions; ++n) {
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
