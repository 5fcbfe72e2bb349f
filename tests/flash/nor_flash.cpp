/*
 * Serves flash requests from a byte vector in memory: free functions taking a void* context
 * forward the calls of an Mtd_Device table to the NorFlash that built it. open_device hands out a
 * descriptor, and the other device calls look it up to find the partition, which selects a range
 * of the chip and an erase size. Fault settings are consulted during each request, so a test can
 * change them between calls. Once a power cut sets dead, opens, info requests, erases, writes and
 * reads fail with EIO until restore_power.
 */
#include "nor_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "tools/devsim/nor/nor_rules.h"

namespace flashtest {

namespace {

NorFlash* flash(void* context) {
    return static_cast<NorFlash*>(context);
}

int seam_open(void* c, int index) {
    return flash(c)->open_device(index);
}
int seam_close(void* c, int fd) {
    return flash(c)->close_device(fd);
}
int seam_get_info(void* c, int fd, mtd_info_user* info) {
    return flash(c)->get_info(fd, info);
}
int seam_erase(void* c, int fd, const erase_info_user* region) {
    return flash(c)->erase(fd, region);
}
ssize_t seam_write(void* c, int fd, const void* data, size_t size) {
    return flash(c)->write(fd, data, size);
}
ssize_t seam_read(void* c, int fd, void* out, size_t size, uint64_t offset) {
    return flash(c)->read(fd, out, size, offset);
}
int seam_probe(void* c, int fd) {
    return flash(c)->relocation_probe(fd);
}
int seam_relocate(void* c, int fd, const mtd_relocation* record) {
    return flash(c)->relocate(fd, record);
}
// With -1 as output, a block copy command is not recognised and ends with status 127, since shell
// wants a descriptor to copy into.
int seam_shell(void* c, const char* command) {
    return flash(c)->shell(command, -1);
}
int seam_shell_to(void* c, const char* command, int out) {
    return flash(c)->shell(command, out);
}
void seam_pause(void* c, unsigned) {
    ++flash(c)->pauses;
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

NorFlash::NorFlash(uint32_t size, uint32_t erase_size)
    : chip(size, 0xFF), layout(nor::kPartitions) {
    erase_sizes.fill(erase_size);
}

NorFlash::~NorFlash() = default;

// The table holds pointers into this object's own strings, so the paths are assigned first and the
// result is usable only while this object lives. A second call rewrites the same table and can
// invalidate path pointers taken earlier.
const Mtd_Device* NorFlash::device(const std::string& folder) {
    layout_path_ = folder + "/mtd.conf";
    block3_path_ = folder + "/mtdblock3";
    block4_path_ = folder + "/mtdblock4";
    device_ = Mtd_Device{.context = this,
                         .open = seam_open,
                         .close = seam_close,
                         .get_info = seam_get_info,
                         .erase = seam_erase,
                         .write = seam_write,
                         .read = seam_read,
                         .relocation_probe = seam_probe,
                         .relocate = seam_relocate,
                         .shell = seam_shell,
                         .shell_to = seam_shell_to,
                         .pause = seam_pause,
                         .layout_path = layout_path_.c_str(),
                         .block3_path = block3_path_.c_str(),
                         .block4_path = block4_path_.c_str()};
    return &device_;
}

// Returns a copy taken through the current map, so after a relocate it shows the new range. An
// index outside 0 to 9 throws from at().
std::vector<uint8_t> NorFlash::partition(int index) const {
    const Region r = layout.at(static_cast<size_t>(index));
    return std::vector<uint8_t>(chip.begin() + r.start, chip.begin() + r.end);
}

// Overwrites the chip directly: no ANDing, no log entry, no fault. The bytes must fit in the
// partition, as the length is not checked.
void NorFlash::fill(int index, const std::vector<uint8_t>& bytes) {
    const Region r = layout.at(static_cast<size_t>(index));
    std::memcpy(chip.data() + r.start, bytes.data(), bytes.size());
}

// The pointers refer to elements of log, so a later request that appends to it may invalidate
// them.
std::vector<const Event*> NorFlash::events(const std::string& kind) const {
    std::vector<const Event*> v;
    for (const Event& e : log) {
        if (e.kind == kind) {
            v.push_back(&e);
        }
    }
    return v;
}

// Chip contents, open descriptors and written_total stay as they were.
void NorFlash::restore_power() {
    dead = false;
    power_cut_after_bytes = -1;
}

// The result points into opens_ and is good only until the next open or close.
NorFlash::Open* NorFlash::find(int fd) {
    for (auto& [f, o] : opens_) {
        if (f == fd) {
            return &o;
        }
    }
    return nullptr;
}

// Logged before the checks, so refused attempts count as open events too.
int NorFlash::open_device(int index) {
    log.push_back({"open", index, 0, 0});
    if (index < 0 || index >= 10 || missing[static_cast<size_t>(index)]) {
        return fail(ENOENT);
    }
    if (dead) {
        return fail(EIO);
    }
    // Numbers are not reused, so a closed descriptor gets EBADF instead of reaching a later open.
    // Each open starts with its own position at 0.
    const int fd = next_fd_++;
    opens_.push_back({fd, Open{index, 0}});
    ++open_now;
    return fd;
}

int NorFlash::close_device(int fd) {
    for (auto it = opens_.begin(); it != opens_.end(); ++it) {
        if (it->first == fd) {
            opens_.erase(it);
            --open_now;
            return 0;
        }
    }
    return fail(EBADF);
}

int NorFlash::get_info(int fd, mtd_info_user* info) {
    Open* o = find(fd);
    if (o == nullptr) {
        return fail(EBADF);
    }
    log.push_back({"info", o->index, 0, 0});
    if (info_fails || dead) {
        return fail(EIO);
    }
    const Region r = layout[static_cast<size_t>(o->index)];
    *info = mtd_info_user{};
    info->type = MTD_NORFLASH;
    info->size = r.end - r.start;
    info->erasesize = erase_sizes[static_cast<size_t>(o->index)];
    info->writesize = 1;
    return 0;
}

int NorFlash::erase(int fd, const erase_info_user* region) {
    Open* o = find(fd);
    if (o == nullptr) {
        return fail(EBADF);
    }
    if (dead) {
        return fail(EIO);
    }
    const Region r = layout[static_cast<size_t>(o->index)];
    const uint32_t eb = erase_sizes[static_cast<size_t>(o->index)];
    // The range is relative to the partition. An empty erase succeeds without a log entry.
    switch (nor::check_erase(region->start, region->length, r.end - r.start, eb)) {
        case nor::Erase::invalid:
            return fail(EINVAL);
        case nor::Erase::empty:
            return 0;
        case nor::Erase::whole_blocks:
            break;
    }
    // A failing block fails the whole request here, before any block is erased.
    if (o->index == erase_fail_partition &&
        nor::before_bad_block(erase_fail_block, eb, region->start, region->length) <
            region->length) {
        return fail(EIO);
    }
    nor::erase(chip.data() + r.start + region->start, region->length);
    log.push_back({"erase", o->index, region->start, region->length});
    return 0;
}

ssize_t NorFlash::write(int fd, const void* data, size_t size) {
    Open* o = find(fd);
    if (o == nullptr) {
        return fail(EBADF);
    }
    if (dead) {
        return fail(EIO);
    }
    // Tested before empty_writes: with both set to 1, the first write fails with EINTR, the second
    // returns 0 and the third stores data.
    if (eintr_writes > 0) {
        --eintr_writes;
        return fail(EINTR);
    }
    if (empty_writes > 0) {
        --empty_writes;
        return 0;
    }
    const Region r = layout[static_cast<size_t>(o->index)];
    const ssize_t fits = nor::write_span(o->position, size, r.end - r.start);
    if (fits < 0) {
        return fail(static_cast<int>(-fits));
    }
    size_t n = static_cast<size_t>(fits);
    // Shortened before the failing-block test, so that test sees only the bytes this call would
    // store.
    if (write_limit > 0 && n > write_limit) {
        n = write_limit;
    }
    // A failing block fails the whole request here, before any byte lands.
    if (o->index == write_fail_partition &&
        nor::before_bad_block(write_fail_block, erase_sizes[static_cast<size_t>(o->index)],
                              o->position, n) < n) {
        return fail(EIO);
    }
    const nor::CutAfter power{power_cut_after_bytes, written_total};
    // Must be asked with the full n, before the next line cuts it to what still lands.
    const bool cut = power.reached_by(static_cast<long long>(n));
    n = power.allowed(n);
    const uint64_t at = r.start + o->position;
    nor::program(chip.data() + at, static_cast<const uint8_t*>(data), n);
    // Intersects the written range with the stuck cells, both in chip addresses. Writing 0x100
    // bytes at 0x1000 with cells stuck from 0x1080 to 0x2000 gives 0x1080 to 0x1100, so 0x80 bytes
    // are masked. The default empty range never overlaps.
    const uint64_t stuck = std::max(at, stuck_from), stuck_end = std::min(at + n, stuck_to);
    if (stuck < stuck_end) {
        nor::hold_low(chip.data() + stuck, stuck_end - stuck, stuck_mask);
    }
    if (n > 0) {
        log.push_back({"write", o->index, o->position, n});
    }
    // Position and total advance even when the cut then makes the call fail, so they account for
    // the bytes that landed.
    o->position += n;
    written_total += static_cast<long long>(n);
    if (cut) {
        dead = true;
        return fail(EIO);
    }
    return static_cast<ssize_t>(n);
}

// Takes its offset from the caller and leaves the descriptor's write position alone. A read at or
// past the end returns 0 and is not logged.
ssize_t NorFlash::read(int fd, void* out, size_t size, uint64_t offset) {
    Open* o = find(fd);
    if (o == nullptr) {
        return fail(EBADF);
    }
    if (dead) {
        return fail(EIO);
    }
    const Region r = layout[static_cast<size_t>(o->index)];
    const uint64_t psize = r.end - r.start;
    if (offset >= psize) {
        return 0;
    }
    const size_t n = nor::read_span(offset, size, psize);
    std::memcpy(out, chip.data() + r.start + offset, n);
    log.push_back({"read", o->index, offset, n});
    return static_cast<ssize_t>(n);
}

int NorFlash::relocation_probe(int fd) {
    Open* o = find(fd);
    if (o == nullptr) {
        return fail(EBADF);
    }
    log.push_back({"probe", o->index, 0, 0});
    if (!relocation_supported || probe_refused[static_cast<size_t>(o->index)]) {
        return fail(EINVAL);
    }
    return 0;
}

// Only the map changes; no chip bytes are moved. The record is in chip addresses: offset 0x60000
// with size 0x20000 makes the partition 0x60000 to 0x80000, end excluded.
int NorFlash::relocate(int fd, const mtd_relocation* record) {
    Open* o = find(fd);
    if (o == nullptr) {
        return fail(EBADF);
    }
    const uint32_t eb = erase_sizes[static_cast<size_t>(o->index)];
    if (!relocation_supported || relocate_refused[static_cast<size_t>(o->index)] ||
        !nor::valid_move(record->offset, record->size, eb, chip.size())) {
        log.push_back({"relocate_refused", o->index, record->offset, record->size});
        return fail(EINVAL);
    }
    layout[static_cast<size_t>(o->index)] = Region{record->offset, record->offset + record->size};
    log.push_back({"relocate", o->index, record->offset, record->size});
    return 0;
}

// Returns a status in the form of system(3), with the exit code in the high byte: 1 << 8 is exit
// code 1. Commands are recorded even if none of the cases below matches.
int NorFlash::shell(const char* command, int out) {
    commands.emplace_back(command);
    if (echo_shell) {  // where it ran among the log lines (both on stdout)
        std::printf("[sh] %s\n", command);
        std::fflush(stdout);
    }
    int n = -1;
    int used = 0;
    // %n stores how many characters were consumed and does not add to sscanf's count, so the test
    // for the terminator at that place rejects a command with trailing text.
    if (std::sscanf(command, "/tmp/bin/cat /dev/mtdblock/%d%n", &n, &used) == 1 &&
        command[used] == '\0' && n >= 0 && n < 10 && out >= 0) {
        const bool faulty = block_copy_fault_partition < 0 || block_copy_fault_partition == n;
        if (block_copy_fails && faulty) {
            return 1 << 8;
        }
        std::vector<uint8_t> bytes = partition(n);
        // A partition of 65536 bytes with block_copy_short 16 keeps 65520. A negative shortage
        // counts as 0, and one above the size keeps nothing.
        const size_t keep =
            bytes.size() -
            (faulty ? std::min(bytes.size(), static_cast<size_t>(std::max(block_copy_short, 0)))
                    : 0);
        // Flips the bit in the copy, not in the chip; a position beyond the kept bytes has no
        // effect.
        if (faulty && block_copy_flip >= 0 && static_cast<size_t>(block_copy_flip) < keep) {
            bytes[static_cast<size_t>(block_copy_flip)] ^= 0x01;
        }
        size_t done = 0;
        while (done < keep) {
            // The system's write, not the member of that name. It may accept only part, hence the
            // loop.
            const ssize_t w = ::write(out, bytes.data() + done, keep - done);
            if (w <= 0) {
                return 1 << 8;
            }
            done += static_cast<size_t>(w);
        }
        log.push_back({"copy", n, 0, keep});
        // Runs once the output is complete but before the caller sees the status, so a test can
        // change the chip or the faults in between.
        if (after_copy) {
            after_copy(n);
        }
        return 0;
    }
    if (std::strcmp(command, "/tmp/bin/umount /etc/; /tmp/bin/umount /config/") == 0) {
        return umount_status;
    }
    return 127 << 8;
}

}  // namespace flashtest
