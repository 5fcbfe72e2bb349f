// Start-up, dispatch by argument count, the guarded modes' preamble, and the
// plain ways out.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "control/process_control.h"
#include "coordination/semctrl.h"
#include "flash/mtd.h"
#include "flash/mtd_layout.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "messaging/ipc.h"
#include "upgrade/upgrader.h"

pthread_t tid_kpad;

namespace {

constexpr int kCopyBinsAttempts = 5;
constexpr int kWatchdogAttempts = 3;

// Standard output is line-buffered whatever it is (a console, a file, a
// pipe): a signal that ends the process loses at most the line being
// written, and the signal line starts on a line of its own. The buffer holds
// the log facility's longest line (4095 characters, a blank, a newline)
// whole, so each line leaves in one write.
char g_console_buffer[8192];

void console_line_buffered() {
    setvbuf(stdout, g_console_buffer, _IOLBF, sizeof g_console_buffer);
}

// The signals that end the process through signal_handler, in the order
// they are installed.
constexpr int kHandledSignals[] = {SIGINT, SIGSEGV, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS};

void install_signal_handlers() {
    signal_handler_prepare("upgrader");
    for (const int s : kHandledSignals) {
        signal(s, signal_handler);
    }
}

// Later steps run their shell tools from /tmp/bin and reboot through
// /tmp/reboot, so that they work while the applications are stopped and
// the flash is rewritten under them.
bool copy_bins() {
    for (int attempt = 0; attempt < kCopyBinsAttempts; ++attempt) {
        if (system_return_check(std::system("cp /bin/ /tmp/ -rf")) == 0) {
            return true;
        }
        sleep(1);
    }
    return false;
}

struct Process_Semaphore {
    int key;
    const char* label;
};

// The process semaphore for the invocation name; null when the name is
// neither the installed upgrader nor the upgrade tool.
const Process_Semaphore* process_semaphore_for(const char* invocation) {
    static const Process_Semaphore upgrader = {SEM_KEY_UPGRADER_PROCESS, "upgrader_process"};
    static const Process_Semaphore tool = {SEM_KEY_UPGRADER_TOOL_PROCESS, "upgrader_tool_process"};
    if (std::strcmp(invocation, kUpgraderPath) == 0) {
        return &upgrader;
    }
    if (std::strncmp(invocation, kUpgraderToolPath, kUpgraderToolPrefix) == 0) {
        return &tool;
    }
    return nullptr;
}

// Taken without undo: a second run of the same kind stops here until the
// device restarts, or until this run gives it back on a way out that left
// the device as it found it.
bool take_process_semaphore(Upgrade_Run& run, const Process_Semaphore& sem) {
    const int id = binary_sem_create_key(sem.key);
    if (id < 0) {
        rl_log_err("get %s failed!\n", sem.label);
    }
    rl_log_debug("wait lock %s\n", sem.label);
    if (try_lock_binary_sem(id) == -1) {
        rl_log_err("lock %s failed\n", sem.label);
        return false;
    }
    rl_log_debug("locked %s\n", sem.label);
    run.process_semid = id;
    run.process_sem_label = sem.label;
    run.process_sem_taken = true;
    return true;
}

// A way out before anything on the device changed (the ROM file could not
// be opened or mapped): the watchdog on again, then the process semaphore
// given back the way it was taken, without undo, so that the corrected
// command can run. In this order: once the semaphore is free another run
// may switch the watchdog off for its burn, and this run must not switch it
// on under that burn.
void undo_guarded_preamble(Upgrade_Run& run) {
    if (run.watchdog_switched_off) {
        CloseWatchDog(1);
        run.watchdog_switched_off = false;
        signal_handler_watchdog_on_at_stop(false);
    }
    if (run.process_sem_taken) {
        unlock_binary_sem_no_undo(run.process_semid);
        rl_log_debug("unlocked %s\n", run.process_sem_label);
        run.process_sem_taken = false;
    }
}

// The LED thread never takes an operator's stop: the main thread does, so
// that it can hold one back while the flash map is being changed.
void start_led_thread() {
    sigset_t stop;
    sigset_t saved;
    stop_signal_set(&stop);
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    pthread_create(&tid_kpad, nullptr, led_state_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

bool upgrader_startup(Upgrade_Run& run) {
    console_line_buffered();
    set_led_state(0);
    start_led_thread();
    run.ui = new (std::nothrow) CBasicUI();
    rl_log_init("upgrader", 7);
    rl_log_info("\n\nInit %s, Version %s, Build at %s %s\n", "upgrader", kUpgraderVersion, __DATE__,
                __TIME__);
    install_signal_handlers();
    std::memset(run.env, 0, sizeof run.env);
    ipc_register(kUpgraderModule);
    run.reboot_fallback = system_return_check(std::system("cp /sbin/reboot /tmp/")) < 0 ? -1 : 0;
    run.same_version = 0;
    run.state_word = 0;
    if (!copy_bins()) {
        rl_log_err("%s\n", upg::logged::kCopyBinsFailed);
        run.run_code = kRunCopyBinsFailed;
        return false;
    }
    if (run_mode_for(run.argc) == Run_Mode::kUsage) {
        rl_log_info("\nusage: %s  or  %s rom_file\n", run.invocation, run.invocation);
        run.run_code = kRunUsage;
        return false;
    }
    run.cfg_semid = binary_sem_create_key(SEM_KEY_SAVE_FILE);
    if (run.cfg_semid < 0) {
        rl_log_err("SEM_KEY_SAVE_FILE get failed! Is save mode?\n");
    }
    rl_log_debug("cfg_semid:%x\n", static_cast<unsigned>(run.cfg_semid));
    return true;
}

bool guarded_preamble(Upgrade_Run& run, int* result) {
    if (run.ui == nullptr || run.ui->Init() < 0) {
        rl_log_err("BasicUI init failed!\n");
        run.run_code = 0;
        *result = plain_exit(run);
        return false;
    }
    run.ui->ShowVersion();
    bool watchdog_off = false;
    for (int attempt = 0; attempt < kWatchdogAttempts && !watchdog_off; ++attempt) {
        watchdog_off = CloseWatchDog(0) == 0;
    }
    run.watchdog_switched_off = watchdog_off;
    signal_handler_watchdog_on_at_stop(watchdog_off);
    if (!watchdog_off) {
        run.run_code = run.failure_id = kRunWatchdogFailed;
        *result = failure_end(run);
        return false;
    }
    const Process_Semaphore* sem = process_semaphore_for(run.invocation);
    if (sem == nullptr) {
        rl_log_debug("upgrader path error\n");
        *result = 0;
        return false;
    }
    if (!take_process_semaphore(run, *sem)) {
        *result = 0;
        return false;
    }
    kernel_support = kernel_support_mtd_repair_check();
    rl_log_info("kernel_support is :%d \n", kernel_support);
    return true;
}

Run_Mode run_mode_for(int argc) {
    const int arguments = argc > 1 ? argc - 1 : 0;
    switch (arguments) {
        case 0:
            return Run_Mode::kSharedMemory;
        case 1:
            return Run_Mode::kFile;
        case 2:
            return Run_Mode::kBareFile;
        default:
            return Run_Mode::kUsage;
    }
}

int plain_exit(Upgrade_Run& run) {
    set_led_state(1);
    ipc_unregister();
    rl_log_deinit();
    delete run.ui;
    run.ui = nullptr;
    return run.run_code;
}

void reboot_then_watchdog_on(int fallback) {
    do_reboot(fallback);
    sleep(10);
    CloseWatchDog(1);
}

int open_failure_wind_down(Upgrade_Run& run, int code) {
    undo_guarded_preamble(run);
    rl_log_deinit();
    ipc_unregister();
    if (code == kRunMapFailed && run.rom_fd >= 0) {
        close(run.rom_fd);
        run.rom_fd = -1;
    }
    return code;
}

int upgrader_main(int argc, char** argv) {
    // The run lives in this frame for the whole run: the countdown thread
    // and the checked records point into it, and the ways out that start
    // that thread never return.
    Upgrade_Run run;
    run.argc = argc;
    run.argv = argv;
    run.invocation = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (!upgrader_startup(run)) {
        return plain_exit(run);
    }
    const Run_Mode mode = run_mode_for(argc);
    if (mode == Run_Mode::kBareFile) {
        return bare_file_mode(run);
    }
    int result = 0;
    if (!guarded_preamble(run, &result)) {
        return result;
    }
    return mode == Run_Mode::kSharedMemory ? shm_mode_sequence(run) : file_mode_sequence(run);
}
