// devsim's run folders (TMPDIR/devsim.*): the flash image, the device's /tmp,
// the sockets and the FUSE mount of one run. Each records its owner (pid and
// start time), so that the folder of a devsim that was killed or died of a
// signal it could not handle is removed by the next devsim to start.
#pragma once

#include <string>

namespace devsim {

// Makes a fresh run folder under parent; empty (and error set) when it cannot.
std::string make_run_folder(const std::string& parent, std::string& error);
// Removes the run folders under parent whose owner has gone (only this user's).
void remove_stale_run_folders(const std::string& parent);
// Unmounts a FUSE mount at path (as root directly, else with fusermount3);
// false when it stays.
bool unmount_fuse(const std::string& path);

}  // namespace devsim
