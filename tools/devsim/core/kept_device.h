// The device's folder of a run (a kept device's --device, or a fresh one in
// the run folder), held by this run alone, and the profile the run's device
// has: a kept device remembers the profile it was made with, and its flash
// map cannot change.
#pragma once

#include <string>

#include "base/unique_fd.h"
#include "tools/devsim/model/profile.h"

namespace devsim {

struct DeviceFolder {
    std::string dir;
    upg::UniqueFd lock;        // held for the run: one devsim per device
    bool made_before = false;  // a kept device an earlier run made
    std::string kept_profile;  // dir/profile.ini
    bool has_kept_profile = false;
};

// The folder made and locked; a set-up error when another devsim holds it.
DeviceFolder lock_device_folder(const std::string& dir);

// The run's profile: the given one (path, empty for none), else the kept
// device's, else the built-in device, with the settings above it. A kept
// device given another flash map is a set-up error.
Profile run_profile(const std::string& path, const ProfileSettings& settings,
                    const DeviceFolder& device);

// A kept device made now remembers its profile (never before it is made,
// so that a device that could not be made leaves no profile behind).
void remember_profile(const std::string& path, const ProfileSettings& settings,
                      const DeviceFolder& device);

}  // namespace devsim
