// The platform's misc driver behind /dev/misc0: its watchdog and LED write
// requests. Shared by the program and the device simulator's model, which
// answers exactly these numbers. The value is passed directly as the
// request's argument, not through a pointer.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

inline constexpr unsigned long MISC_IOCS_WATCHDOG = _IOW('M', 5, uint32_t);  // 0 off, 1 on
inline constexpr unsigned long MISC_IOCS_LED = _IOW('M', 0x13, uint32_t);    // 0, 1 or 3
inline constexpr const char* MISC_DEVICE = "/dev/misc0";

#if defined(__mips__)
// The numbers the device's kernel answers (its ioctl encoding differs from
// the generic one, so a wrong macro here would fail only on the target).
static_assert(MISC_IOCS_WATCHDOG == 0x80044D05UL, "misc watchdog request of the target");
static_assert(MISC_IOCS_LED == 0x80044D13UL, "misc LED request of the target");
#endif
