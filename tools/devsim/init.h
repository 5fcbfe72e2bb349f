// The device's init and the shared-memory producer: the two programs devsim
// runs inside the device (devsim-init, bound at /run/devsim/init).
#pragma once

namespace devsim {

// Where the sandbox holds the run folder when init starts: init makes the
// device's tree from it (its read-only root, /tmp, /config, /var, /proc,
// /run/devsim, the device files) with mounts of its own, then takes it away
// before the command starts. The sandbox's init is started from it
// (kStage + "/devsim/init").
inline constexpr char kStage[] = "/run/devsim-stage";

// argv: init __init CHANFD REBOOT_NOTHING CONSOLE NHOLDS [KEY VALUE SECONDS]... -- COMMAND...
int init_main(int argc, char** argv);
// argv: init __produce PACK STATE KEY -- COMMAND...
int produce_main(int argc, char** argv);

}  // namespace devsim
