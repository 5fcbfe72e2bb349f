// The device's keeper, init and shared-memory producer: the programs devsim
// runs for the device (devsim-init; bound in the device at /run/devsim/init).
#pragma once

namespace devsim {

// Descriptors devsim gives the keeper besides init's channel (3) and the
// keeper's word of init's pid (4): the socket init sends the device's
// seccomp listener over, and the memory file that holds the filter.
constexpr int kFilterSocketFd = 5;
constexpr int kFilterFd = 6;

// argv: init __sandbox RUN [OPTION]... -- __init ...: the device's sandbox
// made from inside, its init forked as pid 1 of it (device_tree.cpp).
int sandbox_main(int argc, char** argv);
// argv: init __init CHANFD REBOOT_NOTHING CONSOLE WAIT_GO NHOLDS [KEY VALUE]... -- COMMAND...
// The device's init, in the tree the sandbox made.
int init_main(int argc, char** argv);
// argv: init __produce PACK STATE KEY -- COMMAND...
int produce_main(int argc, char** argv);

}  // namespace devsim
