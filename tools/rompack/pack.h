// Building a ROM pack from a manifest, and reading one back the way the
// device does: the same records, loads, checksums and descrambler
// (rompack/rom_format.h, rompack/aes.h) and the same walk over the pack's own
// rules (rompack/pack_rules.h), every range checked against the pack's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rompack/rom_format.h"
#include "tools/rompack/manifest.h"

namespace rompack_tool {

// The shared-memory mode carries at most this many pack bytes.
inline constexpr uint64_t kSharedMemoryPackLimit = 8u * 1024 * 1024;

struct Payload {
    std::vector<unsigned char> bytes;
};

// Reads every partition's file. One line naming the section and key on failure.
std::optional<std::vector<Payload>> load_payloads(const Manifest& manifest, std::string& error);

// Lays out and seals the pack: header, partition table, payloads each on a
// 4-byte boundary, zero padding to a whole word at the end; all four
// checksums; the header block scrambled. Warnings (a pack too big for the
// shared-memory mode) are appended to `warnings`.
std::optional<std::vector<unsigned char>> build_pack(const Manifest& manifest,
                                                     const std::vector<Payload>& payloads,
                                                     std::vector<std::string>& warnings,
                                                     std::string& error);

// Verdict of one rule: not judged (its range or an earlier rule kept it from
// being read), sound, or broken.
enum class Check { unread, ok, bad };

struct PartitionView {
    uint64_t at = 0;  // header position in the pack
    bool header_in_range = false;
    Partition_Header record{};
    Check magic = Check::unread;
    Check header_checksum = Check::unread;
    Check payload_range = Check::unread;
    Check payload_checksum = Check::unread;
    uint32_t payload_checksum_computed = 0;
};

struct PackView {
    uint64_t length = 0;
    bool header_read = false;  // record holds the descrambled header
    Rom_Header header{};
    Check magic = Check::unread;
    Check tail_magic = Check::unread;
    Check partition_num = Check::unread;
    Check header_checksum = Check::unread;
    uint32_t header_checksum_computed = 0;  // exclusive-or over the range; 0 when sound
    Check rom_checksum = Check::unread;
    uint32_t rom_checksum_computed = 0;
    std::vector<PartitionView> partitions;
    // First rule broken in the device's order, and what it found: the code the
    // device would log (0 when every pack-only rule holds).
    int code = 0;
    std::string detail;
};

// Judges the pack's own rules with the device's own walk (rompack/pack_rules.h),
// going on past a broken rule so that each gets its verdict; never reads
// outside [data, data + length).
PackView examine_pack(const unsigned char* data, uint64_t length);

// Range-checked view of payload `index` (0-based) of a pack; nullopt with a
// one-line reason when the pack cannot lead to it.
struct PayloadRange {
    uint64_t offset = 0;
    uint32_t size = 0;
    bool checksum_ok = false;
};
std::optional<PayloadRange> locate_payload(const PackView& view, uint32_t index,
                                           std::string& error);

std::string version_text(uint32_t version);

}  // namespace rompack_tool
