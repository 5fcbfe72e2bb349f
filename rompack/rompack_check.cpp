#include "rompack/rompack_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/process_control.h"
#include "logging/rl_log.h"

int mtd_config = 0;
uint32_t upgrader_tool_version = 0;

namespace {

int probe_mtd_device(unsigned n) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%u", n);
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    return 0;
}

// Logs the code's name and hands it back, for "fail with" steps.
int fail(int code) {
    update_msg_printf(code);
    return code;
}

// Addresses are logged as 32-bit numbers, as on the target.
unsigned addr_of(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
unsigned addr_at(const unsigned char* base, uint64_t offset) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(base) + offset);
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

struct Check {
    const Rompack_Device* device;
    const unsigned char* rom;
    size_t rom_len;
    env_info* env;
    Rom_Header* header;
    Partition_Header* partitions;
    int* burn_flags;
    bool skip = false;  // some header ends with burn_flags 0: success is 11
};

int flash_partition_steps(Check& c, int k, const Partition_Header& part) {
    const uint32_t n = part.partition_id;
    if (n >= kFlashPartitionCount) {
        return fail(UPD_MSG_PARTITION_ID_ERROR);
    }
    if (part.partition_type != kPartitionTypeFlash) {
        return fail(UPD_MSG_PARTITION_TYPE_ERROR);
    }
    char name[16];
    std::snprintf(name, sizeof name, "mtd%u", n);
    unsigned index = 0;
    if (get_mtd_info(c.env, name, &index) != 0) {
        rl_log_err("%s isnot exist!\n", name);
        return fail(UPD_MSG_MTD_ENV_LOSED);
    }
    const env_region region = c.env[index].region();
    rl_log_info("%s start_addr:%x end_addr:%x\n", name, region.start_addr, region.end_addr);
    if (region.end_addr <= region.start_addr ||
        region.end_addr - region.start_addr < part.partition_size) {
        return fail(UPD_MSG_MTD_ADDR_ERR);
    }
    if (c.device->probe_mtd(n) != 0) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/mtd%u", n);
        rl_log_err("%s open failed!\n", path);
        return fail(UPD_MSG_MTD_OPEN_ERR);
    }
    bool burn = true;
    char version_name[24];
    std::snprintf(version_name, sizeof version_name, "Mtd%uVersion", n);
    if (c.header->process_type == kForcedProcessType) {
        rl_log_info("rom force upgrade!\n");
    } else if (part.process_type == kForcedProcessType) {
        rl_log_info("mtd%d force upgrade!\n", static_cast<int>(n));
    } else if (get_mtd_info(c.env, version_name, &index) != 0) {
        rl_log_info("%s env isnot exist!\n", version_name);
    } else {
        const env_info& entry = c.env[index];
        rl_log_info("%s name:%s value:%s\n", version_name, entry.name, entry.value);
        char version[kVersionTextSize];
        rom_version_text(part.partition_version, version, sizeof version);
        rl_log_info("mtdn_version:%s version:%s\n", entry.value, version);
        if (std::strncmp(entry.value, version, sizeof entry.value) == 0) {
            update_msg_printf(UPD_MSG_PART_VERSION_SAME);
            burn = false;
        }
    }
    c.burn_flags[k] = burn ? 1 : 0;
    if (!burn) {
        c.skip = true;
    }
    return 0;
}

