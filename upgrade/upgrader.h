// The upgrade itself: the program's entry, its start-up, the three run modes
// and their sequences, the release stages and the failure end.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string_view>

#include "environment/environment.h"
#include "rompack/rom_format.h"
#include "ui/basicUI.h"

// The project's version (project() in CMakeLists.txt), shown in the start-up banner.
inline constexpr const char* kUpgraderVersion = UPG_VERSION;
inline constexpr const char* kUpgraderPath = "/basic/bin/upgrader";
inline constexpr const char* kUpgraderToolPath = "/tmp/upgrader_tool";
// An invocation that begins with the tool's path is the tool itself.
inline constexpr size_t kUpgraderToolPrefix = std::char_traits<char>::length(kUpgraderToolPath);
inline constexpr int kUpgraderModule = 6;  // messaging module number
inline constexpr const char* kInputDevice = "/dev/input/event0";
inline constexpr int kRebootKeyCode = 35;

// Run codes (the exit status modulo 256).
inline constexpr int kRunConfigUnmountFailed = -187;
inline constexpr int kRunMtdConfigFailed = -188;
inline constexpr int kRunCopyBinsFailed = -189;
inline constexpr int kRunWatchdogFailed = -190;
inline constexpr int kRunBurnFailed = -191;
inline constexpr int kRunKillappsFailed = -192;
inline constexpr int kRunRomCheckFailed = -193;
inline constexpr int kRunBareFailed = -194;
inline constexpr int kRunMapFailed = -195;
inline constexpr int kRunOpenFailed = -196;
inline constexpr int kRunShmFailed = -198;
inline constexpr int kRunStateFailed = -199;
inline constexpr int kRunUsage = -200;

// Broadcast types and their first parameter.
inline constexpr int kMsgUpgrade = 4;
inline constexpr int kMsgUpgradeCheckFailed = 1;
inline constexpr int kMsgUpgradeStarting = 2;
inline constexpr int kMsgUpgradeKillappsFailed = 3;
inline constexpr int kMsgUpgradeBurnFailed = 4;
inline constexpr int kMsgFailureShown = 3;

// Handle of the LED thread; the auto-provisioning countdown takes it over.
extern pthread_t tid_kpad;

// What the auto-provisioning countdown thread reads.
struct Autop_Timer_Record {
    int failure_id;
    CBasicUI* ui;
};

// Everything one run keeps, from start-up to its end. Lives in the entry's
// frame; the other modules get pieces of it by pointer.
struct Upgrade_Run {
    int argc = 0;
    char** argv = nullptr;
    const char* invocation = "";

    int run_code = 0;
    int failure_id = 0;
    int reboot_fallback = 0;  // -1: the copy of the reboot command failed
    int cfg_semid = -1;
    // The guarded preamble's changes, undone by the ways out that change
    // nothing else on the device.
    bool watchdog_switched_off = false;
    int process_semid = -1;
    const char* process_sem_label = "";
    bool process_sem_taken = false;
    int same_version = 0;
    int state_word = 0;
    env_info env[kEnvTableSize] = {};
    CBasicUI* ui = nullptr;  // the guarded modes' object, on the heap

    // The pack and what the check made of it.
    const unsigned char* rom = nullptr;
    size_t rom_len = 0;
    Rom_Header rom_header = {};
    Partition_Header partition_headers[kMaxPartitions] = {};
    int burn_flags[kMaxPartitions] = {};
    uint32_t payload_digests[kMaxPartitions] = {};  // CRC-32C of each payload, as checked
    bool tool_present_before_check = false;

    // File modes: the open, mapped ROM file (kept until the process ends).
    int rom_fd = -1;
    size_t map_size = 0;
    void* map_address = nullptr;

    // The failure end's countdown (state words 1 and -2).
    Autop_Timer_Record autop_record = {};

    // Shared-memory mode.
    void* shm_address = nullptr;
    int mem_semid = -1;
    bool mem_sem_held = false;
    bool cfg_sem_taken = false;
    int burn_semid = -1;
};

// The entry: start-up, dispatch, the mode's sequence. Returns the run code.
int upgrader_main(int argc, char** argv);

// The run mode by the argument vector's length (the program name counted).
// A vector without even a program name is read as no argument: nothing
// past its end is ever taken for the ROM file.
enum class Run_Mode { kSharedMemory, kFile, kBareFile, kUsage };
Run_Mode run_mode_for(int argc);

// ---- Stages (one job each) ----

// Start-up steps 1 to 11. false when the run ended there (run_code holds
// the code of the plain exit that followed).
bool upgrader_startup(Upgrade_Run& run);
// The guarded modes' preamble. false when the run ended: *result is the
// value to return.
bool guarded_preamble(Upgrade_Run& run, int* result);

int shm_mode_sequence(Upgrade_Run& run);
int file_mode_sequence(Upgrade_Run& run);
int bare_file_mode(Upgrade_Run& run);

// Ways out.
// The reboot requested (through /tmp/reboot, or the plain command when
// fallback != 0), ten seconds, then the watchdog on again.
void reboot_then_watchdog_on(int fallback);
int plain_exit(Upgrade_Run& run);
int open_failure_wind_down(Upgrade_Run& run, int code);
// Release stages, then the failure end; returns only when nothing was shown.
void full_release(Upgrade_Run& run);
void memory_release(Upgrade_Run& run);
int failure_end(Upgrade_Run& run);

// The failure display: returns at once for code 0, else never.
void disp_failed_info(CBasicUI* ui, int code, int fallback, int id);
// Title of a failure page by run code, with the -74 rule.
const char* failure_title(int code, int id);
// Thread body of the auto-provisioning countdown.
void* autop_reboot_timer(void* record);
// Waits for the reboot key on the input device for ever; ends the process
// with 255 when the device cannot be opened.
[[noreturn]] void wait_reboot_key(CBasicUI* ui, int fallback);

// Opens and maps the ROM file of the first argument (file modes). false
// after the open-failure wind-down: *result is -196 or -195.
bool map_rom_file(Upgrade_Run& run, int* result);
// Whether anything (a link too) lies at /tmp/upgrader_tool.
bool upgrader_tool_path_exists();

// True when the file at tool_path is a regular file of this process's user
// (not a link) whose bytes are exactly this pack's upgrade-tool payload.
bool upgrader_tool_is_this_packs(const char* tool_path, const unsigned char* rom, size_t rom_len,
                                 const Rom_Header& header, const Partition_Header* headers);
