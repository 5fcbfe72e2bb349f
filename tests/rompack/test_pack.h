// A small ROM pack builder for tests and benchmarks, on the format's own
// store functions: header, partition table, payloads each on a 4-byte
// boundary, all four checksums. Overrides break one field on purpose while
// every other rule stays sound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "rompack/rom_format.h"

namespace testpack {

inline uint32_t version(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct Part {
    Partition_Header h{};  // magic, header size, size, offset, checksum filled by build()
    std::vector<unsigned char> data;
    std::optional<uint32_t> size;      // partition_size instead of data.size()
    std::optional<uint32_t> checksum;  // partition_checksum instead of the computed one
    std::optional<uint32_t> offset;    // partition_offset instead of the laid-out one
    std::optional<uint32_t> magic;     // magic_num instead of the partition magic
    uint32_t pad = 0;                  // bytes left free before the payload
    bool break_header_checksum = false;
};

struct Pack {
    Rom_Header h{};  // plain values; partition_num, rom_size, rom_checksum filled by build()
    std::vector<Part> parts;
    std::optional<uint32_t> partition_num;
    std::optional<uint32_t> rom_size;

    std::vector<unsigned char> build() const {
        const uint32_t header_len = 12 + h.rom_header_size;
        uint64_t table_len = 0;
        for (const Part& p : parts) {
            table_len += 12 + header_size(p);
        }
        uint64_t at = align4(header_len + table_len);
        std::vector<uint64_t> offsets;
        for (const Part& p : parts) {
            at += p.pad;
            offsets.push_back(at);
            at = align4(at + p.data.size());
        }
        std::vector<unsigned char> bytes(std::max<uint64_t>(at, kRomHeaderRecordSize));
        uint64_t header_at = header_len;
        for (size_t i = 0; i < parts.size(); ++i) {
            const Part& p = parts[i];
            if (!p.data.empty()) {
                std::memcpy(bytes.data() + offsets[i], p.data.data(), p.data.size());
            }
            Partition_Header rec = p.h;
            rec.magic_num = p.magic.value_or(kPartitionMagic);
            rec.partition_header_size = header_size(p);
            rec.partition_size = p.size.value_or(static_cast<uint32_t>(p.data.size()));
            rec.partition_offset = p.offset.value_or(static_cast<uint32_t>(offsets[i]));
            rec.partition_checksum = p.checksum.value_or(
                word_checksum(p.data.data(), static_cast<uint32_t>(p.data.size() / 4)));
            partition_header_store(&rec, bytes.data() + header_at, bytes.size() - header_at);
            if (p.break_header_checksum) {
                bytes[header_at + 8] ^= 0x01;
            }
            header_at += 12 + rec.partition_header_size;
        }
        Rom_Header rec = h;
        rec.partition_num = partition_num.value_or(static_cast<uint32_t>(parts.size()));
        const uint32_t covered = static_cast<uint32_t>(bytes.size() - header_len);
        rec.rom_size = rom_size.value_or(covered);
        rec.rom_checksum = word_checksum(bytes.data() + header_len, covered / 4);
        rom_header_store(&rec, bytes.data(), bytes.size());
        return bytes;
    }

  private:
    static uint32_t header_size(const Part& p) {
        return p.h.partition_header_size != 0 ? p.h.partition_header_size
                                              : kCurrentPartitionHeaderSize;
    }
    static uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }
};

// After a change to the stored bytes: sets rom_checksum over the range that
// rom_size gives (as far as the bytes reach) and the header checksum again.
inline void reseal(std::vector<unsigned char>& bytes) {
    const uint32_t header_size = load_le32(bytes.data() + 4);
    const uint64_t at = 12 + uint64_t{header_size};
    const uint64_t want = load_le32(bytes.data() + 0x24) / 4;
    const uint64_t have = (bytes.size() - at) / 4;
    store_le32(bytes.data() + 0x28,
               word_checksum(bytes.data() + at, static_cast<uint32_t>(std::min(want, have))));
    store_le32(bytes.data() + 8, word_checksum(bytes.data() + 12, header_size / 4));
}

inline std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

inline Part flash_part(uint32_t id, uint32_t ver, size_t size) {
    Part p;
    p.h.partition_type = kPartitionTypeFlash;
    p.h.partition_id = id;
    p.h.partition_version = ver;
    p.h.partition_data_type = 1;
    p.data = pattern(size, id + 1);
    return p;
}

inline Part file_part(uint32_t type, uint32_t ver, std::vector<unsigned char> data) {
    Part p;
    p.h.partition_type = type;
    p.h.partition_id = 0xFF;
    p.h.partition_version = ver;
    p.data = std::move(data);
    return p;
}

// A current-format pack for a family-52 device of OEM 7: two flash partitions,
// mtd1 (300 bytes) and mtd2 (1001 bytes, not a whole number of words).
inline Pack default_pack() {
    Pack pack;
    Rom_Header& h = pack.h;
    h.magic_num = kRomMagic;
    h.rom_header_size = kCurrentRomHeaderSize;
    h.rom_type = 3;
    h.process_type = 0;
    h.device_id = 52;
    h.oem_id = 7;
    h.rom_version = version(2, 0, 6, 0);
    std::memset(h.match_id, 0xEE, sizeof h.match_id);
    h.match_id[5] = 2;
    h.mid_version = 0;
    h.sw_protect = 0;
    h.tail_magic_num = kRomMagic;
    h.scramble_key = 0x35;
    pack.parts.push_back(flash_part(1, version(1, 0, 0, 1), 300));
    pack.parts.push_back(flash_part(2, version(2, 0, 0, 2), 1001));
    return pack;
}

}  // namespace testpack
