// The steps the guarded modes share, their release stages, and the
// shared-memory mode's sequence.
#include <unistd.h>

#include <cstdint>

#include "control/process_control.h"
#include "coordination/libupgrader.h"
#include "coordination/semctrl.h"
#include "coordination/share_memory.h"
#include "flash/burn.h"
#include "flash/mtd.h"
#include "flash/mtd_layout.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "messaging/ipc.h"
#include "postconfig/postconfig.h"
#include "rompack/rompack_check.h"
#include "upgrade/sequence_steps.h"
#include "upgrade/upgrader.h"

namespace {

constexpr int kConfigSemAttempts = 10;

unsigned low_word(const void* address) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

void broadcast_upgrade(int param1) {
    ipc_broadcast(kMsgUpgrade, param1, 0, nullptr, 0);
}

enum class Release { kNone, kMemory, kFull };

// A failing step: the codes, the release stage, the failure end.
Step fail_run(Upgrade_Run& run, int code, int id, Release release) {
    run.run_code = code;
    run.failure_id = id;
    if (release == Release::kFull) {
        full_release(run);
    } else if (release == Release::kMemory) {
        memory_release(run);
    }
    return run_ended(failure_end(run));
}

// The configuration writer is only kept out for about ten seconds: the
// upgrade goes on whether or not it gave the semaphore. Id 0 is a valid set
// (the first one made since the device started): only a failed look-up,
// negative, leaves the writer unguarded.
void try_config_semaphore(Upgrade_Run& run) {
    if (run.cfg_semid < 0) {
        return;
    }
    for (int attempt = 0; attempt < kConfigSemAttempts; ++attempt) {
        if (try_lock_binary_sem(run.cfg_semid) == 0) {
            run.cfg_sem_taken = true;
            return;
        }
        sleep(1);
    }
}

// The pack is the installed ROM: no burn, the progress runs to its end and
// the device restarts into what it has.
void same_version_end(Upgrade_Run& run) {
    for (int percent = 15; percent <= 95; percent += 10) {
        run.ui->SetUpgradingProgressBar(percent);
        sleep(1);
    }
    run.ui->SetUpgradingProgressBar(100);
    system_ex("rm -f /config/upgrader_autop", 3, 3);
    reboot_then_watchdog_on(run.reboot_fallback);
}

bool take_burn_semaphore(Upgrade_Run& run) {
    run.burn_semid = binary_sem_create_key(SEM_KEY_BURN_FLASH);
    if (run.burn_semid < 0) {
        rl_log_err("get burn_flash_semid failed!\n");
    }
    rl_log_debug("wait lock burn_flash_semid\n");
    if (try_lock_binary_sem(run.burn_semid) == -1) {
        rl_log_err("lock burn_flash_semid failed\n");
        return false;
    }
    rl_log_debug("%s\n", upg::logged::kBurnSemaphoreLocked);
    return true;
}

// A way out of the layout window before anything was written into the new
// regions: the moves undone (the blocks still lie at their old places), the
// stop signals no longer held.
Step fail_in_window(Upgrade_Run& run, Held_Stop_Signals& held, int code) {
    mtd_config_undo(run.env);
    held.release();
    return fail_run(run, code, code, Release::kFull);
}

// A stop signal held in the window ends the run once the map is as it was,
// with the watchdog on, as a stop does anywhere else. (Should it not end the
// process, the run ends as a refused layout: nothing was written.)
Step end_by_held_stop(Upgrade_Run& run, Held_Stop_Signals& held) {
    rl_log_info("stop signal held while the layout changed: map restored\n");
    mtd_config_undo(run.env);
    CloseWatchDog(1);
    held.release();
    return fail_run(run, kRunMtdConfigFailed, kRunMtdConfigFailed, Release::kFull);
}

// Steps 15 and 16 with the layout's moves: the configuration unmounted,
// both blocks saved, the partitions moved, the saved blocks written back.
// The window from the unmount to the first erase of a write-back holds the
// stop signals, and every way out of it puts the map back as it was. Once a
// write-back has erased, both are attempted whatever the other's result: in a
// layout where the two regions take each other's place, writing one erases
// where the other used to lie, so no order alone keeps both. Goes on when
// both are back.
Step move_and_write_back(Upgrade_Run& run) {
    Held_Stop_Signals held;
    if (mtd_layout_moves(4) && umount_config_mtd() < 0) {
        rl_log_debug("%s\n", upg::logged::kConfigUnmountFailed);
        return fail_in_window(run, held, kRunConfigUnmountFailed);
    }
    if (mtd_config_apply(run.env) < 0) {
        rl_log_debug("%s\n", upg::logged::kLayoutChangeFailed);
        return fail_in_window(run, held, kRunMtdConfigFailed);
    }
    if (held.pending()) {
        return end_by_held_stop(run, held);
    }
    int code = 0;
    bool erased = false;
    for (const int n : {4, 3}) {
        if ((n == 4 ? config_mtd_write : env_mtd_write) != 1) {
            continue;
        }
        const int written = mtd_write_back_block(n);
        if (written == 0) {
            erased = true;
            continue;
        }
        rl_log_debug("%s\n", n == 4 ? upg::logged::kConfigWriteBackFailed
                                    : upg::logged::kEnvWriteBackFailed);
        if (!erased && written == kWriteBackNothingErased) {
            return fail_in_window(run, held, kRunBurnFailed);
        }
        erased = true;
        code = code != 0 ? code : kRunBurnFailed;
    }
    held.release();
    if (code != 0) {
        return fail_run(run, code, code, Release::kFull);
    }
    return kGoOn;
}

}  // namespace

