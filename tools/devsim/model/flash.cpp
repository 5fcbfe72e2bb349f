/*
 * Simulates a partitioned NOR flash chip as one memory-mapped image, with bad blocks, corrupted
 * writes and a power cut that can come between operations or inside one. One of the open methods
 * maps the image first. Erases, writes and moves then find their partition in layout_, work out
 * how much may land, change the state, and record counters, timeline events and journal entries.
 * Requests run under mutex_, which the _locked helpers expect to be held already. Start digests
 * are taken before the first change, so that sha256() can reuse them. Once dead_ is set, requests
 * fail with -EIO.
 */
#include "tools/devsim/model/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tools/devsim/nor/nor_rules.h"
#include "tools/devsim/support/digests.h"

namespace devsim {

Flash::Flash(const Profile& profile, Timeline& timeline)
    : profile_(profile), timeline_(timeline), layout_(profile.partitions) {}

// Both threads are joined before the unmapping, because the digest thread reads image_ and the
// power-cut handler may still be using this object.
Flash::~Flash() {
    join_power_cut();
    join_digests();
    if (image_ != nullptr) {
        if (!in_memory_)
            msync(image_, size_, MS_SYNC);
        munmap(image_, size_);
    }
}

// A kept image is used as it is. A new one is made complete under a
// temporary name (its space reserved up front, so that a full disk is one
// clear error and never a SIGBUS in the middle of a run) and only then takes
// its name: a device is there whole, or not at all.
bool Flash::open(const std::string& image_path, std::string& error) {
    const size_t size = profile_.flash_size;
    int fd = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        error = "cannot open flash image " + image_path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size == 0) {
        close(fd);  // an empty image left by an older devsim: made again
        fd = -1;
    }
    if (fd >= 0) {
        // Offsets are later checked against the profile's sizes alone, and touching a mapping past
        // the end of its file raises SIGBUS, so the two sizes must match exactly.
        if (static_cast<uint64_t>(st.st_size) != size) {
            error = "flash image " + image_path + " holds " + std::to_string(st.st_size) +
                    " bytes but the profile's flash is " + std::to_string(size) +
                    ": use another --device or profile";
            close(fd);
            return false;
        }
        // A kept image returns here, so the profile's partition images are not written over what
        // the device already holds.
        return map_file(fd, MAP_SHARED, image_path, error);
    }
    // The temporary file sits beside the final one, so the rename stays within one file system.
    // O_TRUNC below drops whatever an interrupted run left under this name.
    const std::string fresh = image_path + ".new";
    fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create flash image " + fresh + ": " + std::strerror(errno);
        return false;
    }
    // posix_fallocate returns the error number and does not set errno, hence strerror(reserved)
    // below.
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (reserved != 0) {
        error = "cannot reserve the " + std::to_string(size >> 20) + " MiB flash image " +
                image_path + ": " + std::strerror(reserved) +
                " (give TMPDIR or --device a file system with room)";
        close(fd);
        ::unlink(fresh.c_str());
        return false;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, and it follows the file through the rename below.
    close(fd);
    if (map == MAP_FAILED) {
        error = "cannot map flash image " + fresh + ": " + std::strerror(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    image_ = static_cast<uint8_t*>(map);
    size_ = size;
    // Clearing image_ and size_ matters as much as the unmapping: the destructor would otherwise
    // unmap the same range again.
    const auto give_up = [&] {
        munmap(image_, size_);
        image_ = nullptr;
        size_ = 0;
        ::unlink(fresh.c_str());
        return false;
    };
    nor::erase(image_, size_);  // a new chip comes erased
    // One flag per erase block, rounded up: 0x28000 bytes in 0x10000 blocks need 3 flags. It must
    // be sized before place_partition_images(), which sets flags through writable_locked().
    changed_.assign((size_ + profile_.erase_block - 1) / profile_.erase_block, 0);
    if (!place_partition_images(error))
        return give_up();
    if (::rename(fresh.c_str(), image_path.c_str()) != 0) {
        error = "cannot place flash image " + image_path + ": " + std::strerror(errno);
        return give_up();
    }
    return true;
}

// Maps anonymous memory and does not fill it with erased bytes. Each block is marked in blank_
// instead, and writable_locked() erases it when it is first touched, so memory is spent just on
// the blocks in use.
bool Flash::open_in_memory(std::string& error) {
    const size_t size = profile_.flash_size;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        error = "cannot map the " + std::to_string(size >> 20) +
                " MiB flash image in memory: " + std::strerror(errno);
        return false;
    }
    image_ = static_cast<uint8_t*>(map);
    size_ = size;
    in_memory_ = true;
    const size_t blocks = (size_ + profile_.erase_block - 1) / profile_.erase_block;
    // The fresh pages hold zeros, not erased flash, so a block marked 1 must not be read from
    // image_ directly; for_each_piece_locked() hands it out as a null piece.
    blank_.assign(blocks, 1);
    changed_.assign(blocks, 0);
    if (!place_partition_images(error)) {
        munmap(image_, size_);
        image_ = nullptr;
        size_ = 0;
        return false;
    }
    return true;
}

// Works on an existing image without altering it: MAP_PRIVATE is copy-on-write, so a read-only
// descriptor is enough even though the mapping is writable.
bool Flash::open_private(const std::string& image_path, std::string& error) {
    const size_t size = profile_.flash_size;
    const int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
        error = "cannot read flash image " + image_path + " of " + std::to_string(size) + " bytes" +
                (fd < 0 ? std::string(": ") + std::strerror(errno) : std::string());
        if (fd >= 0)
            close(fd);
        return false;
    }
    in_memory_ = true;  // nothing to write back
    return map_file(fd, MAP_PRIVATE, image_path, error);
}

