// The shape of a profile file, checked before any key is read: every line a
// section header, a "key = value" line, a comment or blank; every section and
// key one the simulator knows; numbered keys without gaps where the device
// takes them in order. A misspelt key would otherwise leave the built-in value
// in place, and a fault test would run without its fault.
#pragma once

#include <string>

namespace devsim {

// false and a one-line error naming the file, section, key and value.
bool check_profile_shape(const std::string& path, std::string& error);

}  // namespace devsim
