// The run folder's tree and the device's root file system in it, as the
// keeper takes them (run_layout.h). Every step is checked: one that fails
// is a set-up error naming the path.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/plan/run_layout.h"

namespace devsim {

// A fresh run folder under parent, the stale folders of killed devsims
// removed first.
RunLayout new_run_folder(const std::string& parent);
// Its places made; with mounts of devsim's own, its files in a tmpfs over it
// (in_tmpfs).
void make_run_places(const RunLayout& run, bool own_mounts, bool& in_tmpfs);

// /bin of the device: busybox and its applet links, made once beside the
// devsim binary (or in the run folder when that place is not writable);
// the folder returned.
std::string busybox_bin(const std::string& busybox, const RunLayout& run);

// What the device's root file system holds beside the simulator's own.
struct DeviceRoot {
    std::vector<std::pair<std::string, std::string>> files;  // device path (not /config), text
    std::string hwver, sw_version;
    std::string env_text;  // /proc/avalanche/env without the model (else the model's file)
    bool use_model = true;
    bool upgrader = false;  // a mount point for the program under test
    bool shm_pack = false;  // a mount point for the shared-memory pack
    int killapps_status = 0;
    bool reboot_does_nothing = false;
    std::vector<std::pair<std::string, std::string>> tmp_files;  // host path, name in /tmp
    bool fresh_device = true;  // the device's folder is the run folder's own
};
void build_device_root(const RunLayout& run, const DeviceRoot& root);

// A kept device's /config made from the profile's files below /config, the
// first time only.
void make_config_once(const std::string& config,
                      const std::vector<std::pair<std::string, std::string>>& files);

// Where a --bind of the device path dst goes: into the run folder (its
// place there returned) when dst lies in a part of the tree the device takes
// from the run folder, so that the bind comes along with it; else (empty) at
// dst itself.
std::string run_place_of(const RunLayout& run, const std::string& dst);

// As root, the device's root is another user of the host (uid, gid): the run
// folder's trees the device writes, or makes mount points in, become its, as
// they are a normal user's own; a kept device's /config too.
void give_device_its_folders(const RunLayout& run, const std::string& device_dir, unsigned uid,
                             unsigned gid);

}  // namespace devsim
