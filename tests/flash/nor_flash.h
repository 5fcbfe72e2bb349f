// An in-memory NOR flash behind the flash code's device seam, with the
// simulated device's rules (tools/devsim/nor: the same code as the simulator's
// flash): ten partitions over one chip, erase sets whole aligned erase blocks
// to 0xFF, programming ANDs the new bytes into the old ones, a write at the
// end of a partition is cut short, a write past it is ENOSPC. Its faults: a
// failing erase or write block (the whole request fails, nothing lands), a
// power cut after N written bytes, writes that store less than asked, EINTR,
// a device that does not open, a refused relocation probe or move. Shell
// commands are the block copies (from the chip) and the unmounts (a chosen
// status). It records every request it serves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flash/mtd.h"
#include "tools/devsim/nor/nor_rules.h"

namespace flashtest {

using Region = nor::Region;

// One served request: kind "erase", "write", "read", "relocate",
// "relocate_refused", "open", "info", "probe", "copy" (a block copy through
// the shell).
struct Event {
    std::string kind;
    int partition;
    uint64_t offset;
    uint64_t length;
};

class NorFlash {
  public:
    // A chip of `size` bytes, erased, with the simulated device's default map.
    explicit NorFlash(uint32_t size = nor::kChipSize, uint32_t erase_size = nor::kEraseBlock);
    ~NorFlash();
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;

    // The seam bound to this flash (its context: any number of flashes may
    // live side by side). Its working files live in `folder`.
    const Mtd_Device* device(const std::string& folder);

    std::vector<uint8_t> partition(int index) const;
    void fill(int index, const std::vector<uint8_t>& bytes);  // placed as is at the start
    std::vector<const Event*> events(const std::string& kind) const;
    void restore_power();  // a restart: requests served again, no cut pending

    std::vector<uint8_t> chip;
    std::array<Region, 10> layout;
    std::array<uint32_t, 10> erase_sizes;  // MEMGETINFO's erase size per partition

    // Faults.
    int erase_fail_partition = -1, erase_fail_block = -1;
    int write_fail_partition = -1, write_fail_block = -1;
    long long power_cut_after_bytes = -1;
    size_t write_limit = 0;  // a write stores at most this many bytes (0: all)
    int eintr_writes = 0;    // the next writes fail with EINTR
    int empty_writes = 0;    // the next writes store nothing and say so (0)
    bool info_fails = false;
    bool relocation_supported = true;
    std::array<bool, 10> missing{};           // /dev/mtdN does not open
    std::array<bool, 10> probe_refused{};     // the probe fails on this device
    int block_copy_short = 0;                 // a block copy stores this many bytes less
    bool block_copy_fails = false;            // a block copy fails before it opens its file
    int block_copy_flip = -1;                 // a block copy has this byte's low bit flipped
    int block_copy_fault_partition = -1;      // the copy faults above hit this one only (-1: all)
    std::array<bool, 10> relocate_refused{};  // the kernel refuses to move this one
    std::function<void(int)> after_copy;      // runs after each block copy (partition)
    // Chip bytes [stuck_from, stuck_to) store what is programmed ANDed with
    // stuck_mask: cells that do not hold a 1.
    uint64_t stuck_from = 0, stuck_to = 0;
    uint8_t stuck_mask = 0xFF;
    int umount_status = 0;    // system(3) status of the unmount command
    bool echo_shell = false;  // each command also printed: "[sh] COMMAND"

    // What was served.
    std::vector<Event> log;
    std::vector<std::string> commands;
    int pauses = 0;
    int open_now = 0;
    bool dead = false;
    long long written_total = 0;

    // The seam's calls.
    int open_device(int index);
    int close_device(int fd);
    int get_info(int fd, mtd_info_user* info);
    int erase(int fd, const erase_info_user* region);
    ssize_t write(int fd, const void* data, size_t size);
    ssize_t read(int fd, void* out, size_t size, uint64_t offset);
    int relocation_probe(int fd);
    int relocate(int fd, const mtd_relocation* record);
    // out: the command's standard output (-1: none).
    int shell(const char* command, int out);

  private:
    struct Open {
        int index;
        uint64_t position;
    };
    Open* find(int fd);
    std::vector<std::pair<int, Open>> opens_;
    int next_fd_ = 100;
    Mtd_Device device_{};
    std::string layout_path_, block3_path_, block4_path_;
};

}  // namespace flashtest
