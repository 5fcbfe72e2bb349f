// The file mode: the ROM file opened and mapped (the bare file mode maps it
// the same way), then the guarded sequence.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "control/process_control.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "messaging/ipc.h"
#include "upgrade/sequence_steps.h"
#include "upgrade/upgrader.h"

bool map_rom_file(Upgrade_Run& run, int* result) {
    const char* path = run.argv[1];
    // Without waiting: a FIFO (or any file whose open blocks) given as the
    // ROM file would hold the run here for ever, the watchdog off. Whatever
    // is not a regular file with a size fails the mapping below.
    run.rom_fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (run.rom_fd < 0) {
        rl_log_err("%s %s\n", path, upg::logged::kFileOpenFailed);
        *result = open_failure_wind_down(run, kRunOpenFailed);
        return false;
    }
    struct stat st {};
    void* address = MAP_FAILED;
    if (fstat(run.rom_fd, &st) == 0 && st.st_size > 0) {
        run.map_size = static_cast<size_t>(st.st_size);
        address = mmap(nullptr, run.map_size, PROT_READ, MAP_PRIVATE, run.rom_fd, 0);
    }
    if (address == MAP_FAILED) {
        rl_log_err("%s\n", upg::logged::kMapFailed);
        *result = open_failure_wind_down(run, kRunMapFailed);
        return false;
    }
    run.map_address = address;
    run.rom = static_cast<const unsigned char*>(address);
    run.rom_len = run.map_size;
    rl_log_debug("start:%x \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)));
    return true;
}

int file_mode_sequence(Upgrade_Run& run) {
    int result = 0;
    if (!map_rom_file(run, &result)) {
        return result;
    }
    Step step = check_pack(run);
    if (step.go_on) {
        step = apply_layout_and_stop_applications(run);
    }
    if (step.go_on) {
        step = burn_under_semaphore(run);
    }
    if (!step.go_on) {
        return step.result;
    }
    system_ex("rm -f /config/upgrader_autop", 3, 3);
    system_ex("rm -rf /config/etc", 3, 3);
    sleep(1);
    reboot_then_watchdog_on(run.reboot_fallback);
    give_back_config_semaphore(run);
    run.ui->Deinit();
    ipc_unregister();
    rl_log_info("upgrader-1 completed!\n");
    rl_log_deinit();
    // The file stays mapped and open until the process ends.
    return 0;
}
