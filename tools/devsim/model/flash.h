// The NOR flash of the simulated device: one image file mapped into memory,
// the kernel's ten-partition map over it, and the rules of NOR programming.
// Every operation takes a partition index and an offset inside that
// partition, as the MTD char and block devices do.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/journal.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/timeline.h"
#include "tools/devsim/nor/nor_rules.h"

namespace devsim {

// The rules of NOR programming themselves are in tools/devsim/nor, shared with
// the flash tests' in-memory chip; this holds the image, the map, the faults'
// timeline and the digests around them.
class Flash {
  public:
    Flash(const Profile& profile, Timeline& timeline);
    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    // Maps image_path, creating it erased (all 0xFF) when absent, with the
    // profile's partition images in place. An existing image must have the
    // profile's flash size.
    bool open(const std::string& image_path, std::string& error);
    // An image for one run alone, gone with it: in memory, erased, with the
    // profile's partition images in place. A block that was never written
    // takes no memory and no time: it reads as erased until its first write.
    bool open_in_memory(std::string& error);
    // An existing image for this process alone, copied on write: what
    // changes stays in memory and the file stays as it was (a replay that
    // needs no folder of its own).
    bool open_private(const std::string& image_path, std::string& error);
    void flush();  // msync the image (nothing to do for one in memory)

    // Called once, on a thread of its own, when the power cut fires.
    void set_power_cut_handler(std::function<void()> fn);
    // Called once, at the very moment of the cut, on the thread of the flash
    // request that cut it, under the flash lock and before that request is
    // answered: the device must stop before it can do one more thing. It must
    // not call back into the model (killing the device is what it is for).
    void set_power_cut_immediate(std::function<void()> fn);
    bool dead() const;
    // Waits for the power-cut handler to return (not from the handler itself).
    void join_power_cut();

    void set_layout(const std::array<Region, 10>& layout);
    std::array<Region, 10> layout() const;
    Region region(int index) const;

    // The MTD requests. Results are 0 / a byte count, or -errno.
    int erase(int index, uint32_t start, uint32_t length);
    // NOR programming through /dev/mtdN: each byte becomes old AND new; bytes
    // that needed a 0 bit to become 1 are counted as NOR violations. `open_id`
    // groups the writes of one open file for the timeline.
    ssize_t program(int index, uint64_t offset, const uint8_t* data, size_t size, uint64_t open_id);
    // /dev/mtdblock/N: the block driver erases and rewrites whole blocks, so a
    // write simply replaces the bytes.
    ssize_t replace(int index, uint64_t offset, const uint8_t* data, size_t size, uint64_t open_id);
    // Counted per partition: every request, and the bytes it returned.
    ssize_t read(int index, uint64_t offset, uint8_t* out, size_t size);
    // The relocation request: the new region must lie inside the flash on
    // erase-block boundaries and hold at least one block. A move is one
    // operation of the power-cut count; the caller ends it with end_op() once
    // the boot environment follows the new map.
    int relocate(int index, uint32_t flash_offset, uint32_t size);

    // An operation outside the flash that survives a power cut (a line of
    // the boot environment, `line` as the driver keeps it), counted with the
    // flash's own: dead when the power is gone, or goes now, before it; torn
    // when power_cut_at falls inside it, `fraction` of the way (the caller
    // leaves what the torn rule says); whole otherwise. end_op() cuts the
    // power after a torn one, or when it was the last one the profile allows.
    enum class OpStart { dead, whole, torn };
    OpStart begin_op(const std::string& line, double& fraction);
    void end_op();

    // From now on every operation of the power-cut count done whole goes
    // into `journal` (which must outlive the flash), with the device time of
    // its request; time_last_ops() then gives the ones the last request
    // made the chip's time, spread evenly over [start, end].
    void record_journal(Journal* journal);
    void time_last_ops(double start, double end);
    // The digests of the start are not wanted (a replay): none are taken,
    // and sha256() works each one out when asked.
    void skip_start_digests();

    PartitionStats stats(int index) const;
    // The partition's digest now.
    std::string sha256(int index) const;
    // Its digest as the run found it: its region then, its bytes before the
    // run's first change. Taken at the first change (or when first asked),
    // so the image is read only when someone wants to know.
    std::string start_sha256(int index);
    // Takes those digests now on a thread of its own, while the device starts
    // (a change that comes first waits for them).
    void take_start_digests_in_background();
    std::vector<uint8_t> bytes(int index) const;

  private:
    struct Counters {
        uint64_t erased_blocks = 0, written_bytes = 0, nor_violations = 0;
        uint64_t read_requests = 0, read_bytes = 0;
    };
    // The profile's power cuts and what this run has spent of each.
    nor::CutAfter bytes_cut() const;
    nor::CutAfter blocks_cut() const;
    nor::CutAfter ops_cut() const;
    void cut_power();  // with mutex_ held
    // power_cut_at falls inside the next operation to be counted (with
    // mutex_ held).
    bool torn_at_locked() const {
        return profile_.power_cut_at_op >= 1 && ops_total_ + 1 == profile_.power_cut_at_op;
    }
    void journal_locked(JournalOp op);
    // A flash request begins: the operations it journals are the ones
    // time_last_ops() times.
    void mark_request_locked();
    ssize_t store(int index, uint64_t offset, const uint8_t* data, size_t size, uint64_t open_id,
                  bool nor);
    bool place_partition_images(std::string& error);
    // Bytes [at, at + size) of the image made real (blocks never written
    // filled with erased bytes first) and counted as changed by this run.
    uint8_t* writable_locked(uint64_t at, uint64_t size);
    void erase_locked(uint64_t at, uint64_t size);
    // Maps the image open on fd (closed here) as the chip, MAP_SHARED or
    // MAP_PRIVATE.
    bool map_file(int fd, int flags, const std::string& path, std::string& error);
    bool blank_block(size_t block) const { return !blank_.empty() && blank_[block] != 0; }
    bool all_blank_locked(Region r) const;
    // Calls fn(pointer or nullptr for erased bytes never written, length)
    // over [r.start, r.end), in order.
    template <typename Fn>
    void for_each_piece_locked(Region r, Fn fn) const;
    std::string digest_locked(Region r) const;
    void take_start_digests_locked();
    void join_digests();
    // The write_corrupt fault on bytes just stored at partition offset
    // `offset` (with mutex_ held).
    void corrupt_stored(int index, uint64_t offset, size_t n);

    const Profile& profile_;
    Timeline& timeline_;
    mutable std::mutex mutex_;
    uint8_t* image_ = nullptr;
    size_t size_ = 0;
    bool in_memory_ = false;
    // Per erase block: never written (in memory only; it holds erased bytes
    // without storing them), and changed since the start digests were taken.
    std::vector<uint8_t> blank_, changed_;
    bool started_ = false;  // the start digests are taken
    std::array<Region, 10> start_layout_{};
    std::array<std::string, 10> start_digests_;
    std::mutex digest_thread_mutex_;
    std::thread digest_thread_;
    std::array<Region, 10> layout_{};
    std::array<Counters, 10> counters_{};
    long long bytes_total_ = 0, blocks_total_ = 0, ops_total_ = 0;
    bool dead_ = false;
    bool torn_ = false;  // the operation begun is the torn one: the cut falls at its end
    Journal* journal_ = nullptr;
    size_t untimed_ = 0;  // journal_->ops[untimed_..] are the last request's
    std::function<void()> on_power_cut_;
    std::function<void()> on_power_cut_now_;
    std::thread cut_thread_;
};

}  // namespace devsim
