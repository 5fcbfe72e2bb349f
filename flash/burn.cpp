#include "flash/burn.h"

#include <cstdint>
#include <cstdio>

#include "flash/device_fd.h"
#include "flash/mtd_layout.h"
#include "flash/partition_open.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "result_codes/upd_msg.h"

namespace {

// Progress starts at 15 and ends at 100; each burnt partition advances it by
// `step` while its region is erased and by `step` again while it is written.
constexpr int kProgressStart = 15;
constexpr int kProgressSpan = 85;
constexpr int kProgressDone = 100;

int progress_at(int base, uint32_t done, int step, uint32_t total) {
    return base +
           static_cast<int>(static_cast<uint64_t>(done) * static_cast<uint64_t>(step) / total);
}

// Opens the partition of a selected header and judges its region against
// the partition as the kernel has it: whole erase blocks of its erase size,
// no larger than the partition. 0 (fd open, *region, *erase_size) or the
// failure code (not yet logged).
int open_erasable(const Mtd_Device* device, const env_info* env, const Partition_Header& part,
                  env_region* region, uint32_t* erase_size, int* fd) {
    const int id = static_cast<int>(part.partition_id);
    switch (open_partition(device, env, id, region, fd)) {
        case Partition_Open::no_entry:
            return UPD_MSG_MTD_ENV_LOSED;
        case Partition_Open::open_failed:
            return UPD_MSG_MTD_OPEN_ERR;
        case Partition_Open::ok:
            break;
    }
    if (mtd_erase_size_on(device, *fd, id, region->end_addr - region->start_addr, erase_size) < 0) {
        device->close(device->context, *fd);
        *fd = -1;
        return UPD_MSG_FLASH_ERASE_ERR;
    }
    return 0;
}

// Every selected partition's region judged before the first erase of any: a
// region that cannot be erased whole leaves every partition untouched. A
// partition without an entry or a device is passed over here; the burn
// reports it in its turn.
int judge_regions(const Mtd_Device* device, const env_info* env, const Partition_Header* headers,
                  const int* burn_flags, int count) {
    for (int k = 0; k < count; ++k) {
        const int id = static_cast<int>(headers[k].partition_id);
        if (burn_flags[k] != 1 || (upgrader_kernel_only == 1 && id != 1)) {
            continue;
        }
        char name[16];
        std::snprintf(name, sizeof name, "mtd%d", id);
        unsigned at = 0;
        if (get_mtd_info(env, name, &at) != 0) {
            continue;
        }
        const env_region region = env[at].region();
        Mtd_Fd mtd(device, device->open(device->context, id));
        uint32_t erase_size = 0;
        if (mtd.valid() &&
            mtd_erase_size_on(device, mtd.get(), id, region.end_addr - region.start_addr,
                              &erase_size) < 0) {
            return UPD_MSG_FLASH_ERASE_ERR;
        }
    }
    return 0;
}

// Erases the partition's whole region, block by block in the kernel's erase
// size, then writes the payload from the partition's first byte. 0 or the
// failure code (not yet logged).
int burn_partition(const Mtd_Device* device, const unsigned char* rom, const env_info* env,
                   const Partition_Header& part, const uint32_t* checked_digest, int progress,
                   int step, CBasicUI* ui) {
    env_region region{};
    uint32_t erase_size = 0;
    int fd = -1;
    if (const int opened = open_erasable(device, env, part, &region, &erase_size, &fd);
        opened < 0) {
        return opened;
    }
    Mtd_Fd mtd(device, fd);

    // The whole region is erased, whatever the payload's size.
    const uint32_t erase_blocks = (region.end_addr - region.start_addr) / erase_size;
    for (uint32_t e = 0; e < erase_blocks; ++e) {
        if (non_region_erase_on(device, mtd.get(), static_cast<int>(e * erase_size), 1) < 0) {
            return UPD_MSG_FLASH_ERASE_ERR;
        }
        ui->SetUpgradingProgressBar(progress_at(progress, e, step, erase_blocks));
    }

    const uint32_t size = part.partition_size;
    const uint32_t blocks = size / kFlashBlockSize;
    rl_log_debug("blocks :%x size:%x\n", blocks, size);
    const int write_progress = progress + step;
    // Straight from the pack, one block per write.
    const unsigned char* payload = rom + part.partition_offset;
    for (uint32_t j = 0; j < blocks; ++j) {
        if (mtd_write_all(device, mtd.get(), payload + static_cast<size_t>(j) * kFlashBlockSize,
                          kFlashBlockSize) < 0) {
            return UPD_MSG_FLASH_WRITE_ERR;
        }
        ui->SetUpgradingProgressBar(progress_at(write_progress, j, step, blocks));
    }
    const uint32_t rest = size & (kFlashBlockSize - 1);
    rl_log_debug("last size:%x\n", rest);
    if (rest != 0 &&
        mtd_write_all(device, mtd.get(), payload + static_cast<size_t>(blocks) * kFlashBlockSize,
                      rest) < 0) {
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    // What the flash holds now, not what was sent: the written range read
    // back, byte for byte, and its checksum against the one the check
    // verified (a payload changed since, e.g. in the shared memory, shows
    // here).
    uint32_t checksum = 0;
    uint32_t digest = 0;
    if (mtd_read_back_on(device, mtd.get(), static_cast<int>(part.partition_id), payload, size,
                         &checksum, checked_digest != nullptr ? &digest : nullptr) < 0) {
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    if (checked_digest != nullptr) {
        // The digest sees every byte and its position: bytes changed in the
        // pack since the check, which the pack's mapping and the word
        // checksum both follow, show here.
        if (digest != *checked_digest) {
            rl_log_err(
                "mtd%u: read back of %x bytes from offset 0 differs from the checked payload "
                "(crc32c %08x, checked %08x)\n",
                part.partition_id, size, digest, *checked_digest);
            return UPD_MSG_FLASH_WRITE_ERR;
        }
    } else if (checksum != part.partition_checksum) {
        rl_log_err("mtd%u: read back checksum %x differs from the checked payload's %x\n",
                   part.partition_id, checksum, part.partition_checksum);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    return 0;
}

}  // namespace

int upgrader_burn_flash_on(const Mtd_Device* device, const void* rom, env_info* env,
                           int partition_num, const Partition_Header* partition_headers,
                           const int* burn_flags, CBasicUI* ui, const uint32_t* payload_digests) {
    if (rom == nullptr || env == nullptr || partition_headers == nullptr || burn_flags == nullptr ||
        ui == nullptr) {
        return -1;
    }
    // The caller's arrays hold kMaxPartitions records.
    const int count = partition_num < kMaxPartitions ? partition_num : kMaxPartitions;
    int selected = 0;
    for (int k = 0; k < count; ++k) {
        selected += burn_flags[k] == 1 ? 1 : 0;
    }
    int progress = kProgressStart;
    if (count <= 0) {
        ui->SetUpgradingProgressBar(kProgressDone);
        return 0;
    }
    if (const int judged = judge_regions(device, env, partition_headers, burn_flags, count);
        judged < 0) {
        update_msg_printf(judged);
        return judged;
    }
    const auto* pack = static_cast<const unsigned char*>(rom);
    int failed = 0;
    for (int k = 0; k < count; ++k) {
        if (burn_flags[k] != 1) {
            continue;
        }
        const Partition_Header& part = partition_headers[k];
        // After a failure a partition that stayed in place keeps its old
        // bytes; a moved one has none left in its region, so its burn is
        // attempted all the same.
        if (failed != 0 && !mtd_layout_moved(static_cast<int>(part.partition_id))) {
            continue;
        }
        if (upgrader_kernel_only == 1) {
            rl_log_info("%s \n", upg::logged::kKernelOnly);
            if (part.partition_id != 1) {
                rl_log_info("ppartition_addr->partition_id:%x\n", part.partition_id);
                continue;
            }
        }
        const int step = kProgressSpan / (2 * selected);
        const int result = burn_partition(
            device, pack, env, part, payload_digests != nullptr ? &payload_digests[k] : nullptr,
            progress, step, ui);
        if (result < 0) {
            update_msg_printf(result);
            failed = failed != 0 ? failed : result;
        }
        progress += 2 * step;
    }
    if (failed != 0) {
        return failed;
    }
    ui->SetUpgradingProgressBar(kProgressDone);
    return 0;
}

int upgrader_burn_flash(const void* rom, env_info* env, int partition_num,
                        const Partition_Header* partition_headers, const int* burn_flags,
                        CBasicUI* ui, const uint32_t* payload_digests) {
    return upgrader_burn_flash_on(mtd_real_device(), rom, env, partition_num, partition_headers,
                                  burn_flags, ui, payload_digests);
}