// Takes over fd and closes it whether or not the mapping succeeds, so callers must not close it
// again. image_ stays unset on failure.
bool Flash::map_file(int fd, int flags, const std::string& path, std::string& error) {
    void* map = mmap(nullptr, profile_.flash_size, PROT_READ | PROT_WRITE, flags, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        error = "cannot map flash image " + path + ": " + std::strerror(errno);
        return false;
    }
    image_ = static_cast<uint8_t*>(map);
    size_ = profile_.flash_size;
    changed_.assign((size_ + profile_.erase_block - 1) / profile_.erase_block, 0);
    return true;
}

// Copies each configured image to the start of its partition; a shorter one leaves the rest
// erased. On failure some partitions may already be filled, so both callers throw the whole
// mapping away.
bool Flash::place_partition_images(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 10; ++i) {
        const std::string& path = profile_.partition_images[i];
        if (path.empty())
            continue;
        const Region r = profile_.partitions[i];
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat is {};
        if (in < 0 || fstat(in, &is) != 0 || static_cast<uint64_t>(is.st_size) > r.end - r.start) {
            error = "partition image " + path +
                    (in < 0 ? ": " + std::string(std::strerror(errno))
                            : " does not fit partition " + std::to_string(i));
            if (in >= 0)
                close(in);
            return false;
        }
        const size_t want = static_cast<size_t>(is.st_size);
        uint8_t* dst = writable_locked(r.start, want);
        size_t done = 0;
        while (done < want) {
            const ssize_t n = ::read(in, dst + done, want - done);
            // End of file and a read error both stop the loop; the comparison of done with want
            // below turns either into a failure.
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(in);
        if (done != want) {
            error = "cannot read partition image " + path;
            return false;
        }
    }
    // What the device holds from the start is not a change of this run.
    std::fill(changed_.begin(), changed_.end(), 0);
    return true;
}

