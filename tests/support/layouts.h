// Flash layouts the tests give a pack, in the profile's [mtd] form.
#pragma once

namespace testsupport {

// The default map with partitions 3 and 4 swapped in place: 4 first, then 3.
inline constexpr const char* kSwappedLayout =
    "[mtd]\nmtd0 = 0x90000000,0x90020000\nmtd1 = 0x90020000,0x901a0000\n"
    "mtd2 = 0x901a0000,0x905a0000\nmtd3 = 0x90620000,0x90630000\n"
    "mtd4 = 0x905a0000,0x90620000\nmtd5 = 0x90630000,0x906b0000\n"
    "mtd6 = 0x906b0000,0x907b0000\nmtd7 = 0x907b0000,0x907d0000\n"
    "mtd8 = 0x907d0000,0x907f0000\nmtd9 = 0x907f0000,0x90800000\n";

}  // namespace testsupport
