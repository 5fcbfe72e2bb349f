// Device environment: the snapshot of the boot-loader environment and of the
// installed versions (the environment table), its writer, and the hardware
// version probe.
//
// Kernel text interfaces are first copied into a file under /tmp with
// /tmp/bin/cat (the capture), then the file is parsed. The parsers take a file
// path, so they work on any plain file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

inline constexpr int kEnvTableSize = 30;   // entries of the environment table
inline constexpr int kEnvNameSize = 50;    // name field, NUL included
inline constexpr int kEnvValueSize = 100;  // value field, NUL included for texts
inline constexpr int kEnvLineLimit = 150;  // a boot-environment line has fewer characters

// Fixed paths of the device.
inline constexpr const char* kBootEnvInterface = "/proc/avalanche/env";
inline constexpr const char* kSoftwareVersionInterface = "/proc/ver/software";
inline constexpr const char* kHardwareVersionInterface = "/proc/misc/hwver";
inline constexpr const char* kBootEnvFile = "/tmp/avalanche_env_file";
inline constexpr const char* kSoftwareVersionFile = "/tmp/ver_software";
inline constexpr const char* kHardwareVersionFile = "/tmp/ver_hardware";
inline constexpr const char* kAppVersionFile = "/app/version.conf";
inline constexpr const char* kBasicVersionFile = "/basic/version.conf";
inline constexpr const char* kRootVersionFile = "/version.conf";

// Flash region of an mtdN entry: end_addr is the first address past the partition.
struct env_region {
    uint32_t start_addr;
    uint32_t end_addr;
};

// One entry of the environment table. An empty name marks a free entry. The
// value holds a NUL-terminated text, or for mtd0 .. mtd9 a flash region in
// its first 8 bytes (read and written through region() / set_region()).
struct env_info {
    char name[kEnvNameSize];
    alignas(4) char value[kEnvValueSize];

    env_region region() const {
        env_region r;
        std::memcpy(&r, value, sizeof r);
        return r;
    }
    void set_region(uint32_t start_addr, uint32_t end_addr) {
        const env_region r{start_addr, end_addr};
        std::memcpy(value, &r, sizeof r);
    }
};
static_assert(sizeof(env_info) == 152);

// Fills the caller's table (cleared by the caller) from the boot environment,
// the three version files and the software version. 0; -1 when table is null
// or a capture command fails; -88 when a captured file cannot be opened or
// the software-version line holds no comma.
int read_env(env_info* table);

// Position of the first entry named exactly name. 0 and *index set; -1 when
// absent or an argument is null (*index untouched).
int get_mtd_info(const env_info* table, const char* name, unsigned* index);

// Sets one boot-environment variable through the kernel interface. 0 when the
// command ran and succeeded, -1 otherwise.
int do_set_env(const char* name, const char* value);

// The eight numbers of the kernel's hardware version text, each reduced to its
// low 8 bits, into hw[0..7]. 0; -1 on any failure.
int get_hardware_version(unsigned char* hw);

// ---- The pieces, for the reader's own use and for tests on plain files ----

// Copies a kernel text interface into file: "/tmp/bin/cat SOURCE > FILE", run
// through the shell until the file exists and is not empty, at most five runs.
// The redirect is made by the program (what lies at FILE is removed without
// being followed; the output goes to a new regular file), the logged command
// is the same. 0, or -1 when a run's status is not a clean exit 0.
int env_capture(const char* source, const char* file);

// Opens a captured file for reading: a link at the path is not followed, and
// only a regular file is read. nullptr otherwise.
FILE* env_open_captured(const char* path);

// Parses a captured boot environment into the table from entry *count on,
// advancing *count. 0, or -88 when the file cannot be opened.
int env_parse_boot_file(const char* path, env_info* table, int* count);

// Adds RomVersion and Mtd6Version (from app), Mtd5Version (basic) and
// Mtd0Version (root), each from section "Version", when present.
void env_read_version_files(env_info* table, int* count, const char* app, const char* basic,
                            const char* root);

// Adds Mtd1Version: the first line's text before its first comma (cut to 99
// characters). 0, or -88 when the file cannot be opened or holds no comma.
int env_parse_software_file(const char* path, env_info* table, int* count);

// Reads an mtdN value "%x,%x": returns 0 with the region (a number that is not
// there reads as 0), or -1 when the value holds nothing to read (empty or blanks).
int env_parse_region(const char* value, uint32_t* start_addr, uint32_t* end_addr);

// Decimal value of an entry's text (leading blanks and a sign allowed, stops at
// the first non-digit, no digits give 0); 0 for an absent entry.
int env_text_int(const env_info* table, const char* name);

// Builds the writer's command into command (256 bytes). 0, or -1 after logging
// why (null name or value, too long, or a text the command cannot carry).
int env_set_command(const char* name, const char* value, char* command);

// Splits a hardware version text into hw[0..7]. 0; -1 after logging
// "read hwver fail1\n" (a ninth number) or "hwver read fail2\n" (fewer than eight).
int hwver_parse_text(const char* text, unsigned char* hw);

// Reads up to 99 characters of a captured hardware version file and parses
// them. 0; -1 when the file cannot be opened or the text does not parse.
int hwver_parse_file(const char* path, unsigned char* hw);