void file_payload_steps(Check& c, int k, const Partition_Header& part) {
    const unsigned char* data = c.rom + part.partition_offset;
    int code = 2;
    switch (part.partition_type) {
        case kPartitionTypeUpgradeTool: {
            rl_log_info("ppartition_addr->partition_type:%d\n", 1);
            upgrader_tool_version = part.partition_version;
            struct stat st;
            if (lstat(c.device->upgrader_tool_path, &st) != 0 &&
                rompack_write_payload_file(c.device->upgrader_tool_path, data, part.partition_size,
                                           0755) == 0) {
                code = 11;
            }
            break;
        }
        case kPartitionTypeMtdLayout:
            rl_log_info("MTD CONFIG ppartition_addr->partition_type:%d\n", 2);
            if (rompack_write_payload_file(c.device->mtd_conf_path, data, part.partition_size,
                                           0644) == 0) {
                mtd_config = 1;
            }
            code = 12;
            break;
        case kPartitionTypeConfigModify:
            rl_log_info("CONFIG MODIFY ppartition_addr->partition_type:%d\n", 3);
            rompack_write_payload_file(c.device->config_modify_path, data, part.partition_size,
                                       0644);
            code = 13;
            break;
        default:
            break;
    }
    update_msg_printf(code);
    c.burn_flags[k] = 0;
    c.skip = true;
}

// The pass over the partition headers: verifies each header and payload,
// selects the flash partitions and places the file payloads.
int partition_pass(Check& c) {
    const uint32_t count = c.header->partition_num;
    uint64_t p = 12 + uint64_t{c.header->rom_header_size};
    for (uint32_t k = 0; k < count; ++k) {
        Partition_Header& part = c.partitions[k];
        if (p + kPartitionHeaderRecordSize > c.rom_len) {
            rl_log_err(
                "partition header %u at 0x%llx..0x%llx reaches past the pack's length 0x%zx\n", k,
                ull(p), ull(p + kPartitionHeaderRecordSize), c.rom_len);
            return fail(UPD_MSG_PART_HEADER_RPAT_ERR);
        }
        std::memcpy(&part, c.rom + p, sizeof part);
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
        rl_log_debug("ppartition_addr:%x ppart_data_addr:%x\n", addr_at(c.rom, p),
                     addr_at(c.rom, part.partition_offset));
        if (part.magic_num != kPartitionMagic) {
            return fail(UPD_MSG_PART_HEADER_RPAT_ERR);
        }
        const uint64_t header_end = partition_header_checksum_end(p, part.partition_header_size);
        if (header_end > c.rom_len) {
            rl_log_err(
                "partition header %u checksum range 0x%llx..0x%llx reaches past the pack's "
                "length 0x%zx\n",
                k, ull(p + 8), ull(header_end), c.rom_len);
            return fail(UPD_MSG_PART_HEADER_RPAT_ERR);
        }
        if (word_checksum(c.rom + p + 8, part.partition_header_size / 4 + 1) != 0) {
            return fail(UPD_MSG_PART_HEADER_CHECKSUM_ERR);
        }
        // The whole payload must be there: the checksum reads its whole words,
        // and the burn and the payload files take every byte of it.
        const uint64_t data_at = part.partition_offset;
        const uint64_t data_end = data_at + part.partition_size;
        if (data_end > c.rom_len) {
            rl_log_err("partition %u payload 0x%llx..0x%llx reaches past the pack's length 0x%zx\n",
                       k, ull(data_at), ull(data_end), c.rom_len);
            return fail(UPD_MSG_PART_CHECKSUM_ERR);
        }
        const uint32_t first_word = data_at + 4 <= c.rom_len ? load_le32(c.rom + data_at) : 0;
        rl_log_debug("ppart_dat:%x :%x\n", addr_at(c.rom, data_at), first_word);
        const uint32_t sum = word_checksum(c.rom + data_at, part.partition_size / 4);
        if (sum != part.partition_checksum) {
            rl_log_err("partition_checksum_cal:%x checksum:%x\n", sum, part.partition_checksum);
            return fail(UPD_MSG_PART_CHECKSUM_ERR);
        }
        if (part.partition_id < kFirstFilePartitionId) {
            const int result = flash_partition_steps(c, static_cast<int>(k), part);
            if (result != 0) {
                return result;
            }
        } else {
            file_payload_steps(c, static_cast<int>(k), part);
        }
        p += 12 + uint64_t{part.partition_header_size};
    }
    return 0;
}

