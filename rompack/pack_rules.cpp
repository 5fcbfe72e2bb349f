#include "rompack/pack_rules.h"

#include <algorithm>
#include <cstring>

#include "logging/rl_log.h"
#include "result_codes/upd_msg.h"

namespace {

// Addresses are logged as 32-bit numbers, as on the target.
unsigned addr_at(const unsigned char* base, uint64_t offset) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(base) + offset);
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The ROM checksum and every payload checksum from one pass over the pack.
// The payloads normally lie inside the ROM checksum range, so reading the
// range once and the payloads again would read the pack about twice. The
// word checksum is an exclusive-or, so the sum of any range is the running
// sum at its end combined with the running sum at its start: one walk over
// the union of the ranges, stopping at each range's ends, gives them all.
// Only ranges on the same 4-byte grid as the ROM range (normally all of
// them) share the walk; a range off that grid, or one whose header reads
// differently by the time it is judged, is summed on its own when judged.
class OnePassSums {
  public:
    OnePassSums(const unsigned char* rom, size_t len, uint64_t grid)
        : rom_(rom), len_(len), grid_(grid % 4) {}

    // digest_end: where the range's digest ends (its last bytes past the
    // last whole word included); 0 for no digest.
    void add(uint64_t begin, uint64_t end, uint64_t digest_end = 0) {
        if (count_ < kRanges && begin % 4 == grid_ && end <= len_ && digest_end <= len_) {
            begin_[count_] = begin;
            end_[count_] = end;
            digest_end_[count_] = digest_end;
            ++count_;
        }
    }

    // Sums every range added, and the digest of each range that wants one,
    // from the same pieces while they are in the cache; returns the bytes
    // read.
    uint64_t run() {
        uint64_t points[2 * kRanges];
        uint32_t n = 0;
        for (uint32_t r = 0; r < count_; ++r) {
            points[n++] = begin_[r];
            points[n++] = end_[r];
        }
        std::sort(points, points + n);
        n = static_cast<uint32_t>(std::unique(points, points + n) - points);
        uint32_t running[2 * kRanges] = {};
        uint64_t read = 0;
        for (uint32_t i = 0; i + 1 < n; ++i) {
            running[i + 1] = running[i];
            if (covered(points[i], points[i + 1])) {
                running[i + 1] ^= piece(points[i], points[i + 1]);
                read += points[i + 1] - points[i];
            }
        }
        for (uint32_t r = 0; r < count_; ++r) {
            sum_[r] = running[index(points, n, begin_[r])] ^ running[index(points, n, end_[r])];
            if (digest_end_[r] > end_[r]) {
                digest_[r] = crc32c(digest_[r], rom_ + end_[r],
                                    static_cast<size_t>(digest_end_[r] - end_[r]));
            }
        }
        return read;
    }

    bool find(uint64_t begin, uint64_t end, uint32_t* sum) const {
        for (uint32_t r = 0; r < count_; ++r) {
            if (begin_[r] == begin && end_[r] == end) {
                *sum = sum_[r];
                return true;
            }
        }
        return false;
    }
    bool find_digest(uint64_t begin, uint64_t digest_end, uint32_t* digest) const {
        for (uint32_t r = 0; r < count_; ++r) {
            if (begin_[r] == begin && digest_end_[r] == digest_end && digest_end != 0) {
                *digest = digest_[r];
                return true;
            }
        }
        return false;
    }

  private:
    static constexpr uint32_t kRanges = kMaxPartitions + 1;
    static constexpr uint64_t kChunk = 16 * 1024;  // well inside the data cache

    // The word checksum of [from, to), whole words, and every digest whose
    // range holds it, chunk by chunk.
    uint32_t piece(uint64_t from, uint64_t to) {
        uint32_t sum = 0;
        for (uint64_t at = from; at < to;) {
            const uint64_t bytes = to - at < kChunk ? to - at : kChunk;
            sum ^= word_checksum(rom_ + at, static_cast<uint32_t>(bytes / 4));
            for (uint32_t r = 0; r < count_; ++r) {
                if (digest_end_[r] != 0 && begin_[r] <= at && at + bytes <= end_[r]) {
                    digest_[r] = crc32c(digest_[r], rom_ + at, static_cast<size_t>(bytes));
                }
            }
            at += bytes;
        }
        return sum;
    }

