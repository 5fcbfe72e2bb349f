// Finding the host programs the simulator runs (bubblewrap, busybox, the
// tools named by --wrap).
#pragma once

#include <string>

namespace devsim {

// The path of an executable regular file called name in the folders of dirs
// (':'-separated; PATH when empty), or name itself when it holds a '/' and
// is executable; empty when there is none.
std::string find_program(const std::string& name, const std::string& dirs = "");

}  // namespace devsim