// Gateway for changing image bytes: it makes every touched block real and flags it as changed.
// With 0x10000 blocks, at 0x1F000 and size 0x2000 touch blocks 1 and 2. A blank block is erased
// whole even when a few bytes are wanted, since blank_ has one mark per block and the rest must
// read as erased.
uint8_t* Flash::writable_locked(uint64_t at, uint64_t size) {
    const uint64_t eb = profile_.erase_block;
    for (uint64_t b = at / eb; size > 0 && b * eb < at + size; ++b) {
        if (blank_block(b)) {
            nor::erase(image_ + b * eb, std::min<uint64_t>(eb, size_ - b * eb));
            blank_[b] = 0;
        }
        changed_[b] = 1;
    }
    return image_ + at;
}

// A block that was never written and is erased whole stays as it is.
void Flash::erase_locked(uint64_t at, uint64_t size) {
    const uint64_t eb = profile_.erase_block, end = at + size;
    for (uint64_t b = at / eb; b * eb < end; ++b) {
        const uint64_t from = std::max(at, b * eb), to = std::min<uint64_t>(end, (b + 1) * eb);
        // Skipping also leaves changed_ alone, so a start digest stays usable. An erase of part of
        // a blank block goes on below and makes the block real. The min with size_ lets a short
        // last block count as whole.
        if (blank_block(b) && from == b * eb && to == std::min<uint64_t>(size_, (b + 1) * eb))
            continue;
        nor::erase(writable_locked(from, to - from), to - from);
    }
}

// Judges whole blocks, so one written block that the region merely overlaps makes the answer
// false. An empty region is not blank either.
bool Flash::all_blank_locked(Region r) const {
    const uint64_t eb = profile_.erase_block;
    for (uint64_t b = r.start / eb; b * eb < r.end; ++b) {
        if (!blank_block(b))
            return false;
    }
    return r.end > r.start;
}

// Calls fn once for each run of neighbouring blocks in the same state, with nullptr for a blank
// run. For 0x8000 to 0x30000 in 0x10000 blocks, with block 0 blank and 1 and 2 written, it passes
// nullptr with 0x8000 bytes, then image_ + 0x10000 with 0x20000. An empty region gives no call.
template <typename Fn>
void Flash::for_each_piece_locked(Region r, Fn fn) const {
    const uint64_t eb = profile_.erase_block;
    uint64_t at = r.start;
    while (at < r.end) {
        const bool blank = blank_block(at / eb);
        uint64_t to = at;
        while (to < r.end && blank_block(to / eb) == blank)
            to = std::min<uint64_t>(r.end, (to / eb + 1) * eb);
        fn(blank ? nullptr : image_ + at, to - at);
        at = to;
    }
}

// Hashes erased stretches by length alone, so blank blocks need not be made real to be counted in
// the digest.
std::string Flash::digest_locked(Region r) const {
    if (all_blank_locked(r))
        return sha256_hex_erased({r.end - r.start}).front();
    Sha256 sha;
    for_each_piece_locked(r, [&](const uint8_t* data, uint64_t n) {
        if (data)
            sha.add(data, n);
        else
            sha.add_erased(n);
    });
    return sha.hex();
}

// Must run before anything alters the image or the layout, so erase(), store() and relocate() call
// it ahead of their first change. started_ makes later calls do nothing.
void Flash::take_start_digests_locked() {
    if (started_)
        return;
    started_ = true;
    start_layout_ = layout_;
    // Erased partitions first, their sizes in one pass.
    std::vector<uint64_t> sizes;
    for (const Region& r : layout_) {
        if (all_blank_locked(r))
            sizes.push_back(r.end - r.start);
    }
    const std::vector<std::string> erased = sha256_hex_erased(sizes);
    size_t next = 0;
    // next pairs results with partitions by position, so this loop must visit them in the same
    // order and with the same blank test as the loop that filled sizes.
    for (int i = 0; i < 10; ++i) {
        const Region r = layout_[i];
        start_digests_[i] = all_blank_locked(r) ? erased[next++] : digest_locked(r);
    }
    // From here on a set flag means changed since the start digests, which is what sha256() relies
    // on.
    std::fill(changed_.begin(), changed_.end(), 0);
}

