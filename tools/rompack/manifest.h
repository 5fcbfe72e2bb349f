// The pack manifest: a profile file that describes one ROM pack.
//
//   [rom]                      the ROM header
//   rom_type     = 0           numbers: decimal or 0x hexadecimal
//   process_type = 0           1 = forced upgrade of the whole ROM
//   device_id    = 52          hardware family
//   oem_id       = 7
//   rom_version  = 2.10.6.4    a.b.c.d, each 0 to 255
//   match_id     = 2,3         1 to 16 values 0 to 255; unused slots hold 0xFF
//   mid_version  = 0
//   sw_protect   = 0
//   scramble_key = 29          0 to 255
//   header_size  = 128         optional; 128, or a multiple of 4 from 56 to 124
//
//   [partition.1]              partitions in pack order: partition.1, .2, ...
//   kind         = flash       flash | tool | layout | config | other
//   id           = 1           flash: 0 to 9; others: 255 or more
//   version      = 2.10.6.4
//   process_type = 0           1 = forced upgrade of this partition
//   data_type    = 0
//   file         = kernel.bin  relative to the manifest's folder
//
// Partition sections are numbered from 1 without a gap, at most 16; the list
// ends at the first number whose section holds none of the partition keys.
// Every key is required except header_size.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rompack/rom_format.h"

namespace rompack_tool {

inline constexpr int kMatchIds = 16;
inline constexpr unsigned char kUnusedMatchId = 0xFF;  // never equals a 4-bit match value

enum class PartitionKind { flash, tool, layout, config, other };

struct RomFields {
    uint32_t rom_type = 0;
    uint32_t process_type = 0;
    uint32_t device_id = 0;
    uint32_t oem_id = 0;
    uint32_t rom_version = 0;
    std::array<unsigned char, kMatchIds> match_id{};
    uint32_t mid_version = 0;
    uint32_t sw_protect = 0;
    unsigned char scramble_key = 0;
    uint32_t header_size = 128;
};

struct PartitionEntry {
    std::string section;  // e.g. "partition.2", for messages
    PartitionKind kind = PartitionKind::flash;
    uint32_t partition_type = 0;  // derived from kind
    uint32_t id = 0;
    uint32_t version = 0;
    uint32_t process_type = 0;
    uint32_t data_type = 0;
    std::string file_text;       // the file value as the manifest has it
    std::filesystem::path file;  // resolved against the manifest's folder
};

struct Manifest {
    RomFields rom;
    std::vector<PartitionEntry> partitions;
};

// One value by section and key; nullopt when the key is absent.
using ProfileLookup =
    std::function<std::optional<std::string>(const std::string& section, const std::string& key)>;

// The lookup over a profile file on disk, read once (the device's own profile
// reader); every key is then found in memory. An unreadable file finds nothing.
ProfileLookup profile_file_lookup(const std::filesystem::path& file);
// The same over a text in memory (as the reader would see it in a file).
ProfileLookup profile_text_lookup(const std::string& text);

// Reads and validates a manifest. On failure returns nullopt and sets `error`
// to one line naming the section, the key and the value at fault. `base` is
// the folder that payload file names are relative to.
std::optional<Manifest> parse_manifest(const ProfileLookup& lookup,
                                       const std::filesystem::path& base, std::string& error);

// parse_manifest over a file; also reports an unreadable manifest.
std::optional<Manifest> read_manifest(const std::filesystem::path& file, std::string& error);

// Value parsers, shared with inspect's output. Both accept only the whole text.
std::optional<uint32_t> parse_number(const std::string& text);
std::optional<uint32_t> parse_version(const std::string& text);

const char* kind_name(PartitionKind kind);

}  // namespace rompack_tool
