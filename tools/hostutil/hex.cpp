/*
 * Converts between bytes and lower-case hex text, high digit first, and prints a 32-bit number as
 * upper-case hex with a 0x prefix.
 */
#include "tools/hostutil/hex.h"

#include <cstdio>

namespace hostutil {

std::string hex_encode(const void* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // The byte 0xA3 becomes 'a' (0xA3 >> 4 is 10), then '3' (0xA3 & 15).
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

namespace {

int lower_hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

bool hex_decode(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0)
        return false;
    out.resize(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // "a3" gives hi 10 and lo 3, joined as 10 << 4 | 3 = 0xA3.
        const int hi = lower_hex_digit(text[2 * i]), lo = lower_hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string hex32(uint32_t value) {
    // The longest text is "0x", eight digits and the terminator, 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace hostutil