Step check_pack(Upgrade_Run& run) {
    run.tool_present_before_check = upgrader_tool_path_exists();
    const int checked =
        upgrader_rompack_check(run.rom, run.rom_len, run.env, &run.rom_header,
                               run.partition_headers, run.burn_flags, run.payload_digests);
    if (checked == UPD_MSG_ROM_VERSION_SAME) {
        run.same_version = 1;
        return kGoOn;
    }
    if (checked < 0) {
        rl_log_err("%s ID:%d\n", upg::logged::kRomCheckFailed, checked);
        broadcast_upgrade(kMsgUpgradeCheckFailed);
        sleep(3);
        return fail_run(run, kRunRomCheckFailed, checked, Release::kMemory);
    }
    return kGoOn;
}

Step apply_layout_and_stop_applications(Upgrade_Run& run) {
    if (mtd_config == 1) {
        rl_log_debug("%s\n", upg::logged::kLayoutChange);
        // Judged here, whole, before anything is stopped; nothing moves
        // until the burn semaphore is held and the applications are gone.
        if (run.same_version != 0) {
            // The installed ROM again: nothing is burnt and nothing written
            // back, so a partition moved now would come back empty.
            rl_log_info("mtd_config not applied: the pack is the installed rom\n");
        } else if (mtd_config_deal(run.env, run.partition_headers,
                                   static_cast<int>(run.rom_header.partition_num),
                                   run.burn_flags) < 0) {
            rl_log_debug("%s\n", upg::logged::kLayoutChangeFailed);
            return fail_run(run, kRunMtdConfigFailed, kRunMtdConfigFailed, Release::kMemory);
        }
    }
    broadcast_upgrade(kMsgUpgradeStarting);
    sleep(3);
    try_config_semaphore(run);
    const int killapps = upgrader_killapps(run.state_word);
    if (run.same_version != 0) {
        same_version_end(run);
    }
    if (killapps < 0) {
        rl_log_err("%s\n", upg::logged::kKillappsFailed);
        broadcast_upgrade(kMsgUpgradeKillappsFailed);
        return fail_run(run, kRunKillappsFailed, kRunKillappsFailed, Release::kFull);
    }
    return kGoOn;
}