int rom_version_decision(Check& c) {
    const int success = c.skip ? 11 : 0;
    if (c.header->process_type == kForcedProcessType) {
        rl_log_info("rom force upgrader!\n");
        return success;
    }
    unsigned index = 0;
    if (get_mtd_info(c.env, "RomVersion", &index) != 0) {
        rl_log_info("RomVersion env isnot exist!\n");
        return success;
    }
    const env_info& entry = c.env[index];
    rl_log_info("%s name:%s value:%s\n", "RomVersion", entry.name, entry.value);
    char version[kVersionTextSize];
    rom_version_text(c.header->rom_version, version, sizeof version);
    rl_log_debug("rom_version_cmp:%s rom_version:%s\n", version, entry.value);
    if (std::strncmp(entry.value, version, sizeof entry.value) == 0) {
        return fail(UPD_MSG_ROM_VERSION_SAME);
    }
    return success;
}

}  // namespace

const Rompack_Device kRompackDevice = {
    get_hardware_version,
    read_env,
    do_set_env,
    probe_mtd_device,
    "/tmp/upgrader_tool",
    "/tmp/mtd.conf",
    "/config/config_modify",
};

bool rompack_hw_revision_accepts(const unsigned char* hw, uint32_t rom_version) {
    const unsigned b = (rom_version >> 16) & 0xFFu;
    const unsigned c = (rom_version >> 8) & 0xFFu;
    const unsigned d = rom_version & 0xFFu;
    const unsigned family = hw[0];
    const bool b_143_164 = b == 143 || b == 164;
    if (hw[7] == 1) {
        if (family == 52 || family == 53 || family == 59) {
            return b_143_164 ? c >= 8 : (c >= 6 || (c == 5 && d >= 200));
        }
        if (family == 55) {
            return b == 145 ? c >= 6 : (c >= 7 || (c == 6 && d >= 100));
        }
        return true;
    }
    if (family == 59 && (hw[3] & 0x0Fu) == 1) {
        return b_143_164 ? c >= 8 : c >= 6;
    }
    return true;
}

int rompack_hw_family_rule(unsigned char family, uint32_t device_id) {
    if (family == device_id) {
        return 0;
    }
    if ((family == 1 && device_id == 53) || (family == 53 && device_id == 1)) {
        rl_log_err("hardware_version is 1\n");
        return 0;
    }
    if (family == 52 && device_id == 55) {
        rl_log_err("Upgrade family 55 rom on family 52 device.");
        return 0;
    }
    rl_log_err("hardware_version:%x prom_header->device_id:%x\n", family, device_id);
    return UPD_MSG_MACHINE_ID_ERR;
}

int rompack_protect_rule(const Rom_Header* header, int device_oem, int device_mid,
                         int device_protect, int (*set_env)(const char*, const char*)) {
    if (header->rom_header_size != kCurrentRomHeaderSize) {
        return device_protect == 1 ? UPD_MSG_PROTECT_HEADER_ERR : 0;
    }
    const int oem_id = static_cast<int>(header->oem_id);
    const bool oem_fits = oem_id == device_oem;
    const bool rom_mid = header->mid_version != 0;
    const bool rom_protect = header->sw_protect != 0;
    char oem_text[16];
    std::snprintf(oem_text, sizeof oem_text, "%d", oem_id);
    if (device_mid != 0 && rom_mid) {
        return oem_fits ? 0 : UPD_MSG_MID_OEM_ERR;
    }
    if (device_protect == 0) {
        if (rom_mid) {  // device mid is 0 here
            if (!oem_fits && device_oem != 0) {
                return UPD_MSG_UNPROTECT_ROM_ERR;
            }
            set_env("SW_protect", "1");
            set_env("SW_OEM", oem_text);
            return 0;
        }
        if (rom_protect) {
            return UPD_MSG_UNPROTECT_ROM_ERR;
        }
        set_env("SW_OEM", oem_text);
        return 0;
    }
    if (rom_mid) {  // device mid is 0 here
        if (!oem_fits) {
            return UPD_MSG_PROTECT_ROM_ERR;
        }
        set_env("SW_protect", "0");
        return 0;
    }
    return oem_fits && rom_protect ? 0 : UPD_MSG_PROTECT_ROM_ERR;
}

