// What the simulator itself provides inside the device, and the check that a
// --bind or a profile file does not land on or over it: a folder bound over
// /dev would leave the device without its flash, a file over /dev/mtd0 or
// /proc/avalanche/env would shadow the model, and the report would show
// nothing of what the program did there.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace devsim {

// A device path as --bind and the profile give it: absolute, no "." or ".."
// components, no empty components, no trailing '/'.
bool is_clean_device_path(const std::string& path);

// Why a bind onto device path dst cannot be taken; empty when it can.
// profile_files: the device paths the profile places; earlier: the binds
// before this one (host source, device path).
std::string bind_conflict(const std::string& dst, const std::vector<std::string>& profile_files,
                          const std::vector<std::pair<std::string, std::string>>& earlier);

// Why the profile may not place a file at device path path; empty when it may.
// others: the profile's other files.
std::string profile_file_conflict(const std::string& path, const std::vector<std::string>& others);

}  // namespace devsim