    // True when some range holds all of [from, to) (a piece between two
    // neighbouring ends is either inside a range or outside all of them).
    bool covered(uint64_t from, uint64_t to) const {
        for (uint32_t r = 0; r < count_; ++r) {
            if (begin_[r] <= from && to <= end_[r]) {
                return true;
            }
        }
        return false;
    }
    static uint32_t index(const uint64_t* points, uint32_t n, uint64_t at) {
        return static_cast<uint32_t>(std::lower_bound(points, points + n, at) - points);
    }

    const unsigned char* rom_;
    size_t len_;
    uint64_t grid_;
    uint32_t count_ = 0;
    uint64_t begin_[kRanges] = {};
    uint64_t end_[kRanges] = {};
    uint64_t digest_end_[kRanges] = {};
    uint32_t sum_[kRanges] = {};
    uint32_t digest_[kRanges] = {};
};

// The ranges the checksums will read: the ROM range and the payload of every
// header of the chain that lies in the pack (as far as the chain stays in it).
void plan_sums(OnePassSums& sums, const unsigned char* rom, size_t len, const Rom_Header& h) {
    const uint64_t rom_at = 12 + uint64_t{h.rom_header_size};
    sums.add(rom_at, rom_checksum_range_end(h.rom_header_size, h.rom_size));
    const uint32_t count = h.partition_num < static_cast<uint32_t>(kMaxPartitions)
                               ? h.partition_num
                               : static_cast<uint32_t>(kMaxPartitions);
    uint64_t p = rom_at;
    for (uint32_t k = 0; k < count && p + kPartitionHeaderRecordSize <= len; ++k) {
        Partition_Header part;
        std::memcpy(&part, rom + p, sizeof part);
        const uint64_t data_at = part.partition_offset;
        sums.add(data_at, data_at + 4 * (uint64_t{part.partition_size} / 4),
                 data_at + uint64_t{part.partition_size});
        p += 12 + uint64_t{part.partition_header_size};
    }
}

struct Walk {
    const unsigned char* rom;
    size_t len;
    Rompack_Pack_Rules* rules;
    const Rompack_Device_Steps* steps;
    const OnePassSums* sums = nullptr;

    // The checksum of the words [begin, begin + 4 * words): from the one
    // pass when it covered exactly this range, else read now.
    uint32_t checksum(uint64_t begin, uint32_t words) {
        uint32_t sum = 0;
        if (sums != nullptr && sums->find(begin, begin + 4 * uint64_t{words}, &sum)) {
            return sum;
        }
        rules->checksum_bytes += 4 * uint64_t{words};
        return word_checksum(rom + begin, words);
    }

    // The CRC-32C of [begin, end): from the one pass when it took it, else
    // read now.
    uint32_t digest(uint64_t begin, uint64_t end) {
        uint32_t d = 0;
        if (sums != nullptr && sums->find_digest(begin, end, &d)) {
            return d;
        }
        return crc32c(0, rom + begin, static_cast<size_t>(end - begin));
    }

    // Records the verdict; true when the walk goes on (the rule holds, or
    // there are no device steps to stop for).
    bool judge(Rompack_Rule& rule, bool ok, int code) {
        rule.verdict = ok ? ROMPACK_OK : ROMPACK_BAD;
        if (!ok && rules->code == 0) {
            rules->code = code;
        }
        return ok || steps == nullptr;
    }
    // A range rule: true when [begin, end) lies inside the pack.
    bool inside(Rompack_Rule& rule, uint64_t begin, uint64_t end) {
        rule.begin = begin;
        rule.end = end;
        rule.past_end = end > len;
        return !rule.past_end;
    }
    // The walk's result so far: the device stops at the first broken rule.
    int stop() const { return rules->code; }
};

