// The device's tree, made by the device's init before it runs as init:
// mount, IPC and UTS namespaces of its own, a fresh root, what the device
// takes from the run folder and the host bound into it (sealed), its /dev
// and procfs, and the host's tree gone.
#pragma once

#include <string>

#include "tools/devsim/plan/sandbox_plan.h"

namespace devsim {

// console: the terminal that becomes /dev/console (empty: none). One line on
// stderr and the fault when the tree could not be made.
SetupFault make_device_tree(const SandboxPlan& plan, const std::string& console);

}  // namespace devsim
