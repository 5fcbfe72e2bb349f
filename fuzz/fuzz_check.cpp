// The device's ROM pack check on a fabricated device (fuzz/device.h): the
// first 16 input bytes are the device, the rest is the pack. Built twice: as
// fuzz_check on the bytes as they come, and as fuzz_check_sealed, which first
// gives the pack its magics, seals all four checksums and scrambles the
// header (blind mutation almost never passes four checksums, so the device
// rules behind them would go unexplored).
// Besides no crash, it must hold that:
// - the result is 0, 11, -1 or one of the refusal codes;
// - burn_flags beyond the pack's partition headers are never touched;
// - an accepted pack (0, 11, or -86) marks for burning only flash partitions
//   0 to 9 whose payload lies inside the pack and fits the partition's region;
//   0 means every header is burnt, 11 that some header is not;
// - a refusal that is the pack's own (magic, count, checksums, id, type) is
//   the code the host tool's walk gives, and the device never accepts a pack
//   that walk refuses;
// - after an accepted layout payload the layout file holds exactly the last
//   one's bytes.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/device.h"
#include "fuzz/fuzz_support.h"
#include "rompack/pack_rules.h"
#include "rompack/rompack_check.h"

namespace {

#if defined(FUZZ_SEAL)
// Gives the pack what blind mutation cannot: both magics, a header size the
// device reads, at most 16 partition headers with their magic, size and a
// payload inside the pack, and the four checksums over the result.
void seal(std::vector<unsigned char>& b) {
    if (b.size() < kRomHeaderRecordSize) {
        b.resize(kRomHeaderRecordSize);
    }
    // The header as the device reads it (a pack from rompack build stays what
    // it was), then made whole again below.
    Rom_Header plain;
    if (rom_header_read(b.data(), &plain) != 0) {
        std::memcpy(&plain, b.data(), sizeof plain);
    }
    plain.magic_num = kRomMagic;
    plain.tail_magic_num = kRomMagic;
    // A size the device reads as it stands (128, or a multiple of 4 from 56
    // to 124) is kept; any other becomes one of them.
    const uint32_t h = b[4];
    const bool readable = h == kCurrentRomHeaderSize || (h >= 56 && h <= 124 && h % 4 == 0);
    plain.rom_header_size = readable         ? h
                            : (h & 1u) != 0u ? kCurrentRomHeaderSize
                                             : 56 + 4 * (h % 18u);
    plain.partition_num = b[0x14] % (kMaxPartitions + 1u);
    const uint64_t table_at = 12 + uint64_t{plain.rom_header_size};
    const uint64_t table_end = table_at + 44 * uint64_t{plain.partition_num};
    if (b.size() < table_end) {
        b.resize(table_end);
    }
    b.resize((b.size() + 3) & ~size_t{3});
    const uint64_t len = b.size();
    std::vector<Partition_Header> parts(plain.partition_num);
    for (uint32_t k = 0; k < plain.partition_num; ++k) {
        Partition_Header& h = parts[k];
        std::memcpy(&h, b.data() + table_at + 44 * k, sizeof h);
        h.magic_num = kPartitionMagic;
        h.partition_header_size = kCurrentPartitionHeaderSize;
        // Payloads after the table (their checksums then stay valid when the
        // headers are sealed), inside the pack.
        const uint64_t room = len - table_end;
        const uint64_t offset = room == 0 ? table_end : table_end + (h.partition_offset % room);
        h.partition_offset = static_cast<uint32_t>(offset & ~uint64_t{3});
        if (h.partition_offset < table_end) {
            h.partition_offset = static_cast<uint32_t>(table_end);
        }
        const uint64_t left = len - h.partition_offset;
        if (h.partition_size > left) {
            h.partition_size = static_cast<uint32_t>(left == 0 ? 0 : h.partition_size % (left + 1));
        }
        h.partition_checksum = word_checksum(b.data() + h.partition_offset, h.partition_size / 4);
    }
    for (uint32_t k = 0; k < plain.partition_num; ++k) {
        partition_header_store(&parts[k], b.data() + table_at + 44 * k, 44);
    }
    plain.rom_size = static_cast<uint32_t>(len - table_at);
    plain.rom_checksum = word_checksum(b.data() + table_at, plain.rom_size / 4);
    rom_header_store(&plain, b.data(), b.size());
}
#endif

bool is_result(int r) {
    return r == 0 || r == 11 || r == -1 || (r >= -100 && r <= -74 && r != -96 && r != -80);
}

// The refusals that the pack's bytes alone decide.
bool is_pack_code(int r) {
    switch (r) {
        case -100:
        case -99:
        case -98:
        case -97:
        case -93:
        case -92:
        case -91:
        case -90:
        case -89:
        case -79:
            return true;
        default:
            return false;
    }
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    fuzz::FabricatedDevice device;
    const size_t device_len = size < fuzz::kDeviceBytes ? size : fuzz::kDeviceBytes;
    std::memcpy(device.bytes.b, data, device_len);
    std::vector<unsigned char> bytes(data + device_len, data + size);
#if defined(FUZZ_SEAL)
    seal(bytes);
#endif
    fuzz::AlignedBytes pack(bytes.data(), bytes.size());
    fuzz::current_device() = &device;
    const Rompack_Device ops = fuzz::device_ops(device);
    unlink(device.tool.c_str());
    unlink(device.mtd_conf.c_str());
    mtd_config = 0;

    env_info env[kEnvTableSize] = {};
    Rom_Header header{};
    Partition_Header parts[kMaxPartitions] = {};
    int burn_flags[kMaxPartitions];
    for (int& f : burn_flags) {
        f = -7;
    }
    const int result =
        upgrader_rompack_check_on(&ops, pack.data(), pack.size(), env, &header, parts, burn_flags);
    FUZZ_REQUIRE(is_result(result), "result %d", result);
    // FUZZ_SHOW=1 prints each input's result (to see what a corpus reaches).
    static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
    if (show) {
        std::fprintf(stderr, "check: %d\n", result);
    }

    Rom_Header walk_header;
    Partition_Header walk_parts[kMaxPartitions];
    Rompack_Pack_Rules rules;
    const int walk =
        rompack_pack_rules(pack.data(), pack.size(), &walk_header, walk_parts, &rules, nullptr);
    if (is_pack_code(result)) {
        FUZZ_REQUIRE(result == walk, "device %d, host walk %d", result, walk);
    }
    const bool accepted = result == 0 || result == 11 || result == -86;
    if (accepted) {
        FUZZ_REQUIRE(walk == 0, "the device accepted (%d) what the host walk refuses (%d)", result,
                     walk);
    }
    // Records reached: the header's count when it is judged at all.
    const uint32_t count =
        header.partition_num <= static_cast<uint32_t>(kMaxPartitions) ? header.partition_num : 0;
    for (uint32_t k = 0; k < static_cast<uint32_t>(kMaxPartitions); ++k) {
        if (k >= count || result == -100) {
            FUZZ_REQUIRE(burn_flags[k] == -7, "burn_flags[%u] = %d beyond the headers", k,
                         burn_flags[k]);
        }
    }
    if (!accepted) {
        return 0;
    }
    bool all_burnt = true;
    int last_layout = -1;
    for (uint32_t k = 0; k < count; ++k) {
        const Partition_Header& p = parts[k];
        FUZZ_REQUIRE(burn_flags[k] == 0 || burn_flags[k] == 1, "burn_flags[%u] = %d", k,
                     burn_flags[k]);
        all_burnt = all_burnt && burn_flags[k] == 1;
        if (burn_flags[k] == 1) {
            FUZZ_REQUIRE(p.partition_id < kFlashPartitionCount, "burns id %u", p.partition_id);
            FUZZ_REQUIRE(uint64_t{p.partition_offset} + p.partition_size <= pack.size(),
                         "payload %u past the pack", k);
            const env_region r = device.region(p.partition_id);
            FUZZ_REQUIRE(p.partition_size <= r.end_addr - r.start_addr,
                         "payload %u of %u bytes into a region of %u", k, p.partition_size,
                         r.end_addr - r.start_addr);
        }
        if (p.partition_id >= kFirstFilePartitionId && p.partition_type == 2) {
            last_layout = static_cast<int>(k);
        }
    }
    FUZZ_REQUIRE((result == 0) == (all_burnt && result != -86) || result == -86,
                 "result %d with every header burnt: %d", result, all_burnt);
    if (last_layout >= 0) {
        const Partition_Header& p = parts[last_layout];
        FUZZ_REQUIRE(mtd_config == 1, "a layout payload was not placed");
        const std::string text = file_text(device.mtd_conf);
        FUZZ_REQUIRE(
            text.size() == p.partition_size &&
                std::memcmp(text.data(), pack.data() + p.partition_offset, text.size()) == 0,
            "the layout file does not hold the last layout payload");
    }
    return 0;
}
