#include "flash/mtd_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/new_file.h"
#include "base/unique_fd.h"
#include "control/process_control.h"
#include "flash/device_fd.h"
#include "logging/rl_log.h"

int env_mtd_write = 0;
int config_mtd_write = 0;
int upgrader_kernel_only = 0;
int cat_env_config_block_flag = 0;

namespace {

constexpr int kPartitions = 10;
constexpr int kSaveAttempts = 5;
constexpr int kUmountAttempts = 5;
constexpr const char* kUmountCommand = "/tmp/bin/umount /etc/; /tmp/bin/umount /config/";

// The saved copies, open from the save to the write-back: the file written
// back is the file saved, whatever another process puts at the path later.
upg::UniqueFd g_saved_env_block;
upg::UniqueFd g_saved_config_block;

upg::UniqueFd& saved_block(int n) {
    return n == 3 ? g_saved_env_block : g_saved_config_block;
}

// Whether file holds exactly the first size bytes of partition n as its
// character device reads them.
bool copy_matches_partition(const Mtd_Device* device, int n, int file, int size) {
    Mtd_Fd mtd(device, device->open(device->context, n));
    if (!mtd.valid()) {
        return false;
    }
    unsigned char want[4096];
    unsigned char got[4096];
    for (uint64_t at = 0; at < static_cast<uint64_t>(size);) {
        const size_t chunk =
            static_cast<size_t>(std::min<uint64_t>(sizeof want, static_cast<uint64_t>(size) - at));
        if (device->read(device->context, mtd.get(), want, chunk, at) !=
                static_cast<ssize_t>(chunk) ||
            ::pread(file, got, chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(chunk) ||
            std::memcmp(want, got, chunk) != 0) {
            return false;
        }
        at += chunk;
    }
    return true;
}

// Copies partition n through its block device into a new file at path, up
// to five attempts, and keeps the file open. Only a copy of the block's full
// size whose bytes are the partition's counts: the write-back needs exactly
// that, and a shorter one would lose the rest of the block.
int save_block(const Mtd_Device* device, int n, const char* path, int size) {
    char command[128];
    std::snprintf(command, sizeof command, "/tmp/bin/cat /dev/mtdblock/%d > %s", n, path);
    char copy[64];
    std::snprintf(copy, sizeof copy, "/tmp/bin/cat /dev/mtdblock/%d", n);
    saved_block(n).reset();
    for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
        rl_log_info("shellcmd:%s\n", command);
        // Nothing left from before counts as this copy.
        upg::UniqueFd file = upg::create_new_file(path, O_RDWR, 0600);
        if (!file) {
            rl_log_err("%s cannot be created: %s\n", path, std::strerror(errno));
        } else {
            device->shell_to(device->context, copy, file.get());
            struct stat st {};
            if (::fstat(file.get(), &st) == 0 && st.st_size == size &&
                copy_matches_partition(device, n, file.get(), size)) {
                saved_block(n) = std::move(file);
                return 0;
            }
        }
        if (attempt < kSaveAttempts) {
            device->pause(device->context, 1);
        }
    }
    return -1;
}

struct Plan {
    env_info target[kPartitions] = {};
    unsigned at[kPartitions] = {};  // each partition's entry in the table
    env_region old[kPartitions] = {};
    bool moves[kPartitions] = {};
    bool moved[kPartitions] = {};  // moved by now
    int count = 0;                 // partitions to move
    bool pending = false;          // judged, not applied yet
};

// The layout judged at the pack's check, applied later, right before the
// saved blocks are written back: the run's one plan.
Plan g_plan;

bool overlaps(const env_region& a, const env_region& b) {
    return a.start_addr < b.end_addr && b.start_addr < a.end_addr;
}

uint32_t region_size(const env_region& r) {
    return r.end_addr - r.start_addr;
}

uint32_t saved_block_size(int n) {
    return n == 3   ? static_cast<uint32_t>(kSavedEnvBlockSize)
           : n == 4 ? static_cast<uint32_t>(kSavedConfigBlockSize)
                    : 0;
}

// The erase block and the size of partition n as the kernel reports them;
// false when unknown.
bool partition_info(const Mtd_Device* device, int n, mtd_info_user* info) {
    Mtd_Fd mtd(device, device->open(device->context, n));
    return mtd.valid() && device->get_info(device->context, mtd.get(), info) >= 0 &&
           info->erasesize != 0;
}

// Whether the region that will be erased for partition n (its new region
// when it moves, else the one it has) can be erased whole: whole erase
// blocks in size, and in start for a new region (the kernel moves a
// partition only onto its erase blocks); a partition that stays must hold
// the region. For 3 and 4 their saved block must be whole blocks too. Else
// one line naming the partition and why.
int judge_erasable(const Mtd_Device* device, int n, const env_region& r, bool moves) {
    const char* what = moves ? "not moved: new region" : "layout not applied: region";
    mtd_info_user info{};
    if (!partition_info(device, n, &info)) {
        rl_log_err("mtd%d %s %x-%x, erase size unknown\n", n, what, r.start_addr, r.end_addr);
        return -1;
    }
    const uint32_t erase_size = info.erasesize;
    if (region_size(r) % erase_size != 0 ||
        (moves && (r.start_addr + kFlashToOffset) % erase_size != 0)) {
        rl_log_err("mtd%d %s %x-%x is not whole erase blocks of %x\n", n, what, r.start_addr,
                   r.end_addr, erase_size);
        return -1;
    }
    if (!moves && region_size(r) > info.size) {
        rl_log_err("mtd%d %s %x-%x is larger than the partition (%x)\n", n, what, r.start_addr,
                   r.end_addr, info.size);
        return -1;
    }
    if (moves && saved_block_size(n) % erase_size != 0) {
        rl_log_err("mtd%d not moved: its saved block of %x bytes is not whole erase blocks of %x\n",
                   n, saved_block_size(n), erase_size);
        return -1;
    }
    return 0;
}

// Whether header k is burnt: selected by the check, or a moved partition
// other than 3 and 4 (its old bytes stay behind, burn_moved selects it).
bool will_burn(const Plan& plan, const Partition_Header& part, int burn_flag) {
    const uint32_t n = part.partition_id;
    if (n >= static_cast<uint32_t>(kPartitions)) {
        return false;
    }
    return burn_flag == 1 || (plan.moves[n] && n != 3 && n != 4);
}

int judge_overlaps(const Plan& plan) {
    for (int i = 0; i < kPartitions; ++i) {
        for (int j = i + 1; j < kPartitions; ++j) {
            const env_region a = plan.target[i].region();
            const env_region b = plan.target[j].region();
            if (overlaps(a, b)) {
                const int named = plan.moves[j] ? j : i;
                const int other = named == j ? i : j;
                const env_region r = plan.target[named].region();
                const env_region o = plan.target[other].region();
                rl_log_err("mtd%d not moved: new region %x-%x overlaps mtd%d %x-%x\n", named,
                           r.start_addr, r.end_addr, other, o.start_addr, o.end_addr);
                return -1;
            }
        }
    }
    return 0;
}

// What moves: each new region erasable; 3 and 4 room for their saved
// block; any other partition a payload of the pack, since only that can
// fill its new region.
int judge_moves(const Mtd_Device* device, const Plan& plan, const Partition_Header* headers,
                int count) {
    for (int n = 0; n < kPartitions; ++n) {
        if (!plan.moves[n]) {
            continue;
        }
        const env_region r = plan.target[n].region();
        if (judge_erasable(device, n, r, true) != 0) {
            return -1;
        }
        if (n == 3 || n == 4) {
            if (region_size(r) < saved_block_size(n)) {
                rl_log_err(
                    "mtd%d not moved: new region %x-%x cannot hold its saved block of %x "
                    "bytes\n",
                    n, r.start_addr, r.end_addr, saved_block_size(n));
                return -1;
            }
            continue;
        }
        bool carried = false;
        for (int k = 0; k < count; ++k) {
            carried = carried || static_cast<int>(headers[k].partition_id) == n;
        }
        if (!carried) {
            rl_log_err(
                "mtd%d not moved: the pack carries no payload for it, its contents would "
                "be lost\n",
                n);
            return -1;
        }
    }
    return 0;
}

// Every partition the upgrade will burn, moved or not (3 and 4 included):
// its payload inside the region it will be burnt into, and that region
// erasable whole. A burn refused after the moves would leave the moved
// partitions with neither their bytes nor their payloads.
int judge_burns(const Mtd_Device* device, const Plan& plan, const Partition_Header* headers,
                const int* burn_flags, int count) {
    for (int k = 0; k < count; ++k) {
        if (!will_burn(plan, headers[k], burn_flags[k])) {
            continue;
        }
        const int n = static_cast<int>(headers[k].partition_id);
        const bool moves = plan.moves[n];
        const env_region r = moves ? plan.target[n].region() : plan.old[n];
        if (headers[k].partition_size > region_size(r)) {
            rl_log_err("mtd%d %s %x-%x cannot hold its payload of %x bytes\n", n,
                       moves ? "not moved: new region" : "layout not applied: region", r.start_addr,
                       r.end_addr, headers[k].partition_size);
            return -1;
        }
        if (!moves && judge_erasable(device, n, r, false) != 0) {
            return -1;
        }
    }
    return 0;
}

// The partitions a move would lose: refused with one line, before anything
// is moved, saved or written.
int judge_plan(const Mtd_Device* device, const Plan& plan, const Partition_Header* headers,
               const int* burn_flags, int count) {
    if (judge_overlaps(plan) != 0 || judge_moves(device, plan, headers, count) != 0) {
        return -1;
    }
    return judge_burns(device, plan, headers, burn_flags, count);
}

// The partitions moved so far go back to their old regions, in reverse
// order (nothing was written into the new ones yet: their bytes still lie
// where they were).
void move_back(const Mtd_Device* device, env_info* table, Plan& plan) {
    for (int n = kPartitions - 1; n >= 0; --n) {
        if (!plan.moved[n]) {
            continue;
        }
        const env_region r = plan.old[n];
        if (mtd_addr_repair_on(device, n, static_cast<int>(r.start_addr + kFlashToOffset),
                               static_cast<int>(region_size(r))) < 0) {
            rl_log_err("mtd%d not moved back to %x-%x\n", n, r.start_addr, r.end_addr);
            continue;
        }
        rl_log_info("mtd%d moved back to %x-%x\n", n, r.start_addr, r.end_addr);
        plan.moved[n] = false;
        table[plan.at[n]].set_region(r.start_addr, r.end_addr);
    }
    env_mtd_write = 0;
    config_mtd_write = 0;
}

// A moved partition's old bytes no longer lie in its region: the pack's
// payload for it is burnt whatever its version.
void burn_moved(const Plan& plan, const Partition_Header* headers, int count, int* burn_flags) {
    for (int k = 0; k < count; ++k) {
        const uint32_t n = headers[k].partition_id;
        if (!will_burn(plan, headers[k], burn_flags[k]) || burn_flags[k] == 1) {
            continue;
        }
        rl_log_info("mtd%u moved: burnt whatever its version\n", n);
        burn_flags[k] = 1;
    }
}

}  // namespace