Step burn_under_semaphore(Upgrade_Run& run) {
    if (!take_burn_semaphore(run)) {
        // Another burn holds the flash: this run stops here and keeps the
        // rest as it is, but not the configuration semaphore it took
        // without undo, which would lock the configuration writer out until
        // a restart that this run does not request.
        give_back_config_semaphore(run);
        return run_ended(0);
    }
    if (const Step back = move_and_write_back(run); !back.go_on) {
        return back;
    }
    const int burnt =
        upgrader_burn_flash(run.rom, run.env, static_cast<int>(run.rom_header.partition_num),
                            run.partition_headers, run.burn_flags, run.ui, run.payload_digests);
    if (burnt < 0) {
        rl_log_err("%s\n", upg::logged::kBurnFailed);
        broadcast_upgrade(kMsgUpgradeBurnFailed);
        return fail_run(run, kRunBurnFailed, burnt, Release::kFull);
    }
    return kGoOn;
}

// The configuration semaphore was taken with a try-lock, which leaves no
// undo behind: it is given back the same way. A give-back with undo would
// leave an adjustment that takes it again when this process ends, and the
// configuration writer would be locked out until the device restarts.
void give_back_config_semaphore(Upgrade_Run& run) {
    if (run.cfg_sem_taken) {
        unlock_binary_sem_no_undo(run.cfg_semid);
        run.cfg_sem_taken = false;
    }
}

void memory_release(Upgrade_Run& run) {
    if (run.mem_sem_held) {
        // Taken with lock (undo recorded): given back with undo, so that the
        // two cancel out when the process ends.
        unlock_binary_sem(run.mem_semid);
        run.mem_sem_held = false;
    }
    if (run.run_code != 0 && run.shm_address != nullptr) {
        libupd_delete_share_memory(run.shm_address);
        run.shm_address = nullptr;
    }
}

void full_release(Upgrade_Run& run) {
    give_back_config_semaphore(run);
    memory_release(run);
}

int shm_mode_sequence(Upgrade_Run& run) {
    size_t segment_size = 0;
    run.shm_address = get_share_memory(&segment_size);
    if (run.shm_address == nullptr) {
        return fail_run(run, kRunShmFailed, kRunShmFailed, Release::kNone).result;
    }
    rl_log_debug("mem_addr:0x%x\n", low_word(run.shm_address));
    run.mem_semid = binary_sem_create_key(SEM_KEY_MEMORY);
    if (run.mem_semid < 0) {
        rl_log_err("get memory_semid failed!\n");
    }
    rl_log_debug("wait lock memory_semid\n");
    lock_binary_sem(run.mem_semid);
    // Held from here on: the release stages give it back.
    run.mem_sem_held = true;
    rl_log_debug("locked memory_semid");
    run.state_word = libupd_get_state(run.shm_address);
    if (run.state_word == -1 || run.state_word == -2) {
        rl_log_info("%s\n", upg::logged::kStateWordFailed);
        return fail_run(run, kRunStateFailed, kRunStateFailed, Release::kNone).result;
    }
    run.rom = static_cast<const unsigned char*>(libupd_get_rom_start_addr(run.shm_address));
    // The pack is what the segment holds after its first 8 bytes.
    run.rom_len = segment_size > SHM_ROM_OFFSET ? segment_size - SHM_ROM_OFFSET : 0;
    rl_log_debug("rom_addr:%x\n", low_word(run.rom));

    if (const Step checked = check_pack(run); !checked.go_on) {
        return checked.result;
    }
    system_ex("rm -rf /config/etc/", 5, 3);
    Step step = hand_off_to_tool(run);
    if (step.go_on) {
        step = apply_layout_and_stop_applications(run);
    }
    if (step.go_on) {
        step = burn_under_semaphore(run);
    }
    if (!step.go_on) {
        return step.result;
    }
    config_autop(run.env);
    config_deleteLineKey8(run.env);
    system_ex("rm -f /config/upgrader_autop", 3, 3);
    sleep(1);
    reboot_then_watchdog_on(run.reboot_fallback);
    // The device restarts under this process; nothing is given back.
    for (;;) {
        sleep(5);
        rl_log_err("wait reboot");
    }
}
