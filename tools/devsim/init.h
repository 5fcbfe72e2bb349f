// The device's init and the shared-memory producer: the two programs devsim
// runs inside the device (devsim-init, bound at /run/devsim/init).
#pragma once

namespace devsim {

// argv: init __init CHANFD REBOOT_NOTHING CONSOLE NHOLDS [KEY VALUE SECONDS]... -- COMMAND...
int init_main(int argc, char** argv);
// argv: init __produce PACK STATE KEY -- COMMAND...
int produce_main(int argc, char** argv);

}  // namespace devsim
