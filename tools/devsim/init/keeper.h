// The device's keeper (devsim-init __sandbox PLAN): makes the device's user
// and PID namespaces (as root, first its staged view of the host), forks the
// device's init as pid 1 of them, tells devsim init's pid and waits for its
// end, whose status becomes its own. A keeper that could not make the device
// ends with its SetupFault (sandbox_plan.h) after one line on stderr.
#pragma once

namespace devsim {

int keeper_main(int argc, char** argv);

}  // namespace devsim
