// The roles of devsim-init's binary (and of devsim's, when no devsim-init
// lies beside it): the device's keeper and its shared-memory producer.
#pragma once

namespace devsim {

// The role argv[1] names, run; -1 when it names none.
int run_device_role(int argc, char** argv);

}  // namespace devsim