int cat_env_config_block_on(const Mtd_Device* device) {
    rl_log_debug("cat_env_config_block\n");
    if (cat_env_config_block_flag == 1) {
        return 0;
    }
    if (save_block(device, 3, device->block3_path, kSavedEnvBlockSize) != 0 ||
        save_block(device, 4, device->block4_path, kSavedConfigBlockSize) != 0) {
        return -1;
    }
    cat_env_config_block_flag = 1;
    return 0;
}

void saved_blocks_release() {
    g_saved_env_block.reset();
    g_saved_config_block.reset();
}

int mtd_write_back_block_on(const Mtd_Device* device, int index) {
    const bool env_block = index == 3;
    const char* path = env_block ? device->block3_path : device->block4_path;
    if ((index != 3 && index != 4) || !saved_block(index)) {
        rl_log_err("%s File open failed!\n", path);
        return kWriteBackNothingErased;
    }
    // A new region larger than the block is erased whole, as a burn erases
    // its region: no other partition's old bytes stay behind the block.
    const int size = env_block ? kSavedEnvBlockSize : kSavedConfigBlockSize;
    const env_region r = g_plan.target[index].region();
    const uint32_t erase = g_plan.moved[index] && region_size(r) > static_cast<uint32_t>(size)
                               ? region_size(r)
                               : static_cast<uint32_t>(size);
    return mtd_write_image_on(device, index, size, saved_block(index).get(), path, erase);
}

