// The device profile: what the simulated device holds at power-on (flash map,
// boot environment, version texts, files) and which faults it injects. Read in
// the program's own profile syntax; default-profile.ini in this folder writes
// out the built-in default device and documents every key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/nor/nor_rules.h"

namespace devsim {

using Region = nor::Region;

// Every field has the built-in default device's value.
struct Profile {
    uint32_t flash_size = nor::kChipSize, erase_block = nor::kEraseBlock;
    std::array<Region, 10> partitions = nor::kPartitions;
    uint32_t cpu_base = 0x90000000;  // env mtdN values are cpu_base + offset
    // The bytes the chip programs as one (a word, or its write buffer): a
    // power cut inside a write request leaves whole units of it.
    uint32_t program_unit = 32;
    // Erase block of each partition's device (0: erase_block): a partition
    // on a part of the chip with larger blocks.
    std::array<uint32_t, 10> partition_erase_blocks{};
    uint32_t erase_block_of(int index) const {
        const uint32_t own = partition_erase_blocks.at(static_cast<size_t>(index));
        return own != 0 ? own : erase_block;
    }
    // Host files written into the partitions when a device's flash is first
    // made (empty: the partition stays erased).
    std::array<std::string, 10> partition_images;
    // Boot environment at power-on, in this order; mtd0..9 are generated from the
    // map (after these) unless given here.
    std::vector<std::pair<std::string, std::string>> env = {
        {"MID_VERSION", "0"},          {"SW_OEM", "0"},    {"SW_protect", "0"},
        {"Mtd2Version", "52.0.5.210"}, {"bootdelay", "1"},
    };
    std::string hwver = "52.0.1.3.18.0.0.1\n";                             // /proc/misc/hwver
    std::string sw_version = "52.0.5.210,Mon Nov 30 10:00:00 UTC 2026\n";  // /proc/ver/software
    // Device files created at start: path -> content.
    std::vector<std::pair<std::string, std::string>> files = {
        {"/app/version.conf", "[Version]\nRomVersion = 52.0.5.210\nMtd6Version = 52.0.5.210\n"},
        {"/basic/version.conf", "[Version]\nMtd5Version = 52.0.5.210\n"},
        {"/version.conf", "[Version]\nMtd0Version = 52.0.1.2\n"},
        {"/config/Phone/Key/ProgramableKey.conf",
         "[ LINEKEY1 ]\nType = 15\nLine = 1\nValue = \nLabel = \n\n"
         "[ LINEKEY7 ]\nType = 15\nLine = 1\nValue = \nLabel = \n\n"
         "[ LINEKEY8 ]\nType = 15\nLine = 1\nValue = \nLabel = \n\n"
         "[ LINEKEY9 ]\nType = 15\nLine = 1\nValue = \nLabel = \n"},
    };

    // Faults and behaviours.
    int erase_fail_partition = -1, erase_fail_block = -1;  // MEMERASE of that block: EIO
    int write_fail_partition = -1, write_fail_block = -1;  // a write touching that block: EIO
    // Writes into that block succeed but keep the lowest bit of every byte at 0.
    int write_corrupt_partition = -1, write_corrupt_block = -1;
    // Power cut once this many flash bytes were written / erase blocks erased (-1: never).
    long long power_cut_after_bytes = -1, power_cut_after_blocks = -1;
    // Power cut right after this many operations that change what the flash
    // and the boot environment keep (each erased block, each write request,
    // each partition move, each boot-environment line); 0: before the first
    // (-1: never).
    long long power_cut_after_ops = -1;
    // Power cut inside operation power_cut_at_op (1-based, counted as above),
    // power_cut_at_fraction (0 <= F < 1) of the way through it, which is left
    // torn by the NOR rules (-1: never).
    long long power_cut_at_op = -1;
    double power_cut_at_fraction = 0;
    // What a torn erase leaves is drawn from this seed (tools/devsim/nor).
    uint64_t torn_seed = 1;
    int watchdog_refuse =
        0;  // number of watchdog requests refused (EIO) before they are accepted; -1 = all
    int led_refuse = 0;
    bool misc_missing = false, input_missing = false;
    int killapps_status = 0;  // exit status of /app/scripts/killapps.sh
    bool env_write_refused = false, relocation_supported = true, reboot_does_nothing = false;
    // How long the chip takes: per erased block (ms) and per programmed KiB
    // (microseconds); 0: at once.
    int erase_ms_per_block = 0, write_us_per_kib = 0;
    struct Key {
        double at;  // seconds after device start
        uint16_t type, code;
        int32_t value;
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> keys;  // /dev/input/event0 script
    struct HeldSem {
        int key;
        int value;
        double seconds;
        bool operator==(const HeldSem&) const = default;
    };
    std::vector<HeldSem> held_semaphores;  // taken by "another program" inside the device

    // The partitions the device needs whole to boot and run an upgrade again
    // (boot loader, kernel, root file system, boot environment, basic
    // applications), in increasing order. The device itself does not read
    // it; devsim sweep judges a power cut by it.
    std::vector<int> boot_needs = {0, 1, 2, 3, 5};

    bool operator==(const Profile&) const = default;
};

// One key given on the command line (`--set SECTION.KEY=VALUE`): it stands
// above the profile file's own value and the built-in one, and is judged as
// the same key in a profile would be.
struct ProfileSetting {
    std::string section, key, value;
    bool operator==(const ProfileSetting&) const = default;
};
using ProfileSettings = std::vector<ProfileSetting>;

// Splits "SECTION.KEY=VALUE" (blanks around the three parts trimmed). A
// relative host path (flash.mtdN_image, files.fileN_source) is made absolute
// against the current folder, so that it means the same file wherever the
// setting is kept. false + a one-line error for a malformed text.
bool parse_profile_setting(const std::string& text, ProfileSetting& out, std::string& error);

// Reads a profile file in the program's own profile syntax (environment/inifile.h)
// over the defaults; path null/empty = the built-in default device. false + a
// one-line error naming section, key and value on a bad file.
bool load_profile(const char* path, Profile& out, std::string& error);
// The same with settings above the file (and above the built-in device).
bool load_profile(const char* path, const ProfileSettings& settings, Profile& out,
                  std::string& error);

// A profile text with the settings written into it: each replaces its key's
// line in its section, or joins the section (made at the end when missing).
// What a kept device remembers when it was made with settings.
std::string profile_text_with(const std::string& text, const ProfileSettings& settings);

// The text of default-profile.ini (the built-in device written out, with the
// keys documented), for installing as an example.
extern const char* const kDefaultProfileText;

}  // namespace devsim
