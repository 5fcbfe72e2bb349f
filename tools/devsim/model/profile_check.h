// The shape of a profile file, checked before any key is read: every line a
// section header, a "key = value" line, a comment or blank; every section and
// key one the simulator knows; numbered keys without gaps where the device
// takes them in order. A misspelt key would otherwise leave the built-in value
// in place, and a fault test would run without its fault.
#pragma once

#include <string>

#include "tools/devsim/model/profile.h"

namespace devsim {

// false and a one-line error naming the file, section, key and value.
bool check_profile_shape(const std::string& path, std::string& error);
// The file (none when path is empty) with the settings above it: each
// setting must name a known section and key, once; it may stand for a key of
// the file. Numbered keys are judged on the file and the settings together.
bool check_profile_shape(const std::string& path, const ProfileSettings& settings,
                         std::string& error);

// Whether the simulator knows the section, and the key in it.
bool is_profile_section(const std::string& section);
bool is_profile_key(const std::string& section, const std::string& key);

// The one-line name of a setting in errors: "--set faults.killapps_status=1".
std::string setting_name(const ProfileSetting& s);

}  // namespace devsim
