// What must hold of a walk over the pack's rules, whatever the bytes: every
// range it judged lies inside the pack, and every checksum it found is the
// one a plain pass over that range gives.
#pragma once

#include "fuzz/fuzz_support.h"
#include "rompack/pack_rules.h"
#include "rompack/rom_format.h"

namespace fuzz {

inline void require_inside(const Rompack_Rule& rule, size_t len, const char* what) {
    if (rule.verdict == ROMPACK_UNREAD || rule.past_end) {
        return;
    }
    FUZZ_REQUIRE(rule.begin <= rule.end && rule.end <= len, "%s [%llu, %llu) of %zu", what,
                 static_cast<unsigned long long>(rule.begin),
                 static_cast<unsigned long long>(rule.end), len);
}

// A checksum rule the walk read: its found value is the plain pass's.
inline void require_sum(const unsigned char* rom, const Rompack_Rule& rule, const char* what) {
    if (rule.verdict == ROMPACK_UNREAD || rule.past_end) {
        return;
    }
    const uint32_t plain =
        word_checksum(rom + rule.begin, static_cast<uint32_t>((rule.end - rule.begin) / 4));
    FUZZ_REQUIRE(rule.found == plain, "%s found %x, a plain pass gives %x", what, rule.found,
                 plain);
}

inline void require_sound_walk(const unsigned char* rom, size_t len, const Rompack_Pack_Rules& r) {
    FUZZ_REQUIRE(r.length == len, "length %llu", static_cast<unsigned long long>(r.length));
    FUZZ_REQUIRE(r.partitions_judged <= static_cast<uint32_t>(kMaxPartitions), "judged %u",
                 r.partitions_judged);
    require_inside(r.magic, len, "magic");
    require_inside(r.record, len, "record");
    require_inside(r.tail_magic, len, "tail magic");
    require_inside(r.header_checksum, len, "header checksum");
    require_inside(r.rom_checksum, len, "rom checksum");
    require_sum(rom, r.rom_checksum, "rom checksum");
    if (r.header_checksum.verdict != ROMPACK_UNREAD && !r.header_checksum.past_end) {
        const uint32_t plain = word_checksum(
            rom + 8, static_cast<uint32_t>((r.header_checksum.end - r.header_checksum.begin) / 4));
        FUZZ_REQUIRE(r.header_checksum.found == plain, "header checksum %x, plain %x",
                     r.header_checksum.found, plain);
    }
    // The checksums read the union of the ROM range and the payloads once;
    // only payloads off the ROM range's 4-byte grid are read again.
    uint64_t again = 0;
    const uint64_t grid = r.rom_checksum.begin % 4;
    for (uint32_t k = 0; k < r.partitions_judged; ++k) {
        const Rompack_Partition_Rules& p = r.partitions[k];
        require_inside(p.header, len, "partition header");
        require_inside(p.magic, len, "partition magic");
        require_inside(p.header_checksum, len, "partition header checksum");
        require_inside(p.payload_checksum, len, "payload");
        if (p.payload_checksum.verdict != ROMPACK_UNREAD && !p.payload_checksum.past_end) {
            const uint64_t words = (p.payload_checksum.end - p.payload_checksum.begin) / 4;
            const uint32_t plain =
                word_checksum(rom + p.payload_checksum.begin, static_cast<uint32_t>(words));
            FUZZ_REQUIRE(p.payload_checksum.found == plain, "payload %u found %x, plain %x", k,
                         p.payload_checksum.found, plain);
            if (p.payload_checksum.begin % 4 != grid) {
                again += 4 * words;
            }
        }
    }
    FUZZ_REQUIRE(r.checksum_bytes <= len + again, "checksums read %llu bytes of a %zu-byte pack",
                 static_cast<unsigned long long>(r.checksum_bytes), len);
}

}  // namespace fuzz
