#include "tools/devsim/model/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/devsim/support/digests.h"

namespace devsim {

namespace {

// Programs NOR-style: every bit can only go from 1 to 0. Returns the number of
// bytes that asked for a 0 bit to become 1 (left at 0, as the chip does).
uint64_t nor_program(uint8_t* dst, const uint8_t* src, size_t n) {
    uint64_t violations = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t o, d;
        std::memcpy(&o, dst + i, 8);
        std::memcpy(&d, src + i, 8);
        if ((d & ~o) != 0) {
            for (int k = 0; k < 8; ++k)
                violations += (src[i + k] & ~dst[i + k]) != 0;
        }
        o &= d;
        std::memcpy(dst + i, &o, 8);
    }
    for (; i < n; ++i) {
        violations += (src[i] & ~dst[i]) != 0;
        dst[i] &= src[i];
    }
    return violations;
}

}  // namespace

Flash::Flash(const Profile& profile, Timeline& timeline)
    : profile_(profile), timeline_(timeline), layout_(profile.partitions) {}

Flash::~Flash() {
    join_power_cut();
    if (image_ != nullptr) {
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
        if (static_cast<uint64_t>(st.st_size) != size) {
            error = "flash image " + image_path + " holds " + std::to_string(st.st_size) +
                    " bytes but the profile's flash is " + std::to_string(size) +
                    ": use another --device or profile";
            close(fd);
            return false;
        }
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            error = "cannot map flash image " + image_path + ": " + std::strerror(errno);
            return false;
        }
        image_ = static_cast<uint8_t*>(map);
        size_ = size;
        return true;
    }
    const std::string fresh = image_path + ".new";
    fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create flash image " + fresh + ": " + std::strerror(errno);
        return false;
    }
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
    close(fd);
    if (map == MAP_FAILED) {
        error = "cannot map flash image " + fresh + ": " + std::strerror(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    image_ = static_cast<uint8_t*>(map);
    size_ = size;
    const auto give_up = [&] {
        munmap(image_, size_);
        image_ = nullptr;
        size_ = 0;
        ::unlink(fresh.c_str());
        return false;
    };
    std::memset(image_, 0xFF, size_);  // a new chip comes erased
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
            return give_up();
        }
        size_t done = 0;
        while (done < static_cast<size_t>(is.st_size)) {
            const ssize_t n =
                ::read(in, image_ + r.start + done, static_cast<size_t>(is.st_size) - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(in);
        if (done != static_cast<size_t>(is.st_size)) {
            error = "cannot read partition image " + path;
            return give_up();
        }
    }
    if (::rename(fresh.c_str(), image_path.c_str()) != 0) {
        error = "cannot place flash image " + image_path + ": " + std::strerror(errno);
        return give_up();
    }
    return true;
}

void Flash::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (image_ != nullptr)
        msync(image_, size_, MS_SYNC);
}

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

void Flash::set_power_cut_handler(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_power_cut_ = std::move(fn);
}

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

size_t Flash::bytes_allowed(size_t want) const {
    if (profile_.power_cut_after_bytes < 0)
        return want;
    const long long left = profile_.power_cut_after_bytes - bytes_total_;
    return left <= 0 ? 0 : std::min<size_t>(want, static_cast<size_t>(left));
}

size_t Flash::blocks_allowed(size_t want) const {
    if (profile_.power_cut_after_blocks < 0)
        return want;
    const long long left = profile_.power_cut_after_blocks - blocks_total_;
    return left <= 0 ? 0 : std::min<size_t>(want, static_cast<size_t>(left));
}

void Flash::cut_power() {
    if (dead_)
        return;
    dead_ = true;
    if (on_power_cut_now_)
        on_power_cut_now_();
    msync(image_, size_, MS_SYNC);
    timeline_.add("power_cut", {{"written_bytes", bytes_total_}, {"erased_blocks", blocks_total_}});
    if (on_power_cut_)
        cut_thread_ = std::thread(on_power_cut_);
}