void log_rom_header(const Rom_Header& h) {
    rl_log_debug("\nmagic_num: %x\n", h.magic_num);
    rl_log_debug("rom_header_size: %x\n", h.rom_header_size);
    rl_log_debug("rom_header_checksum: %x\n", h.rom_header_checksum);
    rl_log_debug("rom_type: %x\n", h.rom_type);
    rl_log_debug("process_type: %x\n", h.process_type);
    rl_log_debug("partition_num: %x\n", h.partition_num);
    rl_log_debug("device_id: %x\n", h.device_id);
    rl_log_debug("oem_id: %x\n", h.oem_id);
    rl_log_debug("rom_version: %x\n", h.rom_version);
    rl_log_debug("mid_version: %x\n", h.mid_version);
    rl_log_debug("sw_protect: %x\n", h.sw_protect);
    rl_log_debug("rom_size: %x\n", h.rom_size);
    rl_log_debug("rom_checksum: %x\n\n", h.rom_checksum);
}

void log_partition_header(const Partition_Header& part) {
    rl_log_debug("\nmagic_num: %x\n", part.magic_num);
    rl_log_debug("partition_header_size: %x\n", part.partition_header_size);
    rl_log_debug("partition_header_checksum: %x\n", part.partition_header_checksum);
    rl_log_debug("partition_type: %x\n", part.partition_type);
    rl_log_debug("process_type: %x\n", part.process_type);
    rl_log_debug("partition_data_type: %x\n", part.partition_data_type);
    rl_log_debug("partition_id: %x\n", part.partition_id);
    rl_log_debug("partition_version: %x\n", part.partition_version);
    rl_log_debug("partition_size: %x\n", part.partition_size);
    rl_log_debug("partition_checksum: %x\n", part.partition_checksum);
    rl_log_debug("partition_offset: %x\n\n\n", part.partition_offset);
}

// One partition header at p: its record, magic, header checksum, payload
// checksum and, for a flash partition, its id and type. Returns 0 to go on,
// a code to stop, or 1 when the header itself lies past the pack (the chain
// cannot be followed further).
int partition_rules(Walk& w, uint32_t k, uint64_t p, Partition_Header& part) {
    Rompack_Partition_Rules& r = w.rules->partitions[k];
    const size_t len = w.len;
    const bool header_in = w.inside(r.header, p, p + kPartitionHeaderRecordSize);
    if (!header_in) {
        rl_log_err("partition header %u at 0x%llx..0x%llx reaches past the pack's length 0x%zx\n",
                   k, ull(p), ull(p + kPartitionHeaderRecordSize), len);
        w.judge(r.header, false, UPD_MSG_PART_HEADER_RPAT_ERR);
        return w.steps != nullptr ? w.stop() : 1;
    }
    w.judge(r.header, true, 0);
    std::memcpy(&part, w.rom + p, sizeof part);
    log_partition_header(part);
    rl_log_debug("ppartition_addr:%x ppart_data_addr:%x\n", addr_at(w.rom, p),
                 addr_at(w.rom, part.partition_offset));

    r.magic.begin = p;
    r.magic.end = p + 4;
    r.magic.found = part.magic_num;
    r.magic.wanted = kPartitionMagic;
    if (!w.judge(r.magic, part.magic_num == kPartitionMagic, UPD_MSG_PART_HEADER_RPAT_ERR)) {
        return w.stop();
    }

    const uint64_t header_end = partition_header_checksum_end(p, part.partition_header_size);
    if (!w.inside(r.header_checksum, p + 8, header_end)) {
        rl_log_err(
            "partition header %u checksum range 0x%llx..0x%llx reaches past the pack's "
            "length 0x%zx\n",
            k, ull(p + 8), ull(header_end), len);
        if (!w.judge(r.header_checksum, false, UPD_MSG_PART_HEADER_RPAT_ERR)) {
            return w.stop();
        }
    } else {
        r.header_checksum.found = word_checksum(w.rom + p + 8, part.partition_header_size / 4 + 1);
        if (!w.judge(r.header_checksum, r.header_checksum.found == 0,
                     UPD_MSG_PART_HEADER_CHECKSUM_ERR)) {
            return w.stop();
        }
    }

    // The whole payload must be there: the checksum reads its whole words,
    // and the burn and the payload files take every byte of it.
    const uint64_t data_at = part.partition_offset;
    const uint64_t data_end = data_at + part.partition_size;
    r.payload_checksum.wanted = part.partition_checksum;
    if (!w.inside(r.payload_checksum, data_at, data_end)) {
        rl_log_err("partition %u payload 0x%llx..0x%llx reaches past the pack's length 0x%zx\n", k,
                   ull(data_at), ull(data_end), len);
        if (!w.judge(r.payload_checksum, false, UPD_MSG_PART_CHECKSUM_ERR)) {
            return w.stop();
        }
    } else {
        const uint32_t first_word = data_at + 4 <= len ? load_le32(w.rom + data_at) : 0;
        rl_log_debug("ppart_dat:%x :%x\n", addr_at(w.rom, data_at), first_word);
        const uint32_t sum = w.checksum(data_at, part.partition_size / 4);
        r.payload_checksum.found = sum;
        r.digest = w.digest(data_at, data_end);
        if (sum != part.partition_checksum) {
            rl_log_err("partition_checksum_cal:%x checksum:%x\n", sum, part.partition_checksum);
        }
        if (!w.judge(r.payload_checksum, sum == part.partition_checksum,
                     UPD_MSG_PART_CHECKSUM_ERR)) {
            return w.stop();
        }
    }

    if (part.partition_id < kFirstFilePartitionId) {
        r.partition_id.found = part.partition_id;
        r.partition_id.wanted = kFlashPartitionCount - 1;
        if (!w.judge(r.partition_id, part.partition_id < kFlashPartitionCount,
                     UPD_MSG_PARTITION_ID_ERROR)) {
            return w.stop();
        }
        if (r.partition_id.verdict == ROMPACK_OK) {
            r.partition_type.found = part.partition_type;
            r.partition_type.wanted = kPartitionTypeFlash;
            if (!w.judge(r.partition_type, part.partition_type == kPartitionTypeFlash,
                         UPD_MSG_PARTITION_TYPE_ERROR)) {
                return w.stop();
            }
        }
    }
    return 0;
}

}  // namespace

