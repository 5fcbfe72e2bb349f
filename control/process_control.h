// Process and device control of the upgrade: shell commands with time-outs,
// stopping the applications, reboot, the hardware watchdog and the status LED.
#pragma once

#include <signal.h>

#include <cstdint>

#include "control/misc_device.h"

// The LED state read by the LED thread: 0 upgrading, 1 failed, anything else
// freezes the LED at its last value.
extern int g_led_state;

// Runs command through /bin/sh -c. With timeout > 0 an attempt that is still
// running after about timeout seconds is killed (SIGKILL) and, up to retries
// more times, started again. Returns the shell's exit code, or -1 (no
// command, set-up failure, killed on the last attempt, ended by a signal).
int system_ex(const char* command, int timeout, int retries);
// Runs "/bin/sh -c command" with its standard output on out and waits for
// it, as system(3) does (SIGCHLD held meanwhile, so that nothing else reaps
// the child; the child starts with the program's own mask). Returns the wait
// status, or -1 when the child cannot be started or waited for. The device's
// captures go through here: the file they land in is made by the program,
// not by the shell's ">", which would follow a link planted at the path.
int shell_with_output(const char* command, int out);
// 0 when a system(3) status says the command ran and exited with 0, else -1.
int system_return_check(int status);
// Runs the device's application-stop script unless state is 2 or -3.
int upgrader_killapps(int state);
// Requests the reboot: "/tmp/reboot", or "reboot" from PATH when fallback != 0.
int do_reboot(int fallback);
int CloseWatchDog(uint32_t value);
int upgrader_set_watchdog(uint32_t value);
int set_led(uint32_t value);
void set_led_state(int state);
// Thread body: sets the LED by g_led_state every 400 ms; never returns.
void* led_state_thread(void* argument);
// Seams for the tests, so that they step the code by events instead of
// waiting for time; null restores the device's own. The clock times
// system_ex's attempts (milliseconds; CLOCK_MONOTONIC). The pause runs after
// each LED update with the thread's period (400 ms; a sleep of that long).
void system_ex_set_clock(long (*now_ms)());
void led_state_thread_set_pause(void (*pause)(long period_ms));
// Logs the signal with the calling thread's kernel id and ends the process:
// with status 0 for an operator's stop (SIGINT, SIGHUP, SIGQUIT and any
// other), and for a crash (SIGSEGV, SIGBUS, SIGILL, SIGABRT) with the
// signal's own default action, so that the caller sees the crash. The line
// is written with async-signal-safe calls only (no stdio, no syslog(3)), so
// a signal that strikes while a thread holds their locks cannot hang it.
void signal_handler(int signal);
// Prepares the signal line: the module name and process id of the log
// lines, and a datagram socket to the syslog (/dev/log), opened here because
// a signal handler must not open one. Call before installing the handler.
void signal_handler_prepare(const char* module_name);
// Whether an operator's stop ends the process with the watchdog switched on
// again (set once a guarded run has switched it off): a device left with
// its watchdog off would never be reset, whatever hangs later.
void signal_handler_watchdog_on_at_stop(bool on);

// The operator's stop signals: SIGINT, SIGHUP, SIGQUIT and SIGTERM.
void stop_signal_set(sigset_t* set);
// Holds the stop signals on the calling thread from construction until
// release() (or destruction): one that arrives meanwhile stays pending and
// takes effect when released. The other threads of the program keep them
// blocked for good (see the LED thread), so the calling thread is the one
// that takes them.
class Held_Stop_Signals {
  public:
    Held_Stop_Signals();
    ~Held_Stop_Signals() { release(); }
    Held_Stop_Signals(const Held_Stop_Signals&) = delete;
    Held_Stop_Signals& operator=(const Held_Stop_Signals&) = delete;

    // Whether a stop signal arrived while held.
    bool pending() const;
    // The mask as it was: a pending stop signal is taken now.
    void release();

  private:
    sigset_t saved_{};
    bool held_ = false;
};
