// SHA-256 digests, as lower-case hex, of the partitions and the files the
// report lists.
#pragma once

#include <cstddef>
#include <string>

namespace devsim {

std::string sha256_hex(const void* data, size_t size);

// Digest of the file at path, read to its end without following a link or
// waiting on a pipe; false (hex untouched) when it cannot be read.
bool sha256_file(const std::string& path, std::string& hex);

}  // namespace devsim