// The thread holds mutex_ for the whole computation, so requests wait for it. If a write gets the
// lock first, it takes the digests itself and the thread finds started_ set.
void Flash::take_start_digests_in_background() {
    std::lock_guard<std::mutex> lock(digest_thread_mutex_);
    if (digest_thread_.joinable())
        return;
    digest_thread_ = std::thread([this] {
        std::lock_guard<std::mutex> flash_lock(mutex_);
        take_start_digests_locked();
    });
}

// Must not be called with mutex_ held: the digest thread needs that lock to finish, and the join
// would never return.
void Flash::join_digests() {
    std::lock_guard<std::mutex> lock(digest_thread_mutex_);
    if (digest_thread_.joinable())
        digest_thread_.join();
}

// Waits for a background run, then computes the digests itself if none was started.
std::string Flash::start_sha256(int index) {
    join_digests();
    std::lock_guard<std::mutex> lock(mutex_);
    take_start_digests_locked();
    return start_digests_.at(index);
}

void Flash::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (image_ != nullptr && !in_memory_)
        msync(image_, size_, MS_SYNC);
}

// The thread is moved out under the lock and joined after it is released, so a handler that calls
// back into the flash can still take mutex_. A call from the handler's own thread returns at once,
// as a thread cannot join itself.
void Flash::join_power_cut() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!cut_thread_.joinable() || cut_thread_.get_id() == std::this_thread::get_id())
            return;
        t = std::move(cut_thread_);
    }
    t.join();
}

// This handler runs on its own thread and may call methods that lock mutex_.
void Flash::set_power_cut_handler(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_power_cut_ = std::move(fn);
}

// This handler runs inside cut_power() with mutex_ held, so it must not call back into methods
// that lock it.
void Flash::set_power_cut_immediate(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_power_cut_now_ = std::move(fn);
}

bool Flash::dead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
}

void Flash::set_layout(const std::array<Region, 10>& layout) {
    std::lock_guard<std::mutex> lock(mutex_);
    layout_ = layout;
}

std::array<Region, 10> Flash::layout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layout_;
}

Region Flash::region(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layout_.at(index);
}

// Like the two methods below, pairs a limit from the profile with the running total at the moment
// of the call. Ask again after a total has moved; an older result holds the old total.
nor::CutAfter Flash::bytes_cut() const {
    return {profile_.power_cut_after_bytes, bytes_total_};
}

nor::CutAfter Flash::blocks_cut() const {
    return {profile_.power_cut_after_blocks, blocks_total_};
}

nor::CutAfter Flash::ops_cut() const {
    return {profile_.power_cut_after_ops, ops_total_};
}

// Opens an operation whose bytes are handled by the caller, which calls end_op() when done. A torn
// one is neither counted nor journaled: fraction, set in that case alone, says how far it gets,
// and end_op() then cuts the power.
Flash::OpStart Flash::begin_op(const std::string& line, double& fraction) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return OpStart::dead;
    if (ops_cut().allowed(1) == 0) {
        cut_power();
        return OpStart::dead;
    }
    if (torn_at_locked()) {
        torn_ = true;
        fraction = profile_.power_cut_at_fraction;
        return OpStart::torn;
    }
    ++ops_total_;
    JournalOp op;
    op.kind = JournalKind::env;
    op.line = line;
    journal_locked(std::move(op));
    return OpStart::whole;
}

void Flash::end_op() {
    std::lock_guard<std::mutex> lock(mutex_);
    // begin_op() has already counted the operation, so the limit is tested with 0 more.
    if (!dead_ && (torn_ || ops_cut().reached_by(0)))
        cut_power();
}

// The journal stays the caller's and must live until another one, or nullptr, is set. Entries
// already in it keep their times, because untimed_ starts at its end.
void Flash::record_journal(Journal* journal) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_ = journal;
    untimed_ = journal != nullptr ? journal->ops.size() : 0;
}

// Stamped with the request's time; a request the chip takes time over is
// given its span by time_last_ops().
void Flash::journal_locked(JournalOp op) {
    if (journal_ == nullptr)
        return;
    op.start = op.end = timeline_.now();
    journal_->ops.push_back(std::move(op));
}

