/*
 * Builds hexadecimal text: byte runs go digit by digit through a lookup table, a single 32-bit
 * number goes through snprintf.
 */
#include "tools/hostutil/hex.h"

#include <cstdio>

namespace hostutil {

std::string hex_encode(const void* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first: 0x3A gives "3a".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace hostutil
