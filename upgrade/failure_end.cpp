// The failure end of the guarded modes: the failure page or the
// auto-provisioning countdown, the reboot request, and the wait for the
// reboot key.
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "control/process_control.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "messaging/ipc.h"
#include "result_codes/upd_msg.h"
#include "upgrade/upgrader.h"

namespace {

#if defined(__mips__)
// The target's event record: two 32-bit time words, type, code, value.
static_assert(sizeof(input_event) == 16, "one whole input event is 16 bytes on the target");
#endif

constexpr const char* kRebooting = "Rebooting...";
constexpr int kCountdownSeconds = 10;

// After a failed read of the input device: a short pause, so that a device
// that keeps failing does not spin the CPU while the upgrade waits.
void pause_after_failed_read() {
    timespec t{0, 100 * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void run_autop_countdown(Upgrade_Run& run) {
    // Lives in the run, which outlives the thread (this path never returns).
    run.autop_record.failure_id = run.failure_id;
    run.autop_record.ui = run.ui;
    ipc_broadcast(kMsgFailureShown, 0, 0, nullptr, 0);
    pthread_create(&tid_kpad, nullptr, autop_reboot_timer, &run.autop_record);
    wait_reboot_key(run.ui, run.reboot_fallback);
}

}  // namespace

const char* failure_title(int code, int id) {
    if (id == UPD_MSG_HW_ROM_VERSION_ERR) {
        return upg::logged::kTitleUpgrade;
    }
    switch (code) {
        case kRunStateFailed:
            return upg::logged::kTitleLoadRom;
        case kRunShmFailed:
            return upg::logged::kTitleGetShm;
        case kRunRomCheckFailed:
            return upg::logged::kTitleRomCheck;
        case kRunKillappsFailed:
            return upg::logged::kTitleKillapps;
        case kRunBurnFailed:
            return upg::logged::kTitleBurnFlash;
        default:
            return upg::logged::kTitleUpgrade;
    }
}

void wait_reboot_key(CBasicUI* ui, int fallback) {
    const int fd = open(kInputDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("failed to open \n");
        std::exit(-1);
    }
    for (;;) {
        input_event event{};
        const ssize_t n = read(fd, &event, sizeof event);
        if (n != static_cast<ssize_t>(sizeof event)) {
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                pause_after_failed_read();
            }
            continue;
        }
        if (event.code != kRebootKeyCode || event.value != 1) {
            continue;  // releases, repeats and other keys
        }
        ui->DispNoticeInfo(kRebooting);
        reboot_then_watchdog_on(fallback);
    }
}

void disp_failed_info(CBasicUI* ui, int code, int fallback, int id) {
    if (code == 0) {
        return;
    }
    ipc_broadcast(kMsgFailureShown, 0, 0, nullptr, 0);
    const char* title = failure_title(code, id);
    rl_log_err("%s", title);
    ui->ShowUpgradingFailedInfoWithID(title, id);
    ui->DispNoticeInfo(kRebooting);
    reboot_then_watchdog_on(fallback);
    wait_reboot_key(ui, fallback);
}

void* autop_reboot_timer(void* argument) {
    const Autop_Timer_Record* record = static_cast<const Autop_Timer_Record*>(argument);
    int seconds = kCountdownSeconds;
    for (;;) {
        record->ui->ShowUpgradingAutop2FailedInfoWithID(record->failure_id, seconds);
        --seconds;
        sleep(1);
        if (seconds > 0) {
            continue;
        }
        record->ui->DispNoticeInfo(kRebooting);
        reboot_then_watchdog_on(1);  // always the plain reboot command
    }
    return nullptr;
}

int failure_end(Upgrade_Run& run) {
    rl_log_debug("upgrader_state:%x\n", static_cast<unsigned>(run.state_word));
    set_led_state(1);
    switch (run.state_word) {
        case 0:
        case -1:
        case 2:
        case -3:
            disp_failed_info(run.ui, run.run_code, run.reboot_fallback, run.failure_id);
            break;
        case 1:
        case -2:
            if (run.run_code != 0) {
                run_autop_countdown(run);
            }
            break;
        default:
            break;
    }
    if (run.ui != nullptr) {
        run.ui->Deinit();
    }
    return plain_exit(run);
}