// Called before a request adds entries, so that time_last_ops() spreads the time over that
// request's entries and no earlier ones.
void Flash::mark_request_locked() {
    if (journal_ != nullptr)
        untimed_ = journal_->ops.size();
}

// Splits the span evenly over the entries since untimed_: three entries from 10 to 16 get 10 to
// 12, 12 to 14 and 14 to 16. The last one takes end itself, so rounding leaves no gap. A second
// call finds nothing left to time.
void Flash::time_last_ops(double start, double end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (journal_ == nullptr)
        return;
    std::vector<JournalOp>& ops = journal_->ops;
    // The min gives n = 0 if the journal has become shorter than untimed_, where the subtraction
    // would otherwise wrap.
    const size_t n = ops.size() - std::min(untimed_, ops.size());
    for (size_t i = 0; i < n; ++i) {
        JournalOp& op = ops[untimed_ + i];
        op.start = start + (end - start) * static_cast<double>(i) / static_cast<double>(n);
        op.end = i + 1 == n
                     ? end
                     : start + (end - start) * static_cast<double>(i + 1) / static_cast<double>(n);
    }
    untimed_ = ops.size();
}

// Marks the digests as taken without computing them. sha256() finds an empty start digest and
// hashes the current bytes instead.
void Flash::skip_start_digests() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    start_layout_ = layout_;
}

// Callers hold mutex_. dead_ is set first, so the cut happens once and cut_thread_ is never
// assigned over a running thread.
void Flash::cut_power() {
    if (dead_)
        return;
    dead_ = true;
    if (on_power_cut_now_)
        on_power_cut_now_();
    if (!in_memory_)
        msync(image_, size_, MS_SYNC);
    nlohmann::json fields = {
        {"written_bytes", bytes_total_}, {"erased_blocks", blocks_total_}, {"ops", ops_total_}};
    if (torn_) {  // inside the next operation, left torn
        // The torn operation was not added to ops_total_: after 7 whole ones it is number 8.
        fields["torn_op"] = ops_total_ + 1;
        fields["torn_fraction"] = profile_.power_cut_at_fraction;
    }
    timeline_.add("power_cut", std::move(fields));
    // A separate thread is needed because the caller still holds mutex_, which the handler may
    // want.
    if (on_power_cut_)
        cut_thread_ = std::thread(on_power_cut_);
}

