// Hex text: of bytes (digests, message payloads), of a 32-bit number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostutil {

// Two digits per byte, lower case, no separators; empty for size 0.
std::string hex_encode(const void* data, size_t size);
// The bytes of what hex_encode writes (lower case only); false for any
// other text.
bool hex_decode(const std::string& text, std::vector<uint8_t>& out);

// "0x" and upper-case digits, no leading zeros: 0xA130, 0x90020000.
std::string hex32(uint32_t value);

}  // namespace hostutil
