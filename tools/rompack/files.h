// File helpers of the pack tool: reading a whole regular file (a pack, a
// payload), writing one so that a failed run leaves nothing half-written, and
// the hexadecimal form of numbers in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rompack_tool {

// The bytes of a regular file of at most limit bytes. On failure nullopt and
// `why` says it in a few words: "no such file", "not a regular file", "N
// bytes: above a pack's 4 GiB limit", "cannot read: ...".
std::optional<std::vector<unsigned char>> read_regular_file(const std::filesystem::path& path,
                                                            uint64_t limit, std::string& why);

// Writes through a temporary file beside path and renames it into place
// (mode 0644); a path that holds other than a regular file is refused. On
// failure false, `error` naming the path, and nothing left.
bool write_file_in_place(const std::filesystem::path& path, const unsigned char* data, size_t size,
                         std::string& error);

// "0x1f", or with digits "0x0000001f".
std::string hex(uint64_t n, int digits = 0);

}  // namespace rompack_tool