int Flash::erase(int index, uint32_t start, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const Region r = layout_.at(index);
    const uint32_t eb = profile_.erase_block_of(index);
    switch (nor::check_erase(start, length, r.end - r.start, eb)) {
        case nor::Erase::invalid:
            return -EINVAL;
        case nor::Erase::empty:
            return 0;
        case nor::Erase::whole_blocks:
            break;
    }
    // A failing block: the blocks before it are erased, then the request fails.
    size_t blocks = length / eb;
    int result = 0;
    if (index == profile_.erase_fail_partition) {
        // good is the number of bytes ahead of the failing block: 0x20000 with 0x10000 blocks
        // leaves 2 blocks to erase and -EIO to report.
        const uint64_t good = nor::before_bad_block(profile_.erase_fail_block, eb, start, length);
        if (good < length) {
            blocks = good / eb;
            result = -EIO;
        }
    }
    mark_request_locked();
    // Each erased block is one operation of the op count; power_cut_at may
    // fall inside one of them.
    size_t allowed = std::min(blocks_cut().allowed(blocks), ops_cut().allowed(blocks));
    // Counts the whole blocks still to come before the torn one. With power_cut_at_op 10 and 7
    // operations done, ahead is 2: blocks 0 and 1 of the request are erased and block 2 is torn. A
    // negative value means that point has passed. SIZE_MAX below stands for no tear, also when
    // another limit stops the request first.
    const long long ahead = profile_.power_cut_at_op - ops_total_ - 1;
    const size_t torn = profile_.power_cut_at_op >= 1 && ahead >= 0 &&
                                static_cast<unsigned long long>(ahead) < allowed
                            ? static_cast<size_t>(ahead)
                            : SIZE_MAX;
    // If the request stops at the bad block exactly where a limit is reached, with allowed equal
    // to blocks and result set, the block failure is reported and the power stays on for now.
    const bool cut =
        torn != SIZE_MAX || ((blocks_cut().reached_by(static_cast<long long>(allowed)) ||
                              ops_cut().reached_by(static_cast<long long>(allowed))) &&
                             (allowed < blocks || result == 0));
    blocks = std::min(allowed, torn);
    if (blocks > 0) {
        take_start_digests_locked();
        erase_locked(static_cast<uint64_t>(r.start) + start, blocks * eb);
        counters_[index].erased_blocks += blocks;
        blocks_total_ += static_cast<long long>(blocks);
        ops_total_ += static_cast<long long>(blocks);
        timeline_.add("erase", {{"partition", index}, {"offset", start}, {"length", blocks * eb}});
        // One entry per block keeps the journal in step with ops_total_, which also rises by one
        // per block.
        for (size_t b = 0; b < blocks; ++b) {
            JournalOp op;
            op.kind = JournalKind::erase;
            op.partition = index;
            op.offset = static_cast<uint32_t>(start + b * eb);
            op.length = eb;
            journal_locked(std::move(op));
        }
    }
    // The torn block comes after the whole ones and stays out of the counters and the journal.
    // torn_ makes cut_power() name it in its event.
    if (torn != SIZE_MAX) {
        take_start_digests_locked();
        const uint64_t at = static_cast<uint64_t>(r.start) + start + torn * eb;
        nor::torn_erase(writable_locked(at, eb), eb, at, profile_.torn_seed,
                        profile_.power_cut_at_fraction);
        torn_ = true;
    }
    if (cut) {  // the power went before any bad block was reached
        cut_power();
        return -EIO;
    }
    if (result != 0) {
        timeline_.add("erase_failed", {{"partition", index}, {"offset", start + blocks * eb}});
        return result;
    }
    return 0;
}

// Writes under the NOR rules: nor::program() applies the data and its violations are counted.
// replace() simply overwrites the old bytes and counts none.
ssize_t Flash::program(int index, uint64_t offset, const uint8_t* data, size_t size,
                       uint64_t open_id) {
    return store(index, offset, data, size, open_id, true);
}

ssize_t Flash::replace(int index, uint64_t offset, const uint8_t* data, size_t size,
                       uint64_t open_id) {
    return store(index, offset, data, size, open_id, false);
}

