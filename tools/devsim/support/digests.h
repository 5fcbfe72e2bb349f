// SHA-256 digests, as lower-case hex, of the partitions and the files the
// report lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

std::string sha256_hex(const void* data, size_t size);

// Digest of data followed by 0xFF up to region bytes, as an erased partition
// holds it after data was written at its start (just data when it fills the
// region or more).
std::string sha256_hex_erased_to(const void* data, size_t size, uint64_t region);

// Digest of the file at path, read to its end without following a link or
// waiting on a pipe; false (hex untouched) when it cannot be read.
bool sha256_file(const std::string& path, std::string& hex);

}  // namespace devsim
