#include "tools/devsim/core/kept_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/devsim/core/setup_error.h"
#include "tools/devsim/core/setup_files.h"
#include "tools/devsim/support/folders.h"
#include "tools/hostutil/file.h"

namespace devsim {

DeviceFolder lock_device_folder(const std::string& dir) {
    DeviceFolder d;
    d.dir = dir;
    if (!make_dirs(dir)) {
        fail("cannot create the device directory " + dir + ": " + std::strerror(errno));
    }
    d.lock.reset(::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!d.lock || ::flock(d.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        fail("device " + dir + " is in use by another devsim");
    }
    d.kept_profile = dir + "/profile.ini";
    d.has_kept_profile = ::access(d.kept_profile.c_str(), R_OK) == 0;
    d.made_before = d.has_kept_profile || ::access((dir + "/state/flash.img").c_str(), F_OK) == 0;
    return d;
}

Profile run_profile(const std::string& path, const ProfileSettings& settings,
                    const DeviceFolder& device) {
    // This run's settings stand above a kept device's profile for this run only.
    const std::string chosen = path.empty() && device.has_kept_profile ? device.kept_profile : path;
    Profile profile;
    std::string error;
    if (!load_profile(chosen.empty() ? nullptr : chosen.c_str(), settings, profile, error)) {
        fail(error);
    }
    // A kept device's flash map is the one it was made with: another map
    // would be silently ignored (the image and the partitions are the
    // device's), so it is refused.
    if ((path.empty() && settings.empty()) || !device.made_before) {
        return profile;
    }
    Profile kept;
    if (!load_profile(device.has_kept_profile ? device.kept_profile.c_str() : nullptr, kept,
                      error)) {
        fail(error);
    }
    if (kept.flash_size != profile.flash_size || kept.erase_block != profile.erase_block ||
        kept.partition_erase_blocks != profile.partition_erase_blocks ||
        kept.cpu_base != profile.cpu_base || kept.partitions != profile.partitions) {
        const std::string given = path.empty() ? "the settings" : "profile " + path;
        fail(given + ": its [flash] map differs from the one the kept device " + device.dir +
             " was made with (" +
             (device.has_kept_profile ? device.kept_profile : "the built-in device") +
             "): use another --device");
    }
    return profile;
}

void remember_profile(const std::string& path, const ProfileSettings& settings,
                      const DeviceFolder& device) {
    if ((path.empty() && settings.empty()) || device.made_before) {
        return;
    }
    std::string text;
    if (path.empty() || hostutil::read_file(path, text)) {
        put_file(device.kept_profile, profile_text_with(text, settings));
    }
}

}  // namespace devsim