// Settles how many bytes land before touching the image: first the partition's end, then a failing
// block, then the byte limit or a tear. Then it stores them and reports the cut or the failure.
ssize_t Flash::store(int index, uint64_t offset, const uint8_t* data, size_t size, uint64_t open_id,
                     bool nor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const Region r = layout_.at(index);
    const uint64_t eb = profile_.erase_block_of(index);
    const ssize_t fits = nor::write_span(offset, size, r.end - r.start);
    // Zero or an error goes back unchanged; a smaller positive count trims the request and becomes
    // the result on success.
    if (fits <= 0)
        return fits;
    size = static_cast<size_t>(fits);
    // A failing block: the bytes before it land, then the request fails.
    size_t n = size;
    ssize_t result = fits;
    if (index == profile_.write_fail_partition) {
        n = static_cast<size_t>(nor::before_bad_block(profile_.write_fail_block, eb, offset, size));
        if (n < size)
            result = -EIO;
    }
    // The whole request is one operation of the op count: it lands, or
    // (the count already reached) the power goes before it, or power_cut_at
    // falls inside it and it lands in part.
    mark_request_locked();
    const bool op_refused = ops_cut().allowed(1) == 0;
    torn_ = !op_refused && torn_at_locked();
    size_t allowed = op_refused ? 0 : bytes_cut().allowed(n);
    if (torn_) {
        allowed =
            std::min(allowed, nor::torn_write_prefix(r.start + offset, size, profile_.program_unit,
                                                     profile_.power_cut_at_fraction));
    }
    // Example: if 60 of 100 bytes are allowed, 60 land and the power goes. If a bad block also
    // stops the request at byte 60, allowed equals n and result is negative, so the byte limit
    // gives way and the write fails with the power still on.
    const bool cut =
        op_refused || torn_ ||
        (bytes_cut().reached_by(static_cast<long long>(allowed)) && (allowed < n || result >= 0)) ||
        (ops_cut().reached_by(1) && result >= 0);
    // The entry holds the request at its full size, not the bytes that land. A refused or torn
    // request is neither counted nor journaled.
    if (!op_refused && !torn_) {
        ++ops_total_;
        JournalOp op;
        op.kind = JournalKind::write;
        op.partition = index;
        op.offset = static_cast<uint32_t>(offset);
        op.length = static_cast<uint32_t>(size);
        op.via_block = !nor;
        op.data.assign(data, data + size);
        journal_locked(std::move(op));
    }
    n = allowed;
    uint64_t violations = 0;
    if (n > 0) {
        take_start_digests_locked();
        uint8_t* dst = writable_locked(r.start + offset, n);
        if (nor) {
            violations = nor::program(dst, data, n);
        } else {
            std::memcpy(dst, data, n);
        }
        // Has to follow the store, as it alters the bytes now in the image.
        corrupt_stored(index, offset, n);
        Counters& c = counters_[index];
        c.written_bytes += n;
        c.nor_violations += violations;
        bytes_total_ += static_cast<long long>(n);
        const uint64_t block = offset / eb, last = (offset + n - 1) / eb;
        const char* via = nor ? "mtd" : "mtdblock";
        // Merges a write into the previous event if it has the same file and partition, starts
        // where that event ends, and both lie in one erase block. With 0x10000 blocks, 0x1000
        // bytes at 0 and then at 0x1000 give one event of 0x2000 bytes and 2 requests; a write at
        // 0x10000 starts a new one.
        timeline_.add_or_fold(
            "write",
            [&](const nlohmann::json& f) {
                const uint64_t o = f["offset"], b = f["bytes"];
                return f["file"] == open_id && f["partition"] == index && o + b == offset &&
                       block == last && o / eb == block;
            },
            [&](nlohmann::json& f) {
                f["bytes"] = f["bytes"].get<uint64_t>() + n;
                f["requests"] = f["requests"].get<uint64_t>() + 1;
                f["nor_violations"] = f["nor_violations"].get<uint64_t>() + violations;
            },
            [&] {
                return nlohmann::json{{"partition", index},
                                      {"offset", offset},
                                      {"bytes", n},
                                      {"via", via},
                                      {"nor_violations", violations},
                                      {"file", open_id},
                                      {"requests", 1}};
            });
    }
    if (cut) {  // the power went before any bad block was reached
        cut_power();
        return -EIO;
    }
    if (result < 0) {
        timeline_.add("write_failed", {{"partition", index}, {"offset", offset + n}});
        return result;
    }
    return result;
}

// Bits the chip failed to raise: inside the faulty block every byte keeps its
// lowest bit at 0, whatever was written, and the write still reports success.
void Flash::corrupt_stored(int index, uint64_t offset, size_t n) {
    // A negative block number means no faulty block and must be ruled out before the cast to
    // unsigned below.
    if (index != profile_.write_corrupt_partition || profile_.write_corrupt_block < 0)
        return;
    const uint64_t eb = profile_.erase_block_of(index);
    const uint64_t bad = static_cast<uint64_t>(profile_.write_corrupt_block) * eb;
    // Clips the write to the faulty block. With block 2 of size 0x10000 and 0x2000 bytes written
    // at 0x1F000, just 0x20000 to 0x21000 is altered.
    const uint64_t from = std::max(offset, bad), to = std::min(offset + n, bad + eb);
    if (from >= to)
        return;
    nor::hold_low(image_ + layout_.at(index).start + from, to - from, 0xFE);
    timeline_.add("write_corrupted",
                  {{"partition", index}, {"offset", from}, {"bytes", to - from}});
}

