// SHA-256 digests, as lower-case hex, of the partitions and the files the
// report lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

std::string sha256_hex(const void* data, size_t size);

// Digest of data followed by 0xFF up to region bytes, as an erased partition
// holds it after data was written at its start (just data when it fills the
// region or more).
std::string sha256_hex_erased_to(const void* data, size_t size, uint64_t region);

// Digests of that many erased bytes (0xFF), one per size asked, in the order
// asked. The sizes share one pass over the largest, and each size is worked
// out once per process: an erased partition of a given size always has the
// same digest.
std::vector<std::string> sha256_hex_erased(const std::vector<uint64_t>& sizes);

// A digest taken piece by piece: bytes, and runs of erased bytes that are
// never stored anywhere.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const void* data, size_t size);
    void add_erased(uint64_t size);
    std::string hex();  // ends the digest

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Digest of the file at path, read to its end without following a link or
// waiting on a pipe; false (hex untouched) when it cannot be read.
bool sha256_file(const std::string& path, std::string& hex);

}  // namespace devsim
