// The bare file mode: check, stop, burn and reboot with none of the guards.
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "control/process_control.h"
#include "flash/burn.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "messaging/ipc.h"
#include "rompack/rompack_check.h"
#include "upgrade/upgrader.h"

namespace {

// Shared failure end of the bare mode. The interface comes in by reference so that the caller's
// pointer is cleared too; it may be null already, which delete accepts. Callers log their error
// first, since the log is closed here.
int bare_wind_down(Upgrade_Run& run, CBasicUI*& ui) {
    delete ui;
    ui = nullptr;
    rl_log_deinit();
    ipc_unregister();
    // The ROM pointer lies inside the mapping, so it is cleared together with it.
    if (run.map_address != nullptr) {
        munmap(run.map_address, run.map_size);
        run.map_address = nullptr;
        run.rom = nullptr;
    }
    if (run.rom_fd >= 0) {
        close(run.rom_fd);
        run.rom_fd = -1;
    }
    return kRunBareFailed;
}

}  // namespace

int bare_file_mode(Upgrade_Run& run) {
    int result = 0;
    if (!map_rom_file(run, &result)) {
        return result;
    }
    // The mode's own user interface; the heap object of the start-up is not used.
    CBasicUI* ui = new (std::nothrow) CBasicUI();
    if (run.rom == nullptr || ui == nullptr) {
        return bare_wind_down(run, ui);
    }
    if (ui->Init() < 0) {
        rl_log_err("BasicUI init failed!\n");
        return bare_wind_down(run, ui);
    }
    ui->ShowVersion();
    const int checked =
        upgrader_rompack_check(run.rom, run.rom_len, run.env, &run.rom_header,
                               run.partition_headers, run.burn_flags, run.payload_digests);
    if (checked < 0 && checked != UPD_MSG_ROM_VERSION_SAME) {
        rl_log_err("%s\n", upg::logged::kRomCheckFailed);
        return bare_wind_down(run, ui);
    }
    if (upgrader_killapps(0) < 0) {
        rl_log_err("%s\n", upg::logged::kKillappsFailed);
        return bare_wind_down(run, ui);
    }
    if (upgrader_burn_flash(run.rom, run.env, static_cast<int>(run.rom_header.partition_num),
                            run.partition_headers, run.burn_flags, ui, run.payload_digests) < 0) {
        rl_log_err("%s\n", upg::logged::kBurnFailed);
        return bare_wind_down(run, ui);
    }
    ui->Deinit();
    rl_log_info("rom upgrader completed!\n");
    delete ui;
    sleep(2);
    reboot_then_watchdog_on(run.reboot_fallback);
    return 0;
}
