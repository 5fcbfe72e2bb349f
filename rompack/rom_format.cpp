#include "rompack/rom_format.h"

#include <cstdio>

#include "logging/rl_log.h"
#include "rompack/aes.h"

namespace {

// Known 4-byte aligned: a plain word load, still through memcpy.
[[gnu::always_inline]] inline uint32_t load_aligned(const unsigned char* p) {
    return load_le32(__builtin_assume_aligned(p, 4));
}
// Byte by byte: the target's CPU faults on an unaligned word load, and a
// size-optimised build would call memcpy for each word.
[[gnu::always_inline]] inline uint32_t load_unaligned(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Four independent accumulators keep the loads pipelined.
template <uint32_t (*load)(const unsigned char*)>
uint32_t xor_words(const unsigned char* at, uint32_t words) {
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    uint32_t i = 0;
    for (; i + 4 <= words; i += 4, at += 16) {
        a ^= load(at);
        b ^= load(at + 4);
        c ^= load(at + 8);
        d ^= load(at + 12);
    }
    for (; i < words; ++i, at += 4) {
        a ^= load(at);
    }
    return a ^ b ^ c ^ d;
}

// Slicing by eight: eight tables of 256 words, made at compile time.
struct Crc32cTables {
    uint32_t t[8][256];
};

constexpr Crc32cTables make_crc32c_tables() {
    Crc32cTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        tables.t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (int k = 1; k < 8; ++k) {
            const uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xFFu];
        }
    }
    return tables;
}

constexpr Crc32cTables kCrc32c = make_crc32c_tables();
static_assert(kCrc32c.t[0][1] == 0xF26B8303u);

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = kCrc32c.t;
    crc = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
        const uint32_t lo = load_unaligned(p) ^ crc;
        const uint32_t hi = load_unaligned(p + 4);
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^
              t[4][lo >> 24] ^ t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^
              t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
    }
    for (; size > 0; --size, ++p) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
    }
    return ~crc;
}

uint32_t word_checksum(const void* start, uint32_t words) {
    const auto* at = static_cast<const unsigned char*>(start);
    // Packs start on a 4-byte boundary and their ranges normally do too; a
    // field that places one elsewhere takes the byte-wise path.
    if ((reinterpret_cast<uintptr_t>(at) & 3u) == 0) {
        return xor_words<load_aligned>(at, words);
    }
    return xor_words<load_unaligned>(at, words);
}

char* rom_version_text(uint32_t version, char* out, size_t size) {
    snprintf(out, size, "%u.%u.%u.%u", (version >> 24) & 0xFFu, (version >> 16) & 0xFFu,
             (version >> 8) & 0xFFu, version & 0xFFu);
    return out;
}

namespace {

// Positions of the three clear words and of the shadows that carry the
// scrambled block's own words for them.
constexpr size_t kClearAt[3] = {0x14, 0x24, 0x28};
constexpr size_t kShadowAt[3] = {0x6C, 0x74, 0x70};

}  // namespace

int rom_header_read(const unsigned char* rom, Rom_Header* record) {
    auto* bytes = reinterpret_cast<unsigned char*>(record);
    std::memcpy(bytes, rom, kRomHeaderRecordSize);
    const uint32_t header_size = record->rom_header_size;
    if (header_size < kScrambledRomHeaderSize) {
        rl_log_warn("ignore aes decrypt, invalid rom header size %d.\n",
                    static_cast<int>(header_size));
        return 0;
    }
    if (header_size > kMaxRomHeaderSize) {
        return -1;
    }
    uint32_t clear[3];
    for (int i = 0; i < 3; ++i) {
        clear[i] = load_le32(bytes + kClearAt[i]);
        store_le32(bytes + kClearAt[i], load_le32(bytes + kShadowAt[i]));
    }
    aes_decrypt(&record->scramble_key, bytes + kScrambledBlockOffset,
                static_cast<int>(header_size - kScrambledBlockSlack),
                bytes + kScrambledBlockOffset);
    for (int i = 0; i < 3; ++i) {
        store_le32(bytes + kShadowAt[i], load_le32(bytes + kClearAt[i]));
        store_le32(bytes + kClearAt[i], clear[i]);
    }
    return 0;
}

int rom_header_store(const Rom_Header* plain, unsigned char* out, size_t out_len) {
    const uint32_t header_size = plain->rom_header_size;
    const size_t total = 12 + size_t{header_size};
    // From 133 on the block (ending at H - 24) would cover the shadow at 0x6C.
    if (header_size > 132 || out_len < total) {
        return -1;
    }
    unsigned char bytes[kRomHeaderRecordSize];
    std::memcpy(bytes, plain, sizeof bytes);
    if (header_size >= kScrambledRomHeaderSize) {
        unsigned char key = plain->scramble_key;
        aes_encrypt(&key, bytes + kScrambledBlockOffset,
                    static_cast<int>(header_size - kScrambledBlockSlack),
                    bytes + kScrambledBlockOffset);
        for (int i = 0; i < 3; ++i) {
            store_le32(bytes + kShadowAt[i], load_le32(bytes + kClearAt[i]));
            store_le32(bytes + kClearAt[i],
                       load_le32(reinterpret_cast<const unsigned char*>(plain) + kClearAt[i]));
        }
    }
    std::memset(out, 0, total);
    std::memcpy(out, bytes, total < sizeof bytes ? total : sizeof bytes);
    store_le32(out + 8, word_checksum(out + 12, header_size / 4));
    return static_cast<int>(total);
}

int partition_header_store(const Partition_Header* record, unsigned char* out, size_t out_len) {
    const uint32_t header_size = record->partition_header_size;
    const size_t total = 12 + size_t{header_size};
    if (header_size < kCurrentPartitionHeaderSize || out_len < total) {
        return -1;
    }
    std::memset(out, 0, total);
    std::memcpy(out, record, sizeof *record);
    store_le32(out + 8, word_checksum(out + 12, header_size / 4));
    return static_cast<int>(total);
}
