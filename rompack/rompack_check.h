// The ROM pack check: judges a pack against the device before anything is
// written to flash, and prepares the upgrade (the partitions to burn, the
// pack's file payloads, the boot-environment settings it brings).
#pragma once

#include <cstddef>
#include <cstdint>

#include "environment/environment.h"
#include "result_codes/upd_msg.h"
#include "rompack/rom_format.h"

// Set to 1 when the pack's flash layout was written whole to /tmp/mtd.conf.
extern int mtd_config;
// Packed version of the last upgrade-tool payload met, written or not.
extern uint32_t upgrader_tool_version;

// rom points at rom_len bytes of pack (4-byte aligned); every range a field
// describes is checked against rom_len before it is read. env has 30 entries,
// partition_headers and burn_flags 16. Results: 0 every header selected for
// burning; 11 some header is not burnt; -86 the installed ROM version; -1 a
// null argument or a failed environment capture; other negative values are
// the refusal codes of upd_msg_e.
// payload_digests (16 entries, optional): the CRC-32C of each header's
// payload, taken in the same pass as its checksum, for the burn to compare
// its read-back with.
int upgrader_rompack_check(const void* rom, size_t rom_len, env_info* env, Rom_Header* rom_header,
                           Partition_Header* partition_headers, int* burn_flags,
                           uint32_t* payload_digests = nullptr);

// What the check asks of the device. The check above runs on the real one;
// tests run the same steps against their own.
struct Rompack_Device {
    int (*read_hardware_version)(unsigned char* hw);      // get_hardware_version
    int (*read_env)(env_info* table);                     // read_env
    int (*set_env)(const char* name, const char* value);  // do_set_env
    int (*probe_mtd)(unsigned n);    // 0 when /dev/mtdN opens for reading and writing
    const char* upgrader_tool_path;  // "/tmp/upgrader_tool"
    const char* mtd_conf_path;       // "/tmp/mtd.conf"
    const char* config_modify_path;  // "/config/config_modify"
    // The touch of a new payload file; nullptr: the device's own shell
    // command "/tmp/bin/touch PATH" (logged).
    void (*touch)(const char* path);
};
extern const Rompack_Device kRompackDevice;

int upgrader_rompack_check_on(const Rompack_Device* device, const void* rom, size_t rom_len,
                              env_info* env, Rom_Header* rom_header,
                              Partition_Header* partition_headers, int* burn_flags,
                              uint32_t* payload_digests = nullptr);

// The device rules, each on its own.
// Hardware revision: true when the revision accepts the ROM version.
bool rompack_hw_revision_accepts(const unsigned char* hw, uint32_t rom_version);
// Hardware family: 0, or -95 (logged).
int rompack_hw_family_rule(unsigned char family, uint32_t device_id);
// Software protection: 0 (with the writes it makes through set_env), or -78,
// -77, -76, -75.
int rompack_protect_rule(const Rom_Header* header, int device_oem, int device_mid,
                         int device_protect, int (*set_env)(const char*, const char*));
// Match: 0, or -94 (logged).
int rompack_match_rule(const unsigned char* hw, const Rom_Header* header);

// Writes a payload file at path: removes what lies there (a planted link is
// removed, not followed), creates a new regular file (O_EXCL, O_NOFOLLOW),
// runs the device's touch on it (logged; its failure is not retried, the
// file is there already), sets the permission bits and writes the payload.
// 0 when the whole payload is in the file; -1 when it cannot be created
// ("%s open failed!" logged); -2 when the write fell short (logged, file
// removed).
int rompack_write_payload_file(const char* path, const unsigned char* data, uint32_t size,
                               unsigned mode, void (*touch)(const char* path) = nullptr);
