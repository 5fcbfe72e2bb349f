// The pack's own rules: everything about a ROM pack that can be judged from
// its bytes alone (magics, partition count, the four checksums, the ranges
// the fields describe, the pack-only rules of a flash partition header). The
// device's check (rompack_check.cpp) and the host tool's inspect command both
// judge a pack with this one walk, so that the tool names exactly the code
// the device would log.
//
// The walk follows the device's order. The device has steps of its own in
// between (clearing the environment table, the hardware version and the
// environment before the partition headers, the region, device and version
// steps after each flash header); it plugs them in as Rompack_Device_Steps.
// Without device steps (the tool) the walk goes on past a broken rule
// wherever the bytes allow it, so that every rule gets its verdict.
//
// It logs the device's lines (field dumps, addresses, the checksum it
// computed, a range that reaches past the pack), never the code's name: the
// caller passes the result to update_msg_printf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/rom_format.h"

enum Rompack_Verdict : unsigned char {
    ROMPACK_UNREAD = 0,  // not judged: an earlier rule or a missing range kept it from being read
    ROMPACK_OK = 1,
    ROMPACK_BAD = 2,
};

// One rule. [begin, end) is the range of the pack it reads (0, 0 when it reads
// none); past_end says it was broken because that range reaches past the
// pack. found / wanted: the word, count or checksum found and the one the rule
// asks for (for partition_num and rom_header_size, the largest allowed).
struct Rompack_Rule {
    Rompack_Verdict verdict;
    bool past_end;
    uint64_t begin;
    uint64_t end;
    uint32_t found;
    uint32_t wanted;
};

// The rules of one partition header, in the device's order.
struct Rompack_Partition_Rules {
    Rompack_Rule header;            // -93: the 44-byte record lies inside the pack
    Rompack_Rule magic;             // -93: 0x52504154
    Rompack_Rule header_checksum;   // -93 its range past the pack; -92 not 0
    Rompack_Rule payload_checksum;  // -91: the payload inside the pack, its checksum
    Rompack_Rule partition_id;      // -90: a flash partition (id below 255) is 0 to 9
    Rompack_Rule partition_type;    // -89: a flash partition has partition_type 0
    uint32_t digest;                // CRC-32C of the whole payload, once it lies in the pack
};

struct Rompack_Pack_Rules {
    uint64_t length;               // the pack's length
    Rompack_Rule magic;            // -100: the first word is 0x52524F4D
    Rompack_Rule record;           // -98: the 140 bytes of Rom_Header lie inside the pack
    Rompack_Rule header_size;      // -98: rom_header_size up to kMaxRomHeaderSize
    Rompack_Rule tail_magic;       // -99: judged for rom_header_size 128 and more
    Rompack_Rule partition_num;    // -79: at most 16
    Rompack_Rule header_checksum;  // -98: its range inside the pack, and 0
    Rompack_Rule rom_checksum;     // -97: its range inside the pack, and equal to rom_checksum
    uint32_t partitions_judged;    // entries of partitions[] the walk reached
    uint64_t checksum_bytes;       // bytes of the pack the ROM and payload checksums read
    Rompack_Partition_Rules partitions[kMaxPartitions];
    int code;  // the first rule broken in the device's order, or a device step's code; 0
};

// The device's own steps, called at their places in the walk; a non-zero
// result ends the walk with that result.
struct Rompack_Device_Steps {
    void* context;
    // The first word is the ROM magic; nothing else has been read (the check
    // clears the environment table here).
    void (*header_start)(void* context);
    // The ROM checksum holds; before the partition headers.
    int (*before_partitions)(void* context);
    // Partition header k (copied to record) passed its rules.
    int (*partition)(void* context, uint32_t k, const Partition_Header* record);
};

// Walks the pack's rules over rom[0, rom_len): fills header (cleared first,
// once the magic holds) and the partition records it reaches (the first
// partition_num, at most 16, cleared first), and rules. With steps: stops at
// the first broken rule or failing step and returns its code; 0 when all hold.
// Without: judges every rule the bytes allow and returns the first broken
// rule's code. Never reads outside the pack.
int rompack_pack_rules(const unsigned char* rom, size_t rom_len, Rom_Header* header,
                       Partition_Header* partitions, Rompack_Pack_Rules* rules,
                       const Rompack_Device_Steps* steps);
