// The device's init (pid 1 of the device, in the tree the keeper's fork made)
// and the shared-memory producer: what devsim-init runs in the device.
#pragma once

#include "tools/devsim/plan/sandbox_plan.h"

namespace devsim {

// Holds the plan's semaphores, loads the device's filter, starts the command
// and ends the device; talks to devsim on kChannelFd.
int init_main(const InitPlan& plan);

// argv: produce_args (sandbox_plan.h): the pack placed in the shared upgrade
// memory, then the command started in its place.
int produce_main(int argc, char** argv);

}  // namespace devsim