int rompack_pack_rules(const unsigned char* rom, size_t rom_len, Rom_Header* header,
                       Partition_Header* partitions, Rompack_Pack_Rules* rules,
                       const Rompack_Device_Steps* steps) {
    std::memset(rules, 0, sizeof *rules);
    rules->length = rom_len;
    Walk w{rom, rom_len, rules, steps};

    rules->magic.wanted = kRomMagic;
    if (!w.inside(rules->magic, 0, 4)) {
        rl_log_err("rom pack length 0x%zx holds no magic word\n", rom_len);
        w.judge(rules->magic, false, UPD_MSG_ARG_ADDR_ERR);
        return w.stop();
    }
    const uint32_t magic = load_le32(rom);
    rules->magic.found = magic;
    rl_log_debug("rom--------:0x%x\n", magic);
    if (!w.judge(rules->magic, magic == kRomMagic, UPD_MSG_ARG_ADDR_ERR)) {
        return w.stop();
    }

    if (steps != nullptr) {
        steps->header_start(steps->context);
    }
    std::memset(header, 0, sizeof *header);

    if (!w.inside(rules->record, 0, kRomHeaderRecordSize)) {
        rl_log_err("rom header 0x0..0x%x reaches past the pack's length 0x%zx\n",
                   kRomHeaderRecordSize, rom_len);
        w.judge(rules->record, false, UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
        return w.stop();
    }
    w.judge(rules->record, true, 0);
    const int read = rom_header_read(rom, header);
    rules->header_size.found = header->rom_header_size;
    rules->header_size.wanted = kMaxRomHeaderSize;
    if (read != 0) {
        rl_log_err("rom header size %u above %u: key byte or block out of the header\n",
                   header->rom_header_size, kMaxRomHeaderSize);
        w.judge(rules->header_size, false, UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
        return w.stop();
    }
    w.judge(rules->header_size, true, 0);
    const Rom_Header& h = *header;
    log_rom_header(h);

    if (h.rom_header_size >= kScrambledRomHeaderSize) {
        rules->tail_magic.begin = 0x68;
        rules->tail_magic.end = 0x6C;
        rules->tail_magic.found = h.tail_magic_num;
        rules->tail_magic.wanted = kRomMagic;
        if (!w.judge(rules->tail_magic, h.tail_magic_num == kRomMagic,
                     UPD_MSG_ROM_HEADER_RROM_ERR)) {
            return w.stop();
        }
    }
    rules->partition_num.found = h.partition_num;
    rules->partition_num.wanted = kMaxPartitions;
    if (!w.judge(rules->partition_num, h.partition_num <= static_cast<uint32_t>(kMaxPartitions),
                 UPD_MSG_PART_NUM_ERR)) {
        return w.stop();
    }

    const uint32_t header_words = h.rom_header_size / 4 + 1;
    rl_log_debug("\npaddr:%x pdat:%x\n", addr_at(rom, 0), addr_at(rom, 0));
    rl_log_debug("len:%x\n", header_words);
    const uint64_t header_end = rom_header_checksum_end(h.rom_header_size);
    if (!w.inside(rules->header_checksum, 8, header_end)) {
        rl_log_err("rom header checksum range 0x8..0x%llx reaches past the pack's length 0x%zx\n",
                   ull(header_end), rom_len);
        if (!w.judge(rules->header_checksum, false, UPD_MSG_ROM_HEADER_CHECKSUM_ERR)) {
            return w.stop();
        }
    } else {
        rules->header_checksum.found = word_checksum(rom + 8, header_words);
        if (!w.judge(rules->header_checksum, rules->header_checksum.found == 0,
                     UPD_MSG_ROM_HEADER_CHECKSUM_ERR)) {
            return w.stop();
        }
    }

    const uint64_t rom_at = 12 + uint64_t{h.rom_header_size};
    OnePassSums sums(rom, rom_len, rom_at);
    plan_sums(sums, rom, rom_len, h);
    rules->checksum_bytes += sums.run();
    w.sums = &sums;
    const uint32_t rom_words = h.rom_size / 4;
    const uint64_t rom_end = rom_checksum_range_end(h.rom_header_size, h.rom_size);
    rules->rom_checksum.wanted = h.rom_checksum;
    if (!w.inside(rules->rom_checksum, rom_at, rom_end)) {
        rl_log_err("rom checksum range 0x%llx..0x%llx reaches past the pack's length 0x%zx\n",
                   ull(rom_at), ull(rom_end), rom_len);
        if (!w.judge(rules->rom_checksum, false, UPD_MSG_ROM_CHECKSUM_ERR)) {
            return w.stop();
        }
    } else {
        rl_log_debug("\npdat:%x len:%x\n", addr_at(rom, rom_at), rom_words);
        rules->rom_checksum.found = w.checksum(rom_at, rom_words);
        // rom_end is at least 12, so both words lie inside the pack.
        rl_log_debug("last dat:%x %x\n", load_le32(rom + rom_end - 4),
                     load_le32(rom + rom_end - 8));
        if (!w.judge(rules->rom_checksum, rules->rom_checksum.found == h.rom_checksum,
                     UPD_MSG_ROM_CHECKSUM_ERR)) {
            return w.stop();
        }
    }

    if (steps != nullptr) {
        const int result = steps->before_partitions(steps->context);
        if (result != 0) {
            rules->code = result;
            return result;
        }
    }

    // Beyond 16 (a broken count the tool goes on with) the records end.
    const uint32_t count = h.partition_num < static_cast<uint32_t>(kMaxPartitions)
                               ? h.partition_num
                               : static_cast<uint32_t>(kMaxPartitions);
    rl_log_debug("headers size:0x%x\n",
                 kRomHeaderRecordSize + kPartitionHeaderRecordSize * h.partition_num);
    std::memset(partitions, 0, sizeof(Partition_Header) * count);
    uint64_t p = rom_at;
    for (uint32_t k = 0; k < count; ++k) {
        rules->partitions_judged = k + 1;
        Partition_Header& part = partitions[k];
        const int result = partition_rules(w, k, p, part);
        if (result == 1) {
            break;  // the header chain leaves the pack
        }
        if (result != 0) {
            return result;
        }
        if (steps != nullptr) {
            const int step = steps->partition(steps->context, k, &part);
            if (step != 0) {
                rules->code = step;
                return step;
            }
        }
        p += 12 + uint64_t{part.partition_header_size};
    }
    return rules->code;
}