ssize_t Flash::read(int index, uint64_t offset, uint8_t* out, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const Region r = layout_.at(index);
    Counters& c = counters_[index];
    // Counted before the range check, so a read at the partition's end that returns 0 still counts
    // as a request.
    ++c.read_requests;
    size = nor::read_span(offset, size, r.end - r.start);
    if (size == 0)
        return 0;
    const uint64_t at = r.start + offset;
    for_each_piece_locked(Region{static_cast<uint32_t>(at), static_cast<uint32_t>(at + size)},
                          [&](const uint8_t* data, uint64_t n) {
                              if (data)
                                  std::memcpy(out, data, n);
                              else
                                  std::memset(out, 0xFF, n);
                              out += n;
                          });
    c.read_bytes += size;
    return static_cast<ssize_t>(size);
}

// Changes just the partition's entry in layout_; no bytes are copied, and later requests for this
// index use the new range. A refused move uses up no operation.
int Flash::relocate(int index, uint32_t flash_offset, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const uint32_t eb = profile_.erase_block_of(index);
    if (!profile_.relocation_supported || !nor::valid_move(flash_offset, size, eb, size_)) {
        timeline_.add("relocate_refused",
                      {{"partition", index}, {"offset", flash_offset}, {"size", size}});
        return -EINVAL;
    }
    // A move is the kernel's table changed at once: cut inside, it is not done.
    if (ops_cut().allowed(1) == 0 || torn_at_locked()) {
        // Lets cut_power() tell a cut inside the move from one before it; in both cases layout_
        // keeps the old range.
        torn_ = torn_at_locked();
        cut_power();
        return -EIO;
    }
    ++ops_total_;
    JournalOp op;
    op.kind = JournalKind::move;
    op.partition = index;
    op.offset = flash_offset;
    op.length = size;
    journal_locked(std::move(op));
    // Must come before layout_ changes, so that the start digests describe the partitions where
    // they first lay.
    take_start_digests_locked();
    const Region from = layout_.at(index);
    layout_[index] = Region{flash_offset, flash_offset + size};
    timeline_.add("relocate", {{"partition", index},
                               {"from", {from.start, from.end}},
                               {"to", {flash_offset, flash_offset + size}}});
    return 0;
}

PartitionStats Flash::stats(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Counters& c = counters_.at(index);
    // The values are matched by position, so their order must follow the members of
    // PartitionStats.
    return PartitionStats{layout_[index],   c.erased_blocks, c.written_bytes,
                          c.nor_violations, c.read_requests, c.read_bytes};
}

std::string Flash::sha256(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag range below is rounded outwards: a partition from 0x8000 to 0x18000 in 0x10000
    // blocks checks flags 0 and 1. A neighbour's write in a shared block can thus force a new
    // hash, but a change is not missed.
    const Region r = layout_.at(index);
    // Unmoved and unchanged since the start: the digest taken then.
    if (started_ && !start_digests_[index].empty() && start_layout_[index] == r &&
        std::none_of(changed_.begin() + r.start / profile_.erase_block,
                     changed_.begin() + (r.end + profile_.erase_block - 1) / profile_.erase_block,
                     [](uint8_t c) { return c != 0; }))
        return start_digests_[index];
    return digest_locked(r);
}

// Returns a copy of the partition at its current place, with blank blocks filled in as 0xFF, the
// same as read() gives, but without touching the read counters.
std::vector<uint8_t> Flash::bytes(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Region r = layout_.at(index);
    std::vector<uint8_t> out;
    out.reserve(r.end - r.start);
    for_each_piece_locked(r, [&](const uint8_t* data, uint64_t n) {
        if (data)
            out.insert(out.end(), data, data + n);
        else
            out.insert(out.end(), n, 0xFF);
    });
    return out;
}

}  // namespace devsim
