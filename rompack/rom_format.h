// ROM pack format: the records, limits and small operations shared by the
// upgrader on the device and the host pack tool (tools/rompack). There is one
// implementation of the format for both sides: the tool builds packs with
// exactly these records, loads, checksums and the scrambling of aes.h, and the
// device reads them back with the same code. Keep these names and layouts
// stable: packs already in the field depend on them.
//
// A pack, H being the header's rom_header_size (128 in the current format):
//   [0, 12 + H)                ROM header, stored form (first 140 bytes = Rom_Header)
//   [12 + H, ...)              partition_num partition headers, back to back,
//                              each 12 + partition_header_size bytes (44 now)
//   [partition_offset, +size)  each payload, anywhere in the pack
// The ROM checksum range starts at 12 + H and is rom_size bytes long.
//
// Every field is a little-endian 32-bit word unless marked as bytes. Words are
// read and written only through load_le32 / store_le32 (memcpy): a pack field
// need not be a multiple of 4, and the target's CPU faults on unaligned word
// loads through a cast pointer.
//
// For pack builders: fill a Rom_Header with the plain values (both magics,
// rom_header_size, partition_num, rom_size, rom_checksum, scramble_key, the
// identity fields) and let rom_header_store produce the stored bytes with the
// scrambled block, the shadow words and the header checksum; fill each
// Partition_Header (partition_checksum = word_checksum over the payload) and
// let partition_header_store seal it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the records are the pack's bytes as they stand: little-endian hosts only");

// Magic words; the file bytes read "MORR" and "TAPR".
inline constexpr uint32_t kRomMagic = 0x52524F4D;
inline constexpr uint32_t kPartitionMagic = 0x52504154;

// Limits of the format and of the fixed records the program keeps.
inline constexpr int kMaxPartitions = 16;                   // partition headers per pack
inline constexpr uint32_t kRomHeaderRecordSize = 140;       // bytes of Rom_Header
inline constexpr uint32_t kPartitionHeaderRecordSize = 44;  // bytes of Partition_Header
inline constexpr uint32_t kCurrentRomHeaderSize = 128;      // rom_header_size of the current format
inline constexpr uint32_t kCurrentPartitionHeaderSize =
    32;  // partition_header_size, current format
// From this rom_header_size on, the header carries a scrambled block and a tail magic.
inline constexpr uint32_t kScrambledRomHeaderSize = 128;
// Largest rom_header_size the device accepts: from 149 on the key byte (0x7C)
// would fall inside the scrambled block, or the block would reach past the record.
inline constexpr uint32_t kMaxRomHeaderSize = 148;
inline constexpr uint32_t kScrambledBlockOffset = 0x0C;  // block is [0x0C, 0x0C + H - 36)
inline constexpr uint32_t kScrambledBlockSlack = 36;
inline constexpr uint32_t kFlashPartitionCount = 10;    // /dev/mtd0 .. /dev/mtd9
inline constexpr uint32_t kFirstFilePartitionId = 255;  // partition_id from here on: file payload
inline constexpr uint32_t kForcedProcessType = 1;       // process_type: burn whatever the version

// partition_type of a file payload (partition_id 255 or more); a flash
// partition's partition_type must be 0.
inline constexpr uint32_t kPartitionTypeFlash = 0;
inline constexpr uint32_t kPartitionTypeUpgradeTool = 1;
inline constexpr uint32_t kPartitionTypeMtdLayout = 2;
inline constexpr uint32_t kPartitionTypeConfigModify = 3;

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) of size bytes from
// data, continuing crc (0 to start): the digest the check keeps of each
// payload and the burn compares its read-back with. Unlike the word checksum
// it sees every byte and its position (two words swapped, a byte past the
// last whole word), and it needs 32-bit arithmetic only.
uint32_t crc32c(uint32_t crc, const void* data, size_t size);

// "%d.%d.%d.%d" of a packed version, NUL included: at most "255.255.255.255".
inline constexpr size_t kVersionTextSize = 16;

