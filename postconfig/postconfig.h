// Configuration files adjusted after a successful burn, judged by the
// RomVersion of the firmware installed before this upgrade (the environment
// table the ROM pack check filled).
#pragma once

#include "environment/environment.h"

inline constexpr const char* kAutopRetryFile = "/config/autop_retry_save.cfg";
inline constexpr const char* kAutopSourceDir = "/tmp/";
inline constexpr const char* kProgramableKeyFile = "/config/Phone/Key/ProgramableKey.conf";
inline constexpr int kAutopMaxFiles = 10;
inline constexpr int kAutopPathSize = 256;

// Gathers the configuration files of /tmp into the auto-provisioning retry
// file when the installed RomVersion's third number is below 4, once.
void config_autop(const env_info* table);
// Retires line key 8 in the programmable-key file when the installed
// RomVersion is 59.x.c.x with c below 4.
void config_deleteLineKey8(const env_info* table);

// ---- The pieces, on paths of the caller's choice (tests) ----

// The four numbers of the table's RomVersion ("%d.%d.%d.%d", unread ones 0).
// false when the entry is absent.
bool postconfig_rom_version(const env_info* table, int* a, int* b, int* c, int* d);

// Whether a directory entry name is one the retry file collects: it holds
// ".cfg" and ends in 'g', or holds ".conf" and ends in 'f'.
bool autop_name_matches(const char* name);

// config_autop's work with its source folder (ending in '/') and retry file
// given: collects, appends and runs the fixed shell edits on retry_file.
void config_autop_in(const env_info* table, const char* source_dir, const char* retry_file);

// Appends the whole content of the regular file at path to the open file
// out_fd; the path is never handed to a shell. 0, or -1 (not a regular file,
// a link, unreadable, or a short write).
int autop_append_file(int out_fd, const char* path);
