// The reboots the device tests try: by the device's /sbin/reboot and by
// busybox's applet, with the profile's reboots that do nothing.
#pragma once

namespace devsimtest {

struct RebootCase {
    const char* profile;
    const char* command;
    const char* kind;
    int after;        // lines after the request: 0, 1, or -1 for either
    const char* via;  // "": the device's /sbin/reboot; "reboot": busybox's applet
};

// A plain "reboot" in busybox's shell is its built-in applet (applets come
// ahead of PATH), which asks init by signal, as busybox's init is asked; the
// shell may run on for a moment, as on the device.
inline constexpr RebootCase kRebootCases[] = {
    {"", "sleep 30 & echo before; reboot; sleep 1; echo after", "reboot", -1, "reboot"},
    {"", "sleep 30 & echo before; /sbin/reboot now; echo after", "reboot", 0, ""},
    {"", "cp /sbin/reboot /tmp/ && echo before && /tmp/reboot; echo after", "reboot", 0, ""},
    {"[faults]\nreboot_does_nothing = 1\n", "echo before; /sbin/reboot; echo after rc=$?", "exit",
     1, ""},
    {"[faults]\nreboot_does_nothing = 1\n", "echo before; reboot; echo after rc=$?", "exit", 1,
     "reboot"},
};

}  // namespace devsimtest
