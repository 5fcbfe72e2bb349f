// The device's NOR flash behind the MTD char device, kept in one place for
// every model of it (the simulator's and the flash tests' in-memory one): the
// chip and its kernel's partition map as they leave the factory, and the
// rules: programming only clears bits, erase sets whole aligned erase blocks
// to 0xFF, a request is held to its partition's end, a faulty block stops a
// request where it begins, and the power goes after a set count of bytes,
// blocks or operations. Offsets are inside one partition; results are counts
// or -errno, as the kernel's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace nor {

struct Region {  // flash offsets, end exclusive
    uint32_t start, end;
    bool operator==(const Region&) const = default;
};

// 8 MiB in 64 KiB erase blocks, and the kernel's ten partitions over it.
inline constexpr uint32_t kChipSize = 8u << 20, kEraseBlock = 65536;
inline constexpr std::array<Region, 10> kPartitions = {{
    {0x000000, 0x020000},  // 0 boot loader, 128 KiB
    {0x020000, 0x1A0000},  // 1 kernel, 1.5 MiB
    {0x1A0000, 0x5A0000},  // 2 root file system, 4 MiB
    {0x5A0000, 0x5B0000},  // 3 boot environment, one block
    {0x5B0000, 0x630000},  // 4 configuration, 512 KiB
    {0x630000, 0x6B0000},  // 5 basic applications, 512 KiB
    {0x6B0000, 0x7B0000},  // 6 applications, 1 MiB
    {0x7B0000, 0x7D0000},  // 7 factory data, 128 KiB
    {0x7D0000, 0x7F0000},  // 8 user data, 128 KiB
    {0x7F0000, 0x800000},  // 9 reserved, one block
}};

// Programs `n` bytes: each becomes old AND new (a bit only goes from 1 to 0).
// Returns how many bytes asked for a 0 bit to become 1 (left at 0, as the
// chip does). Inline, as it and erase are the whole of a burn's own work.
inline uint64_t program(uint8_t* dst, const uint8_t* src, size_t n) {
    uint64_t violations = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {  // eight bytes at a time; counted per byte only when one rises
        uint64_t o, d;
        std::memcpy(&o, dst + i, 8);
        std::memcpy(&d, src + i, 8);
        if ((d & ~o) != 0) {
            for (int k = 0; k < 8; ++k)
                violations += (src[i + k] & ~dst[i + k]) != 0;
        }
        o &= d;
        std::memcpy(dst + i, &o, 8);
    }
    for (; i < n; ++i) {
        violations += (src[i] & ~dst[i]) != 0;
        dst[i] &= src[i];
    }
    return violations;
}

// Erased cells read 1.
inline void erase(uint8_t* dst, size_t n) {
    std::memset(dst, 0xFF, n);
}

// Cells that do not hold a 1: the bits outside `mask` stay 0 whatever was
// programmed.
void hold_low(uint8_t* dst, size_t n, uint8_t mask);

// A write of `size` bytes at `offset` of a partition of `psize` bytes: how
// many land (a write across the end is cut short), or -ENOSPC when no room is
// left.
ssize_t write_span(uint64_t offset, size_t size, uint64_t psize);

// A read: how many bytes it returns (none from the end on).
size_t read_span(uint64_t offset, size_t size, uint64_t psize);

// An erase request: the MTD core's checks (inside the partition, then an
// empty request is done at once), then the NOR driver's (whole erase blocks).
enum class Erase { whole_blocks, empty, invalid };
Erase check_erase(uint64_t start, uint64_t length, uint64_t psize, uint64_t erase_block);

// A partition moved to [offset, offset + size) of a chip of `chip_size`
// bytes: on erase-block boundaries, inside the chip, at least one block.
bool valid_move(uint64_t offset, uint64_t size, uint64_t erase_block, uint64_t chip_size);

// The faulty erase block `block` (negative: none) against the request
// [offset, offset + n): the bytes of the request before it, or n when the
// request does not reach it.
uint64_t before_bad_block(long long block, uint64_t erase_block, uint64_t offset, uint64_t n);

// A power cut after `limit` units (bytes, erase blocks or operations;
// negative: never), `used` of them spent so far.
struct CutAfter {
    long long limit;
    long long used;

    // How many of `want` units may still land before the power goes.
    size_t allowed(size_t want) const;
    // The cut falls once `more` units land.
    bool reached_by(long long more) const { return limit >= 0 && used + more >= limit; }
};

// ---------------------------------------------------------------- torn operations
// What a power cut leaves when it falls inside an operation, `fraction`
// (0 <= fraction < 1) of the way through it. Deterministic: the same seed,
// place and fraction give the same bytes, live and in a replay.

// An erase block cut while the chip erases it. A NOR chip's embedded erase
// first programs every cell of the block to 0 (so that all cells start the
// erase alike and none is over-erased), in address order, for about the
// first quarter of the erase time; then erase pulses raise the cells to 1
// over the rest, each cell when its own threshold is reached, in no order
// the address shows. So a cut in the first quarter leaves a prefix of the
// block at 0x00 and the rest as it was; a cut later leaves each bit at 1 or
// 0 by a threshold drawn from (seed, its flash offset), more bits at 1 the
// later the cut, and never all of them before the erase ends. Later cuts
// raise a superset of an earlier cut's bits, as a real erase does. `block`
// holds the block's bytes as they were; `flash_offset` is where it lies on
// the chip.
inline constexpr double kPreprogramShare = 0.25;
void torn_erase(uint8_t* block, size_t n, uint64_t flash_offset, uint64_t seed, double fraction);

// A write request of `n` bytes at `flash_offset` cut after `fraction` of its
// time (programming time goes with the bytes): the chip programs in aligned
// units of `unit` bytes (a word, or its write buffer), each whole or not at
// all, in address order, so the bytes that land are those of the units done
// by then: the request's bytes before the last unit boundary at or below
// flash_offset + fraction * n. How many of the request's bytes land.
size_t torn_write_prefix(uint64_t flash_offset, size_t n, uint32_t unit, double fraction);

// A line set through the boot-environment driver, cut after `fraction` of
// its bytes: the driver appends the new record ("name", a blank, the value)
// to the environment's flash block byte by byte and only then retires the
// old one, and the boot loader reads a record up to the first erased byte.
// So a cut inside the name or at the blank leaves a record without a value
// that names nothing whole: the variable keeps its old value. A cut inside
// the value leaves the value's prefix (at least one byte, never the whole),
// which the boot loader takes as the variable's value. A line that clears a
// variable (a name alone) retires its record at its end: cut before, the
// variable stays. The line that takes effect, "name prefix", or none.
std::optional<std::string> torn_env_line(const std::string& line, double fraction);

}  // namespace nor
