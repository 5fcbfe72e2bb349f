/*
 * Works out how far a read, write, erase or move may go on the flash and what a power cut leaves
 * behind. The functions keep no state between calls: hold_low and torn_erase change the caller's
 * bytes in place, the others return a result. Erase-block sizes passed in must not be zero,
 * because the alignment checks divide by them.
 */
#include "tools/devsim/nor/nor_rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace nor {

void hold_low(uint8_t* dst, size_t n, uint8_t mask) {
    for (size_t i = 0; i < n; ++i)
        dst[i] &= mask;
}

ssize_t write_span(uint64_t offset, size_t size, uint64_t psize) {
    if (offset >= psize)
        return -ENOSPC;
    return static_cast<ssize_t>(std::min<uint64_t>(size, psize - offset));
}

size_t read_span(uint64_t offset, size_t size, uint64_t psize) {
    return offset >= psize ? 0 : static_cast<size_t>(std::min<uint64_t>(size, psize - offset));
}

Erase check_erase(uint64_t start, uint64_t length, uint64_t psize, uint64_t erase_block) {
    // Once start is known to be below psize, comparing length with psize - start cannot wrap as
    // start + length could. The empty case comes before alignment, so start 100 with length 0 is
    // empty, not invalid.
    if (start >= psize || length > psize - start)
        return Erase::invalid;
    if (length == 0)
        return Erase::empty;
    if (start % erase_block != 0 || length % erase_block != 0)
        return Erase::invalid;
    return Erase::whole_blocks;
}

bool valid_move(uint64_t offset, uint64_t size, uint64_t erase_block, uint64_t chip_size) {
    return size != 0 && offset % erase_block == 0 && size % erase_block == 0 &&
           offset + size <= chip_size;
}

uint64_t before_bad_block(long long block, uint64_t erase_block, uint64_t offset, uint64_t n) {
    if (block < 0)
        return n;
    const uint64_t bad = static_cast<uint64_t>(block) * erase_block;
    // With 64 KiB blocks, faulty block 2 begins at 131072: a request at 100000 for 50000 bytes
    // gets 31072, one beginning at 140000 gets 0.
    if (bad + erase_block <= offset || bad >= offset + n)
        return n;
    return bad > offset ? bad - offset : 0;
}

size_t CutAfter::allowed(size_t want) const {
    if (limit < 0)
        return want;
    const long long left = limit - used;
    return left <= 0 ? 0 : std::min<size_t>(want, static_cast<size_t>(left));
}

namespace {

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

void torn_erase(uint8_t* block, size_t n, uint64_t flash_offset, uint64_t seed, double fraction) {
    if (!(fraction > 0))
        return;
    if (fraction < kPreprogramShare) {
        const auto zeroed =
            static_cast<size_t>(std::floor(static_cast<double>(n) * fraction / kPreprogramShare));
        std::memset(block, 0x00, std::min(zeroed, n));
        return;
    }
    // Each bit's threshold is one byte of the hash of (seed, its byte's
    // place): the bit is up once the erase's level passes it. The level
    // stays below 256 before the end, so bits of threshold 255 stay down.
    const double share = (fraction - kPreprogramShare) / (1 - kPreprogramShare);
    // At fraction 0.625 the share is 0.5 and the level 128, so about half the bits come up; at
    // exactly 0.25 the level is 0 and the whole block reads 0x00.
    const auto level = static_cast<unsigned>(std::min(255.0, std::floor(share * 256)));
    const uint64_t key = splitmix64(seed);
    for (size_t i = 0; i < n; ++i) {
        // A bit's threshold depends on the seed and the chip offset, not on fraction, so a bit
        // that is up at one cut stays up at each later one.
        const uint64_t h = splitmix64(key ^ (flash_offset + i));
        uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (((h >> (8 * bit)) & 0xFF) < level)
                b |= static_cast<uint8_t>(1u << bit);
        }
        block[i] = b;
    }
}

size_t torn_write_prefix(uint64_t flash_offset, size_t n, uint32_t unit, double fraction) {
    if (!(fraction > 0) || n == 0)
        return 0;
    const uint64_t reached =
        flash_offset + static_cast<uint64_t>(std::floor(static_cast<double>(n) * fraction));
    // Offset 10, 20 bytes, unit 8: fraction 0.5 reaches 20, rounded down to 16, so 6 bytes land;
    // fraction 0.25 reaches 15, rounded down to 8, before the request, so none do.
    const uint64_t boundary = unit > 1 ? reached - reached % unit : reached;
    return boundary > flash_offset
               ? static_cast<size_t>(std::min<uint64_t>(boundary - flash_offset, n))
               : 0;
}

std::optional<std::string> torn_env_line(const std::string& line, double fraction) {
    const size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos || !(fraction > 0))
        return std::nullopt;
    auto landed = static_cast<size_t>(std::floor(static_cast<double>(line.size()) * fraction));
    landed = std::min(landed, line.size() - 1);
    const size_t value = line.find_first_not_of(" \t", blank);
    // For "abc 1234" the value starts at 4: fraction 0.5 lands 4 bytes and gives none, 0.75 lands
    // 6 and gives "abc 12".
    if (value == std::string::npos || landed <= value)
        return std::nullopt;
    return line.substr(0, landed);
}

}  // namespace nor
