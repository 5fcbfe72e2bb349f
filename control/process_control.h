// Process and device control of the upgrade: shell commands with time-outs,
// stopping the applications, reboot, the hardware watchdog and the status LED.
#pragma once

#include <cstdint>

// The LED state read by the LED thread: 0 upgrading, 1 failed, anything else
// freezes the LED at its last value.
extern int g_led_state;

int system_ex(const char* command, int timeout, int retries);
int system_return_check(int status);
int upgrader_killapps(int state);
int do_reboot(int fallback);
int CloseWatchDog(uint32_t value);
int upgrader_set_watchdog(uint32_t value);
int set_led(uint32_t value);
void set_led_state(int state);
void* led_state_thread(void* argument);
void signal_handler(int signal);
