/*
 * Reads the hardware version by capturing the kernel text into a file, loading its start into a
 * small buffer and splitting it at dots into exactly eight byte values. Numbers are stored as they
 * are found, so hw may be partly or wholly overwritten even when the result is -1, and callers
 * should use it only after 0.
 */
#include <cstdio>
#include <cstring>

#include "environment/environment.h"
#include "logging/rl_log.h"

namespace {

// The leading decimal number of a piece (blanks and a sign allowed, no
// digits give 0), in wrapping arithmetic: only its low 8 bits are kept, and
// those are exact whatever the number's size.
unsigned char piece_value(const char* piece, size_t len) {
    // A piece is not terminated at its end, so each loop is bounded by len.
    size_t i = 0;
    while (i < len && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < len && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    uint32_t value = 0;
    for (; i < len && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = value * 10u + static_cast<uint32_t>(piece[i] - '0');
    }
    // 300 is kept as 44 and "-1" as 255.
    return static_cast<unsigned char>(negative ? 0u - value : value);
}

}  // namespace

int hwver_parse_text(const char* text, unsigned char* hw) {
    int pieces = 0;
    const char* p = text;
    for (;;) {
        // Runs of dots count as one separator, so "1..2" yields two pieces and leading or trailing
        // dots yield none.
        while (*p == '.') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* end = p;
        while (*end != '\0' && *end != '.') {
            ++end;
        }
        // Tested before the store, so hw[8] is never written. Any text after an eighth dot counts
        // as a ninth piece, even a lone line feed.
        if (pieces == 8) {
            rl_log_err("read hwver fail1\n");
            return -1;
        }
        hw[pieces++] = piece_value(p, static_cast<size_t>(end - p));
        p = end;
    }
    if (pieces < 8) {
        rl_log_err("hwver read fail2\n");
        return -1;
    }
    rl_log_info("hw_version: %d.%d.%d.%d.%d.%d.%d.%d\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5],
                hw[6], hw[7]);
    return 0;
}

int hwver_parse_file(const char* path, unsigned char* hw) {
    FILE* file = env_open_captured(path);
    if (file == nullptr) {
        return -1;
    }
    char text[100] = {};
    // One byte is held back for the terminator; text beyond 99 characters is ignored.
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    text[got] = '\0';
    rl_log_debug("hardware_version:%s\n", text);
    const int result = hwver_parse_text(text, hw);
    std::fclose(file);
    return result;
}

int get_hardware_version(unsigned char* hw) {
    if (hw == nullptr) {
        return -1;
    }
    if (env_capture(kHardwareVersionInterface, kHardwareVersionFile) < 0) {
        return -1;
    }
    return hwver_parse_file(kHardwareVersionFile, hw);
}