// The ROM header as the check leaves it after descrambling (140 bytes).
struct Rom_Header {
    uint32_t magic_num;             // 0x00 clear
    uint32_t rom_header_size;       // 0x04 clear: H
    uint32_t rom_header_checksum;   // 0x08 clear
    uint32_t rom_type;              // 0x0C scrambled
    uint32_t process_type;          // 0x10 scrambled
    uint32_t partition_num;         // 0x14 clear (shadow at 0x6C)
    uint32_t device_id;             // 0x18 scrambled
    uint32_t oem_id;                // 0x1C scrambled
    uint32_t rom_version;           // 0x20 scrambled
    uint32_t rom_size;              // 0x24 clear (shadow at 0x74)
    uint32_t rom_checksum;          // 0x28 clear (shadow at 0x70)
    uint8_t match_id[16];           // 0x2C scrambled
    uint32_t mid_version;           // 0x3C scrambled
    uint32_t sw_protect;            // 0x40 scrambled
    uint8_t reserved_0x44[36];      // 0x44 scrambled, not interpreted
    uint32_t tail_magic_num;        // 0x68 clear
    uint32_t partition_num_shadow;  // 0x6C
    uint32_t rom_checksum_shadow;   // 0x70
    uint32_t rom_size_shadow;       // 0x74
    uint32_t reserved_0x78;         // 0x78
    uint8_t scramble_key;           // 0x7C
    uint8_t reserved_0x7d[15];      // 0x7D
};

static_assert(sizeof(Rom_Header) == kRomHeaderRecordSize);
static_assert(offsetof(Rom_Header, magic_num) == 0x00);
static_assert(offsetof(Rom_Header, rom_header_size) == 0x04);
static_assert(offsetof(Rom_Header, rom_header_checksum) == 0x08);
static_assert(offsetof(Rom_Header, rom_type) == 0x0C);
static_assert(offsetof(Rom_Header, process_type) == 0x10);
static_assert(offsetof(Rom_Header, partition_num) == 0x14);
static_assert(offsetof(Rom_Header, device_id) == 0x18);
static_assert(offsetof(Rom_Header, oem_id) == 0x1C);
static_assert(offsetof(Rom_Header, rom_version) == 0x20);
static_assert(offsetof(Rom_Header, rom_size) == 0x24);
static_assert(offsetof(Rom_Header, rom_checksum) == 0x28);
static_assert(offsetof(Rom_Header, match_id) == 0x2C);
static_assert(offsetof(Rom_Header, mid_version) == 0x3C);
static_assert(offsetof(Rom_Header, sw_protect) == 0x40);
static_assert(offsetof(Rom_Header, reserved_0x44) == 0x44);
static_assert(offsetof(Rom_Header, tail_magic_num) == 0x68);
static_assert(offsetof(Rom_Header, partition_num_shadow) == 0x6C);
static_assert(offsetof(Rom_Header, rom_checksum_shadow) == 0x70);
static_assert(offsetof(Rom_Header, rom_size_shadow) == 0x74);
static_assert(offsetof(Rom_Header, reserved_0x78) == 0x78);
static_assert(offsetof(Rom_Header, scramble_key) == 0x7C);
static_assert(offsetof(Rom_Header, reserved_0x7d) == 0x7D);

// One partition header (44 bytes); copied 44 bytes from the header's start
// whatever its partition_header_size says.
struct Partition_Header {
    uint32_t magic_num;                  // 0x00
    uint32_t partition_header_size;      // 0x04: header length minus 12
    uint32_t partition_header_checksum;  // 0x08
    uint32_t partition_type;             // 0x0C
    uint32_t process_type;               // 0x10
    uint32_t partition_data_type;        // 0x14
    uint32_t partition_id;               // 0x18
    uint32_t partition_version;          // 0x1C
    uint32_t partition_size;             // 0x20
    uint32_t partition_checksum;         // 0x24
    uint32_t partition_offset;           // 0x28: from the pack's first byte
};