int mtd_diffrent_deal_on(const Mtd_Device* device, int index, const env_info* entry) {
    if (entry == nullptr) {
        return -1;
    }
    rl_log_debug("mtd_diffrent_deal %s\n", entry->name);
    const bool env_block = std::strcmp(entry->name, "mtd3") == 0;
    const bool config_block = std::strcmp(entry->name, "mtd4") == 0;
    if (env_block || config_block) {
        // Moving either block's partition without both copies in hand would
        // lose that block for good: stay where we are.
        if (cat_env_config_block_on(device) != 0) {
            rl_log_err("%s not moved: boot environment and configuration blocks not saved\n",
                       entry->name);
            return -1;
        }
        if (env_block) {
            env_mtd_write = 1;
        } else {
            config_mtd_write = 1;
        }
    }
    const env_region region = entry->region();
    return mtd_addr_repair_on(device, index, static_cast<int>(region.start_addr + kFlashToOffset),
                              static_cast<int>(region.end_addr - region.start_addr));
}

int mtd_config_deal_on(const Mtd_Device* device, env_info* table, const Partition_Header* headers,
                       int partition_num, int* burn_flags) {
    g_plan = Plan{};
    Plan plan;
    if (read_mtd_layout(device->layout_path, plan.target) != 0) {
        return -1;
    }
    for (int n = 0; n < kPartitions; ++n) {
        if (get_mtd_info(table, plan.target[n].name, &plan.at[n]) != 0) {
            return -1;
        }
        plan.old[n] = table[plan.at[n]].region();
        rl_log_info("%s start_addr:%x end_addr:%x\n", plan.target[n].name, plan.old[n].start_addr,
                    plan.old[n].end_addr);
        const env_region want = plan.target[n].region();
        if (want.start_addr == plan.old[n].start_addr && want.end_addr == plan.old[n].end_addr) {
            continue;
        }
        if (kernel_support == 0) {
            rl_log_info("kernel_support is UNAVAILABLE\n");
            upgrader_kernel_only = 1;
            return 0;
        }
        plan.moves[n] = true;
        ++plan.count;
    }
    if (plan.count == 0) {
        return 0;
    }
    const int count = headers == nullptr || burn_flags == nullptr ? 0
                      : partition_num < kMaxPartitions            ? partition_num
                                                                  : kMaxPartitions;
    if (judge_plan(device, plan, headers, burn_flags, count) != 0) {
        return -1;
    }
    burn_moved(plan, headers, count, burn_flags);
    plan.pending = true;
    g_plan = plan;
    return 0;
}

