#include "pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "rompack/aes.h"

namespace rompack_tool {

namespace {

constexpr uint64_t kMaxPackLength = UINT32_MAX;  // offsets and sizes are 32-bit words

uint64_t align4(uint64_t n) {
    return (n + 3) & ~uint64_t{3};
}

std::string hex(uint64_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
    return text;
}

std::string file_fault(const PartitionSpec& p, const std::string& why) {
    return "[" + p.section + "] file = \"" + p.file_text + "\": " + p.file.string() + ": " + why;
}

}  // namespace

std::string version_text(uint32_t version) {
    char text[kVersionTextSize];
    return rom_version_text(version, text, sizeof text);
}

std::optional<std::vector<Payload>> load_payloads(const Manifest& manifest, std::string& error) {
    std::vector<Payload> payloads;
    for (const auto& p : manifest.partitions) {
        std::error_code ec;
        auto status = std::filesystem::status(p.file, ec);
        if (ec || !std::filesystem::exists(status)) {
            error = file_fault(p, "no such file");
            return std::nullopt;
        }
        if (!std::filesystem::is_regular_file(status)) {
            error = file_fault(p, "not a regular file");
            return std::nullopt;
        }
        auto size = std::filesystem::file_size(p.file, ec);
        if (ec) {
            error = file_fault(p, ec.message());
            return std::nullopt;
        }
        if (size > kMaxPackLength) {
            error = file_fault(p, std::to_string(size) + " bytes: above a pack's 4 GiB limit");
            return std::nullopt;
        }
        std::ifstream in(p.file, std::ios::binary);
        Payload payload;
        payload.bytes.resize(size);
        if (!in || !in.read(reinterpret_cast<char*>(payload.bytes.data()),
                            static_cast<std::streamsize>(size))) {
            error = file_fault(p, std::string("cannot read: ") + std::strerror(errno));
            return std::nullopt;
        }
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::optional<std::vector<unsigned char>> build_pack(const Manifest& manifest,
                                                     const std::vector<Payload>& payloads,
                                                     std::vector<std::string>& warnings,
                                                     std::string& error) {
    const RomSpec& rom = manifest.rom;
    const auto count = static_cast<uint32_t>(manifest.partitions.size());
    if (count > static_cast<uint32_t>(kMaxPartitions) || payloads.size() != count) {
        error = "more than " + std::to_string(kMaxPartitions) + " partitions";
        return std::nullopt;
    }
    const uint64_t table_at = 12 + uint64_t{rom.header_size};
    const uint64_t header_bytes = 12 + uint64_t{kCurrentPartitionHeaderSize};

    // Layout: payloads in manifest order after the table, each on a word boundary.
    std::vector<uint64_t> offsets;
    uint64_t end = table_at + count * header_bytes;
    for (const auto& payload : payloads) {
        end = align4(end);
        offsets.push_back(end);
        end += payload.bytes.size();
    }
    end = align4(end);
    // The device reads a whole 140-byte record even from a shorter header.
    if (end < kRomHeaderRecordSize) {
        end = kRomHeaderRecordSize;
    }
    if (end > kMaxPackLength) {
        error = "the pack would be " + std::to_string(end) + " bytes: above the format's 4 GiB";
        return std::nullopt;
    }
    // Two payloads for one flash partition: the device burns both, the later
    // one last. Legal, but rarely what was meant.
    for (uint32_t a = 0; a < count; ++a) {
        for (uint32_t b = a + 1; b < count; ++b) {
            const auto& pa = manifest.partitions[a];
            const auto& pb = manifest.partitions[b];
            if (pa.kind == PartitionKind::flash && pb.kind == PartitionKind::flash &&
                pa.id == pb.id) {
                warnings.push_back("[" + pa.section + "] and [" + pb.section +
                                   "] both write flash partition " + std::to_string(pa.id) +
                                   "; the later one wins");
            }
        }
    }
    if (end > kSharedMemoryPackLimit) {
        warnings.push_back("the pack is " + std::to_string(end) +
                           " bytes: above the 8 MiB that the shared-memory mode carries; only "
                           "the file modes can install it");
    }

    std::vector<unsigned char> pack(end, 0);
    for (uint32_t k = 0; k < count; ++k) {
        const auto& spec = manifest.partitions[k];
        const auto& bytes = payloads[k].bytes;
        if (!bytes.empty()) {
            std::memcpy(pack.data() + offsets[k], bytes.data(), bytes.size());
        }
        Partition_Header h{};
        h.magic_num = kPartitionMagic;
        h.partition_header_size = kCurrentPartitionHeaderSize;
        h.partition_type = spec.partition_type;
        h.process_type = spec.process_type;
        h.partition_data_type = spec.data_type;
        h.partition_id = spec.id;
        h.partition_version = spec.version;
        h.partition_size = static_cast<uint32_t>(bytes.size());
        h.partition_checksum = word_checksum(pack.data() + offsets[k], h.partition_size / 4);
        h.partition_offset = static_cast<uint32_t>(offsets[k]);
        unsigned char* at = pack.data() + table_at + k * header_bytes;
        if (partition_header_store(&h, at, header_bytes) < 0) {
            error = "[" + spec.section + "]: cannot seal the partition header";
            return std::nullopt;
        }
    }

    Rom_Header plain{};
    plain.magic_num = kRomMagic;
    plain.rom_header_size = rom.header_size;
    plain.rom_type = rom.rom_type;
    plain.process_type = rom.process_type;
    plain.partition_num = count;
    plain.device_id = rom.device_id;
    plain.oem_id = rom.oem_id;
    plain.rom_version = rom.rom_version;
    plain.rom_size = static_cast<uint32_t>(end - table_at);
    plain.rom_checksum = word_checksum(pack.data() + table_at, plain.rom_size / 4);
    std::memcpy(plain.match_id, rom.match_id.data(), sizeof plain.match_id);
    plain.mid_version = rom.mid_version;
    plain.sw_protect = rom.sw_protect;
    plain.tail_magic_num = kRomMagic;
    plain.scramble_key = rom.scramble_key;
    if (rom_header_store(&plain, pack.data(), table_at) != static_cast<int>(table_at)) {
        error = "[rom] header_size = \"" + std::to_string(rom.header_size) +
                "\": cannot store a header of that size";
        return std::nullopt;
    }

    // Read it back as the device will: every field must come out as planned.
    PackView view = examine_pack(pack.data(), pack.size());
    if (view.code != 0 || std::memcmp(view.header.match_id, plain.match_id, 16) != 0 ||
        view.header.rom_type != plain.rom_type || view.header.process_type != plain.process_type ||
        view.header.device_id != plain.device_id || view.header.oem_id != plain.oem_id ||
        view.header.rom_version != plain.rom_version ||
        view.header.mid_version != plain.mid_version ||
        view.header.sw_protect != plain.sw_protect) {
        error =
            "internal fault: the built pack does not read back as planned (" + view.detail + ")";
        return std::nullopt;
    }
    return pack;
}

PackView examine_pack(const unsigned char* data, uint64_t length) {
    PackView v;
    v.length = length;
    auto fail = [&v](int code, std::string detail) {
        if (v.code == 0) {
            v.code = code;
            v.detail = std::move(detail);
        }
    };
    const std::string of_pack = " past the pack's " + std::to_string(length) + " bytes";

    if (length < 4) {
        fail(-100, "the pack is " + std::to_string(length) + " bytes: no room for its first word");
        return v;
    }
    const uint32_t magic = load_le32(data);
    v.magic = magic == kRomMagic ? Check::ok : Check::bad;
    if (v.magic == Check::bad) {
        fail(-100, "first word " + hex(magic) + " is not the ROM magic " + hex(kRomMagic));
    }
    if (length < kRomHeaderRecordSize) {
        fail(-98, "ROM header [0, 140)" + of_pack);
        return v;
    }
    if (rom_header_read(data, &v.header) != 0) {
        fail(-98, "rom_header_size " + std::to_string(v.header.rom_header_size) +
                      ": above the largest the device reads (" + std::to_string(kMaxRomHeaderSize) +
                      ")");
        return v;
    }
    v.header_read = true;
    const Rom_Header& h = v.header;
    const uint32_t header_size = h.rom_header_size;

    if (header_size >= kScrambledRomHeaderSize) {
        v.tail_magic = h.tail_magic_num == kRomMagic ? Check::ok : Check::bad;
        if (v.tail_magic == Check::bad) {
            fail(-99, "tail_magic_num " + hex(h.tail_magic_num) + " is not " + hex(kRomMagic));
        }
    }
    v.partition_num =
        h.partition_num <= static_cast<uint32_t>(kMaxPartitions) ? Check::ok : Check::bad;
    if (v.partition_num == Check::bad) {
        fail(-79, "partition_num " + std::to_string(h.partition_num) + " is above " +
                      std::to_string(kMaxPartitions));
    }

    const uint64_t header_end = rom_header_checksum_end(header_size);
    if (header_end > length) {
        fail(-98, "header checksum range [8, " + std::to_string(header_end) + ")" + of_pack);
    } else {
        v.header_checksum_computed = word_checksum(data + 8, header_size / 4 + 1);
        v.header_checksum = v.header_checksum_computed == 0 ? Check::ok : Check::bad;
        if (v.header_checksum == Check::bad) {
            fail(-98, "header checksum comes out " + hex(v.header_checksum_computed) + ", not 0");
        }
    }

    const uint64_t table_at = 12 + uint64_t{header_size};
    const uint64_t rom_end = rom_checksum_range_end(header_size, h.rom_size);
    if (rom_end > length) {
        fail(-97, "ROM checksum range [" + std::to_string(table_at) + ", " +
                      std::to_string(rom_end) + ")" + of_pack);
    } else {
        v.rom_checksum_computed = word_checksum(data + table_at, h.rom_size / 4);
        v.rom_checksum = v.rom_checksum_computed == h.rom_checksum ? Check::ok : Check::bad;
        if (v.rom_checksum == Check::bad) {
            fail(-97, "ROM checksum computed " + hex(v.rom_checksum_computed) + ", stored " +
                          hex(h.rom_checksum));
        }
    }

    const uint32_t count =
        h.partition_num < static_cast<uint32_t>(kMaxPartitions) ? h.partition_num : kMaxPartitions;
    uint64_t at = table_at;
    for (uint32_t k = 0; k < count; ++k) {
        PartitionView pv;
        pv.at = at;
        const std::string name = "partition header " + std::to_string(k + 1);
        if (at + kPartitionHeaderRecordSize > length) {
            fail(-93, name + " [" + std::to_string(at) + ", " +
                          std::to_string(at + kPartitionHeaderRecordSize) + ")" + of_pack);
            v.partitions.push_back(pv);
            break;
        }
        pv.header_in_range = true;
        std::memcpy(&pv.record, data + at, sizeof pv.record);
        const Partition_Header& r = pv.record;
        pv.magic = r.magic_num == kPartitionMagic ? Check::ok : Check::bad;
        if (pv.magic == Check::bad) {
            fail(-93, name + ": magic " + hex(r.magic_num) + " is not " + hex(kPartitionMagic));
        }
        const uint64_t checksum_end = partition_header_checksum_end(at, r.partition_header_size);
        if (checksum_end > length) {
            fail(-93, name + " checksum range [" + std::to_string(at + 8) + ", " +
                          std::to_string(checksum_end) + ")" + of_pack);
        } else {
            const uint32_t sum = word_checksum(data + at + 8, r.partition_header_size / 4 + 1);
            pv.header_checksum = sum == 0 ? Check::ok : Check::bad;
            if (pv.header_checksum == Check::bad) {
                fail(-92, name + ": checksum comes out " + hex(sum) + ", not 0");
            }
        }
        const uint64_t payload_end = uint64_t{r.partition_offset} + r.partition_size;
        if (payload_end > length) {
            pv.payload_range = Check::bad;
            fail(-91, "payload " + std::to_string(k + 1) + " [" +
                          std::to_string(r.partition_offset) + ", " + std::to_string(payload_end) +
                          ")" + of_pack);
        } else {
            pv.payload_range = Check::ok;
            pv.payload_checksum_computed =
                word_checksum(data + r.partition_offset, r.partition_size / 4);
            pv.payload_checksum =
                pv.payload_checksum_computed == r.partition_checksum ? Check::ok : Check::bad;
            if (pv.payload_checksum == Check::bad) {
                fail(-91, "payload " + std::to_string(k + 1) + " checksum computed " +
                              hex(pv.payload_checksum_computed) + ", stored " +
                              hex(r.partition_checksum));
            }
        }
        // The pack-only rules of a flash partition; its region, device and
        // version are judged against the device itself.
        if (r.partition_id < kFirstFilePartitionId) {
            if (r.partition_id >= kFlashPartitionCount) {
                fail(-90, name + ": partition_id " + std::to_string(r.partition_id) +
                              " is neither a flash partition (0 to 9) nor a file (255 on)");
            } else if (r.partition_type != kPartitionTypeFlash) {
                fail(-89, name + ": flash partition " + std::to_string(r.partition_id) +
                              " has partition_type " + std::to_string(r.partition_type) +
                              ", not 0");
            }
        }
        v.partitions.push_back(pv);
        at += 12 + uint64_t{r.partition_header_size};
    }
    return v;
}

std::optional<PayloadRange> locate_payload(const PackView& view, uint32_t index,
                                           std::string& error) {
    if (view.magic != Check::ok || !view.header_read) {
        error = "not a readable ROM pack: " + view.detail;
        return std::nullopt;
    }
    if (index >= view.header.partition_num || index >= view.partitions.size()) {
        error = "the pack has " + std::to_string(view.header.partition_num) +
                " partitions; there is no partition " + std::to_string(index + 1);
        if (index < view.header.partition_num) {
            error += " within its " + std::to_string(view.length) + " bytes";
        }
        return std::nullopt;
    }
    const PartitionView& p = view.partitions[index];
    if (!p.header_in_range) {
        error = "partition header " + std::to_string(index + 1) + " lies past the pack's end";
        return std::nullopt;
    }
    if (p.payload_range != Check::ok) {
        error = "payload " + std::to_string(index + 1) + " [" +
                std::to_string(p.record.partition_offset) + ", +" +
                std::to_string(p.record.partition_size) + ") lies past the pack's " +
                std::to_string(view.length) + " bytes";
        return std::nullopt;
    }
    PayloadRange r;
    r.offset = p.record.partition_offset;
    r.size = p.record.partition_size;
    r.checksum_ok = p.payload_checksum == Check::ok;
    return r;
}

}  // namespace rompack_tool
