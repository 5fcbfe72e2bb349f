// The device's own scripts (rootfs/), compiled into devsim so that the binary
// is all it takes to start a device.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace devsim {

// Path in the device -> text, as placed in the root file system.
const std::vector<std::pair<std::string, std::string>>& rootfs_scripts();

}  // namespace devsim