bool mtd_layout_moves(int index) {
    return index >= 0 && index < kPartitions && g_plan.moves[index] &&
           (g_plan.pending || g_plan.moved[index]);
}

bool mtd_layout_moved(int index) {
    return index >= 0 && index < kPartitions && g_plan.moved[index];
}

int mtd_config_apply_on(const Mtd_Device* device, env_info* table) {
    if (!g_plan.pending) {
        return 0;
    }
    g_plan.pending = false;
    // Both blocks in hand, and verified, before the first partition moves.
    if ((g_plan.moves[3] || g_plan.moves[4]) && cat_env_config_block_on(device) != 0) {
        rl_log_err("mtd%d not moved: boot environment and configuration blocks not saved\n",
                   g_plan.moves[3] ? 3 : 4);
        return -1;
    }
    for (int n = 0; n < kPartitions; ++n) {
        if (!g_plan.moves[n]) {
            continue;
        }
        if (mtd_diffrent_deal_on(device, n, &g_plan.target[n]) < 0) {
            move_back(device, table, g_plan);
            return -1;
        }
        g_plan.moved[n] = true;
        const env_region want = g_plan.target[n].region();
        table[g_plan.at[n]].set_region(want.start_addr, want.end_addr);
    }
    return 0;
}

void mtd_config_undo_on(const Mtd_Device* device, env_info* table) {
    move_back(device, table, g_plan);
}

int umount_config_mtd_on(const Mtd_Device* device) {
    for (int attempt = 0; attempt < kUmountAttempts; ++attempt) {
        const int status = device->shell(device->context, kUmountCommand);
        rl_log_info("shellcmd:%s\n", kUmountCommand);
        if (system_return_check(status) == 0) {
            return 0;
        }
        device->pause(device->context, 1);
    }
    return -1;
}

int mtd_config_deal(env_info* table, const Partition_Header* headers, int partition_num,
                    int* burn_flags) {
    return mtd_config_deal_on(mtd_real_device(), table, headers, partition_num, burn_flags);
}

int mtd_diffrent_deal(int index, const env_info* entry) {
    return mtd_diffrent_deal_on(mtd_real_device(), index, entry);
}

int cat_env_config_block() {
    return cat_env_config_block_on(mtd_real_device());
}

int mtd_config_apply(env_info* table) {
    return mtd_config_apply_on(mtd_real_device(), table);
}

void mtd_config_undo(env_info* table) {
    mtd_config_undo_on(mtd_real_device(), table);
}

int mtd_write_back_block(int index) {
    return mtd_write_back_block_on(mtd_real_device(), index);
}

int umount_config_mtd() {
    return umount_config_mtd_on(mtd_real_device());
}