int rompack_match_rule(const unsigned char* hw, const Rom_Header* header) {
    const unsigned char m = hw[4] & 0x0F;
    for (unsigned char id : header->match_id) {
        if (id == m) {
            return 0;
        }
    }
    rl_log_err("match_id:%x\n", m);
    return UPD_MSG_MATCH_ID_ERR;
}

int rompack_write_payload_file(const char* path, const unsigned char* data, uint32_t size,
                               unsigned mode) {
    char command[512];
    std::snprintf(command, sizeof command, "/tmp/bin/touch %s", path);
    for (int run = 0; run < 3; ++run) {
        rl_log_info("shellcmd:%s\n", command);
        if (system_return_check(std::system(command)) == 0) {
            break;
        }
        sleep(1);
    }
    chmod(path, mode);
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        rl_log_err("%s open failed!\n", path);
        return -1;
    }
    uint32_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    // An older, longer file would otherwise keep its tail after the payload.
    const bool whole = done == size && ftruncate(fd, static_cast<off_t>(size)) == 0;
    const bool closed = close(fd) == 0;
    if (!whole || !closed) {
        // A partial tool must never be started, nor a partial layout or
        // configuration read: the file goes.
        rl_log_err("%s write failed: %u of %u bytes\n", path, done, size);
        unlink(path);
        return -2;
    }
    return 0;
}

int upgrader_rompack_check(const void* rom, size_t rom_len, env_info* env, Rom_Header* rom_header,
                           Partition_Header* partition_headers, int* burn_flags) {
    return upgrader_rompack_check_on(&kRompackDevice, rom, rom_len, env, rom_header,
                                     partition_headers, burn_flags);
}

