/*
 * Turns a manifest and its payload files into the bytes of a ROM pack, and judges the bytes of an
 * existing pack. Building runs in two calls: load_payloads reads the files, then build_pack fixes
 * the layout, copies the payloads, seals each partition header and stores the ROM header last,
 * because its checksum covers what follows it. The result goes through examine_pack before it is
 * returned, so building and inspecting share one set of rules. examine_pack turns the outcome of
 * the rule walk into a PackView, and locate_payload answers from that view alone.
 */
#include "tools/rompack/pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "rompack/pack_rules.h"
#include "tools/rompack/files.h"

namespace rompack_tool {

namespace {

constexpr uint64_t kMaxPackLength = UINT32_MAX;  // offsets and sizes are 32-bit words

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16. Working in 64 bits keeps a length
// near 4 GiB from wrapping to a small number.
uint64_t align4(uint64_t n) {
    return (n + 3) & ~uint64_t{3};
}

std::string file_fault(const PartitionEntry& p, const std::string& why) {
    return "[" + p.section + "] file = \"" + p.file_text + "\": " + p.file.string() + ": " + why;
}

}  // namespace

std::string version_text(uint32_t version) {
    char text[kVersionTextSize];
    return rom_version_text(version, text, sizeof text);
}

// Entry k of the result belongs to partition k, which build_pack relies on. Stops at the first
// file that cannot be read, and no partial list is returned. The length limit is per file;
// build_pack checks the sum.
std::optional<std::vector<Payload>> load_payloads(const Manifest& manifest, std::string& error) {
    std::vector<Payload> payloads;
    for (const auto& p : manifest.partitions) {
        std::string why;
        auto bytes = read_regular_file(p.file, kMaxPackLength, why);
        if (!bytes) {
            error = file_fault(p, why);
            return std::nullopt;
        }
        Payload payload;
        payload.bytes = std::move(*bytes);
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::optional<std::vector<unsigned char>> build_pack(const Manifest& manifest,
                                                     const std::vector<Payload>& payloads,
                                                     std::vector<std::string>& warnings,
                                                     std::string& error) {
    const RomFields& rom = manifest.rom;
    const auto count = static_cast<uint32_t>(manifest.partitions.size());
    // The loops below index manifest.partitions and payloads with the same k, so their lengths
    // must agree before anything is laid out.
    if (count > static_cast<uint32_t>(kMaxPartitions) || payloads.size() != count) {
        error = "more than " + std::to_string(kMaxPartitions) + " partitions";
        return std::nullopt;
    }
    // header_size leaves out 12 bytes of the stored header, so 128 puts the table at 140 and 56
    // puts it at 68. A header_size that is a multiple of 4 keeps the table on a word boundary.
    const uint64_t table_at = 12 + uint64_t{rom.header_size};
    const uint64_t header_bytes = 12 + uint64_t{kCurrentPartitionHeaderSize};

    // Layout: payloads in manifest order after the table, each on a word boundary.
    std::vector<uint64_t> offsets;
    uint64_t end = table_at + count * header_bytes;
    for (const auto& payload : payloads) {
        // With end at 200, a 5-byte payload gets offset 200 and moves end to 205; the next one
        // starts at 208. An empty payload takes no room, so the one after it can share its offset.
        end = align4(end);
        offsets.push_back(end);
        end += payload.bytes.size();
    }
    end = align4(end);
    // The device reads a whole 140-byte record even from a shorter header.
    if (end < kRomHeaderRecordSize) {
        // For example, header_size 56 with no partitions ends at 68 and grows to 140. The added
        // zeros count towards rom_size and the ROM checksum, as both follow from end.
        end = kRomHeaderRecordSize;
    }
    // Must come before the casts to uint32_t further down: each offset and size is at most end, so
    // this one test keeps them from being cut short.
    if (end > kMaxPackLength) {
        error = "the pack would be " + std::to_string(end) + " bytes: above the format's 4 GiB";
        return std::nullopt;
    }
    // Two payloads for one flash partition: the device burns both, the later
    // one last. Legal, but rarely what was meant.
    for (uint32_t a = 0; a < count; ++a) {
        // Each pair is looked at once, so three partitions with one id give three warnings. A
        // warning does not stop the build.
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
        const auto& part = manifest.partitions[k];
        const auto& bytes = payloads[k].bytes;
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for 0 bytes.
        if (!bytes.empty()) {
            std::memcpy(pack.data() + offsets[k], bytes.data(), bytes.size());
        }
        Partition_Header h{};
        h.magic_num = kPartitionMagic;
        h.partition_header_size = kCurrentPartitionHeaderSize;
        h.partition_type = part.partition_type;
        h.process_type = part.process_type;
        h.partition_data_type = part.data_type;
        h.partition_id = part.id;
        h.partition_version = part.version;
        h.partition_size = static_cast<uint32_t>(bytes.size());
        // Summed from the copy in the pack, so it must follow the memcpy above. The division drops
        // a partial word: 5 bytes give 1 word, and the fifth byte is covered only by the ROM
        // checksum.
        h.partition_checksum = word_checksum(pack.data() + offsets[k], h.partition_size / 4);
        h.partition_offset = static_cast<uint32_t>(offsets[k]);
        unsigned char* at = pack.data() + table_at + k * header_bytes;
        if (partition_header_store(&h, at, header_bytes) < 0) {
            error = "[" + part.section + "]: cannot seal the partition header";
            return std::nullopt;
        }
    }

    // Built after the table and payloads are in place, because rom_checksum is taken over those
    // bytes; a later change past table_at would break it.
    Rom_Header plain{};
    plain.magic_num = kRomMagic;
    plain.rom_header_size = rom.header_size;
    plain.rom_type = rom.rom_type;
    plain.process_type = rom.process_type;
    plain.partition_num = count;
    plain.device_id = rom.device_id;
    plain.oem_id = rom.oem_id;
    plain.rom_version = rom.rom_version;
    // Counts what follows the ROM header, padding included: a 1000-byte pack with table_at 140 has
    // rom_size 860, which is 215 words.
    plain.rom_size = static_cast<uint32_t>(end - table_at);
    plain.rom_checksum = word_checksum(pack.data() + table_at, plain.rom_size / 4);
    std::memcpy(plain.match_id, rom.match_id.data(), sizeof plain.match_id);
    plain.mid_version = rom.mid_version;
    plain.sw_protect = rom.sw_protect;
    plain.tail_magic_num = kRomMagic;
    plain.scramble_key = rom.scramble_key;
    // The result must equal table_at: a shorter or longer header would not meet the table that is
    // already in place.
    if (rom_header_store(&plain, pack.data(), table_at) != static_cast<int>(table_at)) {
        error = "[rom] header_size = \"" + std::to_string(rom.header_size) +
                "\": cannot store a header of that size";
        return std::nullopt;
    }

    // Read it back as the device will: every field must come out as planned.
    PackView view = examine_pack(pack.data(), pack.size());
    // Code 0 vouches for the magics, the partition count and the checksums. Those rules do not
    // compare the other fields with the manifest, so a value lost in storing would pass them;
    // hence the field-by-field test.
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

namespace {

// past_end wins over the verdict: a ROM checksum whose range leaves the pack can be ROMPACK_BAD
// for first_broken, yet is unread here, since there is no full sum to call wrong.
Check check_of(const Rompack_Rule& rule) {
    // A range past the pack is named by the detail; the rule itself was not read.
    if (rule.verdict == ROMPACK_UNREAD || rule.past_end) {
        return Check::unread;
    }
    return rule.verdict == ROMPACK_OK ? Check::ok : Check::bad;
}

std::string range_text(const Rompack_Rule& rule) {
    return "[" + std::to_string(rule.begin) + ", " + std::to_string(rule.end) + ")";
}

// What the first broken rule, in the device's order, found.
std::string first_broken(const Rompack_Pack_Rules& r) {
    const std::string of_pack = " past the pack's " + std::to_string(r.length) + " bytes";
    // The walk goes on past a broken rule, so several can be ROMPACK_BAD at once. The tests below
    // must keep the device's order, or the text would describe another rule than the code in
    // PackView does.
    auto broken = [](const Rompack_Rule& rule) { return rule.verdict == ROMPACK_BAD; };
    if (broken(r.magic)) {
        if (r.magic.past_end) {
            return "the pack is " + std::to_string(r.length) + " bytes: no room for its first word";
        }
        return "first word " + hex(r.magic.found) + " is not the ROM magic " + hex(r.magic.wanted);
    }
    if (broken(r.record)) {
        return "ROM header " + range_text(r.record) + of_pack;
    }
    if (broken(r.header_size)) {
        return "rom_header_size " + std::to_string(r.header_size.found) +
               ": above the largest the device reads (" + std::to_string(r.header_size.wanted) +
               ")";
    }
    if (broken(r.tail_magic)) {
        return "tail_magic_num " + hex(r.tail_magic.found) + " is not " + hex(r.tail_magic.wanted);
    }
    if (broken(r.partition_num)) {
        return "partition_num " + std::to_string(r.partition_num.found) + " is above " +
               std::to_string(r.partition_num.wanted);
    }
    if (broken(r.header_checksum)) {
        if (r.header_checksum.past_end) {
            return "header checksum range " + range_text(r.header_checksum) + of_pack;
        }
        return "header checksum comes out " + hex(r.header_checksum.found) + ", not 0";
    }
    if (broken(r.rom_checksum)) {
        if (r.rom_checksum.past_end) {
            return "ROM checksum range " + range_text(r.rom_checksum) + of_pack;
        }
        return "ROM checksum computed " + hex(r.rom_checksum.found) + ", stored " +
               hex(r.rom_checksum.wanted);
    }
    // Stops at partitions_judged and not at partition_num, which a broken pack can set to any
    // value. Numbers are shown from 1, like the manifest's sections.
    for (uint32_t k = 0; k < r.partitions_judged; ++k) {
        const Rompack_Partition_Rules& p = r.partitions[k];
        const std::string name = "partition header " + std::to_string(k + 1);
        const std::string payload = "payload " + std::to_string(k + 1);
        if (broken(p.header)) {
            return name + " " + range_text(p.header) + of_pack;
        }
        if (broken(p.magic)) {
            return name + ": magic " + hex(p.magic.found) + " is not " + hex(p.magic.wanted);
        }
        if (broken(p.header_checksum)) {
            if (p.header_checksum.past_end) {
                return name + " checksum range " + range_text(p.header_checksum) + of_pack;
            }
            return name + ": checksum comes out " + hex(p.header_checksum.found) + ", not 0";
        }
        if (broken(p.payload_checksum)) {
            if (p.payload_checksum.past_end) {
                return payload + " " + range_text(p.payload_checksum) + of_pack;
            }
            return payload + " checksum computed " + hex(p.payload_checksum.found) + ", stored " +
                   hex(p.payload_checksum.wanted);
        }
        if (broken(p.partition_id)) {
            return name + ": partition_id " + std::to_string(p.partition_id.found) +
                   " is neither a flash partition (0 to 9) nor a file (255 on)";
        }
        if (broken(p.partition_type)) {
            return name + ": flash partition has partition_type " +
                   std::to_string(p.partition_type.found) + ", not 0";
        }
    }
    return "";
}

}  // namespace

PackView examine_pack(const unsigned char* data, uint64_t length) {
    PackView v;
    v.length = length;
    Rompack_Pack_Rules rules;
    Partition_Header records[kMaxPartitions];
    // The device's own walk over the pack's rules, going on past a broken one.
    v.code =
        rompack_pack_rules(data, static_cast<size_t>(length), &v.header, records, &rules, nullptr);
    v.detail = first_broken(rules);
    // Hangs on the header_size rule alone, so a header with a wrong tail magic or checksum still
    // counts as read and can be shown.
    v.header_read = rules.header_size.verdict == ROMPACK_OK;
    v.magic = check_of(rules.magic);
    v.tail_magic = check_of(rules.tail_magic);
    v.partition_num = check_of(rules.partition_num);
    v.header_checksum = check_of(rules.header_checksum);
    v.header_checksum_computed = rules.header_checksum.found;
    v.rom_checksum = check_of(rules.rom_checksum);
    v.rom_checksum_computed = rules.rom_checksum.found;
    for (uint32_t k = 0; k < rules.partitions_judged; ++k) {
        const Rompack_Partition_Rules& r = rules.partitions[k];
        PartitionView pv;
        pv.at = r.header.begin;
        pv.header_in_range = r.header.verdict == ROMPACK_OK;
        if (pv.header_in_range) {
            // Copied only when the header lies in the pack; otherwise pv.record stays zeroed and
            // its checks stay unread.
            pv.record = records[k];
            pv.magic = check_of(r.magic);
            pv.header_checksum = check_of(r.header_checksum);
            // A payload past the end is bad here while payload_checksum below becomes unread, so
            // callers can tell a wrong range from a wrong sum.
            pv.payload_range = r.payload_checksum.past_end ? Check::bad : Check::ok;
            pv.payload_checksum = check_of(r.payload_checksum);
            pv.payload_checksum_computed = r.payload_checksum.found;
        }
        v.partitions.push_back(pv);
    }
    return v;
}

std::optional<PayloadRange> locate_payload(const PackView& view, uint32_t index,
                                           std::string& error) {
    if (view.magic != Check::ok || !view.header_read) {
        error = "not a readable ROM pack: " + view.detail;
        return std::nullopt;
    }
    // The walk may have judged fewer partitions than the header claims. With partition_num 3 but 2
    // judged, index 2 is refused and the message adds the pack's length; with partition_num 2 it
    // says only that there is no partition 3.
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
    // A wrong sum is reported and not refused, so the caller decides; an unread one counts as
    // false.
    r.checksum_ok = p.payload_checksum == Check::ok;
    return r;
}

}  // namespace rompack_tool
