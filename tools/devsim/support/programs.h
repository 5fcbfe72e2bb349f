// Finding the host programs the simulator runs (busybox, the
// tools named by --wrap).
#pragma once

#include <string>

namespace devsim {

// The path of an executable regular file called name in the folders of dirs
// (':'-separated; PATH when empty), or name itself when it holds a '/' and
// is executable; empty when there is none.
std::string find_program(const std::string& name, const std::string& dirs = "");

// The path of the running binary itself (links resolved); empty when the
// kernel does not tell.
std::string own_executable();

// The folder of the running binary, with its trailing '/'; empty when unknown.
std::string own_folder();

}  // namespace devsim
