// Lower-case hex text of bytes (digests, message payloads).
#pragma once

#include <cstddef>
#include <string>

namespace hostutil {

// Two digits per byte, lower case, no separators; empty for size 0.
std::string hex_encode(const void* data, size_t size);

}  // namespace hostutil