int Flash::erase(int index, uint32_t start, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const Region r = layout_.at(index);
    const uint32_t size = r.end - r.start, eb = profile_.erase_block_of(index);
    // The MTD core's checks first (bounds, then an empty request is done),
    // then the NOR driver's: whole erase blocks only.
    if (start >= size || length > size - start)
        return -EINVAL;
    if (length == 0)
        return 0;
    if (start % eb != 0 || length % eb != 0)
        return -EINVAL;
    size_t blocks = length / eb;
    int result = 0;
    if (index == profile_.erase_fail_partition && profile_.erase_fail_block >= 0) {
        const uint64_t bad = static_cast<uint64_t>(profile_.erase_fail_block) * eb;
        if (bad >= start && bad < static_cast<uint64_t>(start) + length) {
            blocks = (bad - start) / eb;
            result = -EIO;
        }
    }
    const size_t allowed = blocks_allowed(blocks);
    const bool cut =
        profile_.power_cut_after_blocks >= 0 &&
        blocks_total_ + static_cast<long long>(allowed) >= profile_.power_cut_after_blocks &&
        (allowed < blocks || result == 0);
    blocks = allowed;
    if (blocks > 0) {
        std::memset(image_ + r.start + start, 0xFF, blocks * eb);
        counters_[index].erased_blocks += blocks;
        blocks_total_ += static_cast<long long>(blocks);
        timeline_.add("erase", {{"partition", index}, {"offset", start}, {"length", blocks * eb}});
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

ssize_t Flash::program(int index, uint64_t offset, const uint8_t* data, size_t size,
                       uint64_t open_id) {
    return store(index, offset, data, size, open_id, true);
}

ssize_t Flash::replace(int index, uint64_t offset, const uint8_t* data, size_t size,
                       uint64_t open_id) {
    return store(index, offset, data, size, open_id, false);
}

ssize_t Flash::store(int index, uint64_t offset, const uint8_t* data, size_t size, uint64_t open_id,
                     bool nor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const Region r = layout_.at(index);
    const uint64_t psize = r.end - r.start, eb = profile_.erase_block_of(index);
    // The MTD char device: no room at the end is ENOSPC, a write across the
    // end is cut short.
    if (offset >= psize)
        return -ENOSPC;
    size = static_cast<size_t>(std::min<uint64_t>(size, psize - offset));
    if (size == 0)
        return 0;
    size_t n = size;
    ssize_t result = static_cast<ssize_t>(size);
    if (index == profile_.write_fail_partition && profile_.write_fail_block >= 0) {
        const uint64_t bad = static_cast<uint64_t>(profile_.write_fail_block) * eb;
        if (bad + eb > offset && bad < offset + size) {
            n = bad > offset ? static_cast<size_t>(bad - offset) : 0;
            result = -EIO;
        }
    }
    const size_t allowed = bytes_allowed(n);
    const bool cut =
        profile_.power_cut_after_bytes >= 0 &&
        bytes_total_ + static_cast<long long>(allowed) >= profile_.power_cut_after_bytes &&
        (allowed < n || result >= 0);
    n = allowed;
    uint64_t violations = 0;
    if (n > 0) {
        uint8_t* dst = image_ + r.start + offset;
        if (nor) {
            violations = nor_program(dst, data, n);
        } else {
            std::memcpy(dst, data, n);
        }
        Counters& c = counters_[index];
        c.written_bytes += n;
        c.nor_violations += violations;
        bytes_total_ += static_cast<long long>(n);
        const uint64_t block = offset / eb, last = (offset + n - 1) / eb;
        const char* via = nor ? "mtd" : "mtdblock";
        timeline_.add_or_fold(
            "write",
            [&](const nlohmann::json& f) {
                const uint64_t o = f["offset"], b = f["bytes"];
                return f["file"] == open_id && f["partition"] == index && o + b == offset &&
                       block == last && o / eb == block;
            },
            [&](nlohmann::json& f) {
                f["bytes"] = f["bytes"].get<uint64_t>() + n;
                f["nor_violations"] = f["nor_violations"].get<uint64_t>() + violations;
            },
            [&] {
                return nlohmann::json{
                    {"partition", index},           {"offset", offset}, {"bytes", n}, {"via", via},
                    {"nor_violations", violations}, {"file", open_id}};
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

ssize_t Flash::read(int index, uint64_t offset, uint8_t* out, size_t size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const Region r = layout_.at(index);
    const uint64_t psize = r.end - r.start;
    if (offset >= psize)
        return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, psize - offset));
    std::memcpy(out, image_ + r.start + offset, size);
    return static_cast<ssize_t>(size);
}

int Flash::relocate(int index, uint32_t flash_offset, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_)
        return -EIO;
    const uint32_t eb = profile_.erase_block_of(index);
    if (!profile_.relocation_supported || size == 0 || flash_offset % eb != 0 || size % eb != 0 ||
        static_cast<uint64_t>(flash_offset) + size > size_) {
        timeline_.add("relocate_refused",
                      {{"partition", index}, {"offset", flash_offset}, {"size", size}});
        return -EINVAL;
    }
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
    return PartitionStats{layout_[index], c.erased_blocks, c.written_bytes, c.nor_violations};
}

std::string Flash::sha256(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Region r = layout_.at(index);
    return sha256_hex(image_ + r.start, r.end - r.start);
}

std::vector<uint8_t> Flash::bytes(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Region r = layout_.at(index);
    return std::vector<uint8_t>(image_ + r.start, image_ + r.end);
}

}  // namespace devsim