int upgrader_rompack_check_on(const Rompack_Device* device, const void* rom, size_t rom_len,
                              env_info* env, Rom_Header* rom_header,
                              Partition_Header* partition_headers, int* burn_flags) {
    if (device == nullptr || rom == nullptr || env == nullptr || rom_header == nullptr ||
        partition_headers == nullptr || burn_flags == nullptr) {
        return -1;
    }
    Check c{device,     static_cast<const unsigned char*>(rom),
            rom_len,    env,
            rom_header, partition_headers,
            burn_flags};

    if (rom_len < 4) {
        rl_log_err("rom pack length 0x%zx holds no magic word\n", rom_len);
        return fail(UPD_MSG_ARG_ADDR_ERR);
    }
    const uint32_t magic = load_le32(c.rom);
    rl_log_debug("rom--------:0x%x\n", magic);
    if (magic != kRomMagic) {
        return fail(UPD_MSG_ARG_ADDR_ERR);
    }

    std::memset(env, 0, sizeof(env_info) * kEnvTableSize);
    std::memset(rom_header, 0, sizeof *rom_header);

    if (rom_len < kRomHeaderRecordSize) {
        rl_log_err("rom header 0x0..0x%x reaches past the pack's length 0x%zx\n",
                   kRomHeaderRecordSize, rom_len);
        return fail(UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    }
    if (rom_header_read(c.rom, rom_header) != 0) {
        rl_log_err("rom header size %u above %u: key byte or block out of the header\n",
                   rom_header->rom_header_size, kMaxRomHeaderSize);
        return fail(UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    }
    const Rom_Header& h = *rom_header;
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

    if (h.rom_header_size >= kScrambledRomHeaderSize && h.tail_magic_num != kRomMagic) {
        return fail(UPD_MSG_ROM_HEADER_RROM_ERR);
    }
    if (h.partition_num > static_cast<uint32_t>(kMaxPartitions)) {
        return fail(UPD_MSG_PART_NUM_ERR);
    }

    const uint32_t header_words = h.rom_header_size / 4 + 1;
    rl_log_debug("\npaddr:%x pdat:%x\n", addr_of(rom), addr_of(rom));
    rl_log_debug("len:%x\n", header_words);
    const uint64_t header_end = rom_header_checksum_end(h.rom_header_size);
    if (header_end > rom_len) {
        rl_log_err("rom header checksum range 0x8..0x%llx reaches past the pack's length 0x%zx\n",
                   ull(header_end), rom_len);
        return fail(UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    }
    if (word_checksum(c.rom + 8, header_words) != 0) {
        return fail(UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    }

    const uint64_t rom_at = 12 + uint64_t{h.rom_header_size};
    const uint32_t rom_words = h.rom_size / 4;
    const uint64_t rom_end = rom_checksum_range_end(h.rom_header_size, h.rom_size);
    if (rom_end > rom_len) {
        rl_log_err("rom checksum range 0x%llx..0x%llx reaches past the pack's length 0x%zx\n",
                   ull(rom_at), ull(rom_end), rom_len);
        return fail(UPD_MSG_ROM_CHECKSUM_ERR);
    }
    rl_log_debug("\npdat:%x len:%x\n", addr_at(c.rom, rom_at), rom_words);
    const uint32_t rom_sum = word_checksum(c.rom + rom_at, rom_words);
    // rom_end is at least 12, so both words lie inside the pack.
    rl_log_debug("last dat:%x %x\n", load_le32(c.rom + rom_end - 4),
                 load_le32(c.rom + rom_end - 8));
    if (rom_sum != h.rom_checksum) {
        return fail(UPD_MSG_ROM_CHECKSUM_ERR);
    }

    unsigned char hw[8] = {};
    if (device->read_hardware_version(hw) != 0) {
        return fail(UPD_MSG_READ_HWVERSION_FAILED);
    }
    if (!rompack_hw_revision_accepts(hw, h.rom_version)) {
        return fail(UPD_MSG_HW_ROM_VERSION_ERR);
    }

    const int env_result = device->read_env(env);
    if (env_result < 0) {
        update_msg_printf(env_result);
        return env_result;
    }

    rl_log_debug("headers size:0x%x\n",
                 kRomHeaderRecordSize + kPartitionHeaderRecordSize * h.partition_num);
    std::memset(partition_headers, 0, sizeof(Partition_Header) * h.partition_num);
    const int pass = partition_pass(c);
    if (pass != 0) {
        return pass;
    }

    rl_log_debug("rom_upgrade_check start\n");
    std::memset(hw, 0, sizeof hw);
    if (device->read_hardware_version(hw) != 0) {
        return fail(UPD_MSG_READ_HWVERSION_FAILED);
    }
    const int family = rompack_hw_family_rule(hw[0], h.device_id);
    if (family != 0) {
        return fail(family);
    }

    const int device_oem = env_text_int(env, "SW_OEM");
    const int device_mid = env_text_int(env, "MID_VERSION");
    const int device_protect = env_text_int(env, "SW_protect");
    rl_log_debug("sw_oem :%d \n", device_oem);
    rl_log_debug("mid_version :%d \n", device_mid);
    rl_log_debug("sw_protect :%d \n", device_protect);
    const int protect =
        rompack_protect_rule(rom_header, device_oem, device_mid, device_protect, device->set_env);
    if (protect != 0) {
        return fail(protect);
    }
    if (device_mid != static_cast<int>(h.mid_version)) {
        device->set_env("MID_VERSION", device_mid == 0 ? "1" : "0");
    }

    const int match = rompack_match_rule(hw, rom_header);
    if (match != 0) {
        return fail(match);
    }
    return rom_version_decision(c);
}