static_assert(sizeof(Partition_Header) == kPartitionHeaderRecordSize);
static_assert(offsetof(Partition_Header, magic_num) == 0x00);
static_assert(offsetof(Partition_Header, partition_header_size) == 0x04);
static_assert(offsetof(Partition_Header, partition_header_checksum) == 0x08);
static_assert(offsetof(Partition_Header, partition_type) == 0x0C);
static_assert(offsetof(Partition_Header, process_type) == 0x10);
static_assert(offsetof(Partition_Header, partition_data_type) == 0x14);
static_assert(offsetof(Partition_Header, partition_id) == 0x18);
static_assert(offsetof(Partition_Header, partition_version) == 0x1C);
static_assert(offsetof(Partition_Header, partition_size) == 0x20);
static_assert(offsetof(Partition_Header, partition_checksum) == 0x24);
static_assert(offsetof(Partition_Header, partition_offset) == 0x28);

// Alignment-safe little-endian word access. Always inlined: a size-optimised
// build would otherwise call out for every word of an 8 MiB checksum.
[[gnu::always_inline]] inline uint32_t load_le32(const void* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}
[[gnu::always_inline]] inline void store_le32(void* at, uint32_t word) {
    std::memcpy(at, &word, sizeof word);
}

// The word checksum: exclusive-or of `words` little-endian words from `start`
// (any alignment). The caller has checked that 4 * words bytes are there.
uint32_t word_checksum(const void* start, uint32_t words);

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) of size bytes from
// data, continuing crc (0 to start): the digest the check keeps of each
// payload and the burn compares its read-back with. Unlike the word checksum
// it sees every byte and its position (two words swapped, a byte past the
// last whole word), and it needs 32-bit arithmetic only.
uint32_t crc32c(uint32_t crc, const void* data, size_t size);

// "%d.%d.%d.%d" of a packed version (a in bits 31-24), each component an
// unsigned decimal. Writes at most size bytes including the NUL; returns out.
char* rom_version_text(uint32_t version, char* out, size_t size);

// Byte ranges of the checksum rules, for checks against the pack's length.
// Header checksum: H / 4 + 1 words from offset 8.
inline uint64_t rom_header_checksum_end(uint32_t header_size) {
    return 8 + 4 * (uint64_t{header_size} / 4 + 1);
}
// ROM checksum: rom_size / 4 words from 12 + H.
inline uint64_t rom_checksum_range_end(uint32_t header_size, uint32_t rom_size) {
    return 12 + uint64_t{header_size} + 4 * (uint64_t{rom_size} / 4);
}
// Partition header checksum: partition_header_size / 4 + 1 words from the header's offset 8.
inline uint64_t partition_header_checksum_end(uint64_t header_at, uint32_t partition_header_size) {
    return header_at + 8 + 4 * (uint64_t{partition_header_size} / 4 + 1);
}

// Reads the ROM header from the first 140 bytes of rom into record: copies
// them, and for H of 128 or more restores the scrambled block in place (the
// clear words at 0x14, 0x24, 0x28 stay, the descrambled words of those
// positions go to the shadow fields). For H below 128 logs the warning
// "ignore aes decrypt, invalid rom header size %d." and descrambles nothing.
// Returns 0; -1 when H is above kMaxRomHeaderSize (record holds the copied
// bytes, nothing descrambled). The caller has checked that 140 bytes are there.
int rom_header_read(const unsigned char* rom, Rom_Header* record);

// Pack builders: writes the stored form of a plain header record, 12 + H
// bytes (the record's bytes, zeros beyond the 140th), with the block
// scrambled under scramble_key, the shadow words and rom_header_checksum set
// so that the header checksum comes out 0. Returns the number of bytes
// written, or -1 when out_len is too small or H is one the builder cannot
// produce (129 to 132 and below 128 work; from 133 on the shadow fields would
// lie inside the block).
int rom_header_store(const Rom_Header* plain, unsigned char* out, size_t out_len);

// Pack builders: writes 12 + partition_header_size bytes (the record, zeros
// beyond the 44th) and sets partition_header_checksum so that the partition
// header checksum comes out 0. Returns bytes written, or -1 when out_len is too
// small or partition_header_size is below 32.
int partition_header_store(const Partition_Header* record, unsigned char* out, size_t out_len);
