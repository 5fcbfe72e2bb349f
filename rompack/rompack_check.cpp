#include "rompack/rompack_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/new_file.h"
#include "base/unique_fd.h"
#include "control/process_control.h"
#include "environment/mtd_layout_file.h"
#include "logging/rl_log.h"
#include "rompack/pack_rules.h"

int mtd_config = 0;
uint32_t upgrader_tool_version = 0;

namespace {

// Opening for both reading and writing makes a node that can only be read count as a failure. The
// descriptor closes on return, so the probe keeps no hold on the device.
int probe_mtd_device(unsigned n) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%u", n);
    const upg::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
    return fd ? 0 : -1;
}

// Logs the code's name and hands it back, for "fail with" steps.
int fail(int code) {
    update_msg_printf(code);
    return code;
}

// The device's side of one check: what its steps in the walk over the pack's
// rules work on. Every range of the pack they read has been checked by the walk.
struct Check {
    const Rompack_Device* device;
    const unsigned char* rom;
    env_info* env;
    Rom_Header* header;
    int* burn_flags;
    bool skip = false;  // some header ends with burn_flags 0: success is 11
};

// The device's steps for a flash partition header whose id (0 to 9) and type
// the pack's rules have passed. Failure codes are logged by the caller.
int flash_partition_steps(Check& c, int k, const Partition_Header& part) {
    const uint32_t n = part.partition_id;
    char name[16];
    std::snprintf(name, sizeof name, "mtd%u", n);
    unsigned index = 0;
    if (get_mtd_info(c.env, name, &index) != 0) {
        rl_log_err("%s isnot exist!\n", name);
        return UPD_MSG_MTD_ENV_LOSED;
    }
    const env_region region = c.env[index].region();
    rl_log_info("%s start_addr:%x end_addr:%x\n", name, region.start_addr, region.end_addr);
    // Its size is judged once every header is read: against the region the
    // upgrade will burn, which a layout later in the pack may change.
    if (c.device->probe_mtd(n) != 0) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/mtd%u", n);
        rl_log_err("%s open failed!\n", path);
        return UPD_MSG_MTD_OPEN_ERR;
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

// Places a payload that goes to a file instead of flash. The code chosen here is only logged: the
// function returns nothing, so a failed write does not end the check.
void file_payload_steps(Check& c, int k, const Partition_Header& part) {
    const unsigned char* data = c.rom + part.partition_offset;
    int code = 2;
    switch (part.partition_type) {
        case kPartitionTypeUpgradeTool: {
            rl_log_info("ppartition_addr->partition_type:%d\n", 1);
            upgrader_tool_version = part.partition_version;
            struct stat st;
            // The tool is written only when lstat finds nothing at the path. An existing file, or
            // even a dangling link, is left alone and the message stays 2. Mode 0755 makes the new
            // file executable.
            if (lstat(c.device->upgrader_tool_path, &st) != 0 &&
                rompack_write_payload_file(c.device->upgrader_tool_path, data, part.partition_size,
                                           0755, c.device->touch) == 0) {
                code = 11;
            }
            break;
        }
        case kPartitionTypeMtdLayout:
            rl_log_info("MTD CONFIG ppartition_addr->partition_type:%d\n", 2);
            if (rompack_write_payload_file(c.device->mtd_conf_path, data, part.partition_size, 0644,
                                           c.device->touch) == 0) {
                mtd_config = 1;
            }
            code = 12;
            break;
        case kPartitionTypeConfigModify:
            rl_log_info("CONFIG MODIFY ppartition_addr->partition_type:%d\n", 3);
            rompack_write_payload_file(c.device->config_modify_path, data, part.partition_size,
                                       0644, c.device->touch);
            code = 13;
            break;
        default:
            break;
    }
    update_msg_printf(code);
    // A file payload has nothing to burn, so one such header is enough to turn a successful result
    // from 0 into 11.
    c.burn_flags[k] = 0;
    c.skip = true;
}

// The device's steps in the walk over the pack's rules (pack_rules.h).
void header_start_step(void* context) {
    Check& c = *static_cast<Check*>(context);
    // Clears the caller's whole table, which must have kEnvTableSize entries, so that later
    // lookups cannot find values left from an earlier check.
    std::memset(c.env, 0, sizeof(env_info) * kEnvTableSize);
}

// Between the ROM checksum and the partition headers: the hardware revision
// and the environment that the partition steps judge against.
int before_partitions_step(void* context) {
    Check& c = *static_cast<Check*>(context);
    // Eight bytes are needed because the revision rule reads up to hw[7]. The revision is judged
    // before the environment is read, so a refused revision costs no read_env call.
    unsigned char hw[8] = {};
    if (c.device->read_hardware_version(hw) != 0) {
        return UPD_MSG_READ_HWVERSION_FAILED;
    }
    if (!rompack_hw_revision_accepts(hw, c.header->rom_version)) {
        return UPD_MSG_HW_ROM_VERSION_ERR;
    }
    return c.device->read_env(c.env);  // a negative result (-88 or -1) ends the check with it
}

// A partition header that passed the pack's rules: select a flash partition,
// or place a file payload.
int partition_step(void* context, uint32_t k, const Partition_Header* part) {
    Check& c = *static_cast<Check*>(context);
    if (part->partition_id < kFirstFilePartitionId) {
        return flash_partition_steps(c, static_cast<int>(k), *part);
    }
    file_payload_steps(c, static_cast<int>(k), *part);
    return 0;
}

// The boot-environment settings the protection and mid rules decide, kept
// until both have decided and then written in an order that survives a power
// cut between any two of them: the OEM first, then the mid marker, the
// protection last. Protection on with the OEM still 0 would make the device
// refuse this very pack for good; the marker before the OEM would refuse it
// too. The boot environment is read only when a run starts (this check) and
// by the boot loader at power-on, so no reader sees the settings between two
// of these writes unless the power is cut there.
struct Settings {
    char oem[16] = {};
    char mid[4] = {};
    char protect[4] = {};
};
Settings g_settings;

int keep_setting(const char* name, const char* value) {
    const bool oem = std::strcmp(name, "SW_OEM") == 0;
    char* slot = oem                                     ? g_settings.oem
                 : std::strcmp(name, "MID_VERSION") == 0 ? g_settings.mid
                 : std::strcmp(name, "SW_protect") == 0  ? g_settings.protect
                                                         : nullptr;
    if (slot == nullptr) {
        return -1;
    }
    std::snprintf(slot, oem ? sizeof g_settings.oem : sizeof g_settings.mid, "%s", value);
    return 0;
}

void write_settings(const Rompack_Device* device) {
    if (g_settings.oem[0] != '\0') {
        device->set_env("SW_OEM", g_settings.oem);
    }
    if (g_settings.mid[0] != '\0') {
        device->set_env("MID_VERSION", g_settings.mid);
    }
    if (g_settings.protect[0] != '\0') {
        device->set_env("SW_protect", g_settings.protect);
    }
}

// The regions the upgrade will burn: the pack's layout when this device
// will apply it (the kernel moves partitions), else the boot environment's.
// Each flash payload must fit its partition's region: -84 otherwise.
int judge_payload_sizes(Check& c, const Partition_Header* headers, uint32_t count) {
    env_info layout[kMtdLayoutPartitions] = {};
    const bool moves = mtd_config == 1 && kernel_support == 1 &&
                       read_mtd_layout(c.device->mtd_conf_path, layout) == 0;
    if (moves) {
        rl_log_info("payload sizes judged against the pack's layout\n");
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t n = headers[k].partition_id;
        if (n >= static_cast<uint32_t>(kMtdLayoutPartitions)) {
            continue;
        }
        char name[16];
        std::snprintf(name, sizeof name, "mtd%u", n);
        unsigned index = 0;
        if (get_mtd_info(c.env, name, &index) != 0) {
            return UPD_MSG_MTD_ENV_LOSED;
        }
        const env_region r = moves ? layout[n].region() : c.env[index].region();
        if (r.end_addr <= r.start_addr || r.end_addr - r.start_addr < headers[k].partition_size) {
            rl_log_err("%s: payload of %x bytes does not fit its region %x-%x\n", name,
                       headers[k].partition_size, r.start_addr, r.end_addr);
            return UPD_MSG_MTD_ADDR_ERR;
        }
    }
    return 0;
}

// The last decision of a check. A forced pack, a missing RomVersion or a differing version gives
// the success code; an equal version refuses the whole pack, even when single partitions were
// selected for burning.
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

// The initialisers are positional and must follow the member order of Rompack_Device. The three
// paths share one type, so swapping them would still compile. The final nullptr selects the shell
// touch.
const Rompack_Device kRompackDevice = {
    get_hardware_version,
    read_env,
    do_set_env,
    probe_mtd_device,
    "/tmp/upgrader_tool",
    "/tmp/mtd.conf",
    "/config/config_modify",
    nullptr,
};

// Works on the three low bytes of rom_version and ignores the top one: 0x018F0800 gives b 143, c 8
// and d 0. For family 52 with hw[7] equal to 1 that is accepted, while 0x018F07FF, with c 7, is
// refused.
bool rompack_hw_revision_accepts(const unsigned char* hw, uint32_t rom_version) {
    const unsigned b = (rom_version >> 16) & 0xFFu;
    const unsigned c = (rom_version >> 8) & 0xFFu;
    const unsigned d = rom_version & 0xFFu;
    const unsigned family = hw[0];
    const bool b_143_164 = b == 143 || b == 164;
    if (hw[7] == 1) {
        if (family == 52 || family == 53 || family == 59) {
            // For other values of b, c and d act as one ordered pair with the minimum 5.200: 5.199
            // is refused, 5.200 and 6.0 are accepted.
            return b_143_164 ? c >= 8 : (c >= 6 || (c == 5 && d >= 200));
        }
        if (family == 55) {
            return b == 145 ? c >= 6 : (c >= 7 || (c == 6 && d >= 100));
        }
        return true;
    }
    // Here c alone decides, so 5.200, which the branch above accepts for family 59, is refused.
    // Every combination not named in this function passes.
    if (family == 59 && (hw[3] & 0x0Fu) == 1) {
        return b_143_164 ? c >= 8 : c >= 6;
    }
    return true;
}

// Families 1 and 53 accept each other's packs, but 52 and 55 work one way only: a family 52 device
// takes a pack for 55, and a family 55 device refuses one for 52. The accepted mismatches are
// logged at error level and still return 0.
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
    // With any other header size the OEM, mid and protect fields are not consulted, and only a
    // device whose protect value is exactly 1 refuses the pack.
    if (header->rom_header_size != kCurrentRomHeaderSize) {
        return device_protect == 1 ? UPD_MSG_PROTECT_HEADER_ERR : 0;
    }
    const int oem_id = static_cast<int>(header->oem_id);
    const bool oem_fits = oem_id == device_oem;
    const bool rom_mid = header->mid_version != 0;
    const bool rom_protect = header->sw_protect != 0;
    char oem_text[16];
    std::snprintf(oem_text, sizeof oem_text, "%d", oem_id);
    // With both mids set, the OEM alone decides and no setting is written. Past this point at
    // least one of the two mids is 0.
    if (device_mid != 0 && rom_mid) {
        return oem_fits ? 0 : UPD_MSG_MID_OEM_ERR;
    }
    if (device_protect == 0) {
        if (rom_mid) {  // device mid is 0 here
            // A device OEM of 0 accepts any pack OEM. With device OEM 0 and pack OEM 7, SW_protect
            // becomes "1" and SW_OEM becomes "7"; with device OEM 5 the same pack is refused
            // before anything is written.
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
        // Neither side is protected, so the pack's OEM is taken over even when it differs from the
        // device's.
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
    // A protected device given a pack without a mid needs both a matching OEM and a protected
    // pack, and its settings stay unchanged.
    return oem_fits && rom_protect ? 0 : UPD_MSG_PROTECT_ROM_ERR;
}

int rompack_match_rule(const unsigned char* hw, const Rom_Header* header) {
    // Only the low four bits of hw[4] count: 0x23 looks for 3. The pack's ids are compared as
    // whole bytes, so an id of 0x13 does not match it.
    const unsigned char m = hw[4] & 0x0F;
    for (unsigned char id : header->match_id) {
        if (id == m) {
            return 0;
        }
    }
    rl_log_err("match_id:%x\n", m);
    return UPD_MSG_MATCH_ID_ERR;
}

namespace {

// Creates path as a new, empty regular file of this process, open for
// reading and writing (a link planted at the fixed path is removed, never
// written through).
upg::UniqueFd create_payload_file(const char* path) {
    upg::UniqueFd fd = upg::create_new_file(path, O_RDWR, 0600);
    if (!fd && errno == EEXIST) {
        rl_log_err("%s is not a regular file of its own\n", path);
    }
    return fd;
}

// The device's touch of the payload file, as it has always been logged. The
// file exists already (created above), so a touch that fails (the tool is
// missing from /tmp/bin) costs nothing and is not retried.
void touch_payload_file(const char* path) {
    char command[512];
    // The path goes to the shell unquoted, so it must contain no spaces or shell characters, as
    // holds for the fixed paths in kRompackDevice.
    std::snprintf(command, sizeof command, "/tmp/bin/touch %s", path);
    rl_log_info("shellcmd:%s\n", command);
    if (system_return_check(std::system(command)) != 0) {
        rl_log_warn("%s: touch failed, the file was created directly\n", path);
    }
}

}  // namespace

int rompack_write_payload_file(const char* path, const unsigned char* data, uint32_t size,
                               unsigned mode, void (*touch)(const char* path)) {
    upg::UniqueFd fd = create_payload_file(path);
    if (!fd) {
        rl_log_err("%s open failed!\n", path);
        return -1;
    }
    (touch != nullptr ? touch : touch_payload_file)(path);
    // fchmod sets the exact bits, since the umask does not apply to it, and it acts on the open
    // descriptor, not on whatever the path names by now.
    fchmod(fd.get(), static_cast<mode_t>(mode));
    uint32_t done = 0;
    while (done < size) {
        // write may take only part of the data. Of 10000 bytes, if the first call takes 4096, the
        // next asks for 5904 from data + 4096. A size of 0 skips the loop and leaves a valid empty
        // file.
        const ssize_t n = write(fd.get(), data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    const bool whole = done == size;
    // release() gives up ownership so that the descriptor is not closed twice. The result of close
    // counts because some file systems report a delayed write error only there.
    const bool closed = close(fd.release()) == 0;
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
                           Partition_Header* partition_headers, int* burn_flags,
                           uint32_t* payload_digests) {
    return upgrader_rompack_check_on(&kRompackDevice, rom, rom_len, env, rom_header,
                                     partition_headers, burn_flags, payload_digests);
}

int upgrader_rompack_check_on(const Rompack_Device* device, const void* rom, size_t rom_len,
                              env_info* env, Rom_Header* rom_header,
                              Partition_Header* partition_headers, int* burn_flags,
                              uint32_t* payload_digests) {
    if (device == nullptr || rom == nullptr || env == nullptr || rom_header == nullptr ||
        partition_headers == nullptr || burn_flags == nullptr) {
        return -1;
    }
    Check c{device, static_cast<const unsigned char*>(rom), env, rom_header, burn_flags};

    // Steps 2 to 14: the pack's own rules, with the device's steps at their places.
    const Rompack_Device_Steps steps{&c, header_start_step, before_partitions_step, partition_step};
    Rompack_Pack_Rules rules;
    const int walked =
        rompack_pack_rules(c.rom, rom_len, rom_header, partition_headers, &rules, &steps);
    if (walked != 0) {
        return fail(walked);
    }
    const Rom_Header& h = *rom_header;
    if (payload_digests != nullptr) {
        for (uint32_t k = 0; k < rules.partitions_judged && k < kMaxPartitions; ++k) {
            payload_digests[k] = rules.partitions[k].digest;
        }
    }
    const uint32_t count =
        h.partition_num < static_cast<uint32_t>(kMaxPartitions) ? h.partition_num : kMaxPartitions;
    if (const int sized = judge_payload_sizes(c, partition_headers, count); sized != 0) {
        return fail(sized);
    }

    rl_log_debug("rom_upgrade_check start\n");
    unsigned char hw[8] = {};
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
    g_settings = Settings{};
    const int protect =
        rompack_protect_rule(rom_header, device_oem, device_mid, device_protect, keep_setting);
    if (protect != 0) {
        return fail(protect);
    }
    if (device_mid != static_cast<int>(h.mid_version)) {
        keep_setting("MID_VERSION", device_mid == 0 ? "1" : "0");
    }
    write_settings(device);

    const int match = rompack_match_rule(hw, rom_header);
    if (match != 0) {
        return fail(match);
    }
    return rom_version_decision(c);
}
