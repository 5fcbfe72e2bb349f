// The simulator's folders on the host: the run folder, the state folder and
// the trees made in them, some of which hold mounts (the model's FUSE files).
#pragma once

#include <sys/types.h>

#include <string>

namespace devsim {

// Makes path and every missing folder above it (mode 0755); true when path
// is a folder afterwards.
bool make_dirs(const std::string& path);

// Removes a tree without ever descending into another file system (a mount
// left behind stays, rather than having its contents deleted) and without
// following a link (a link is removed, never what it names).
void remove_tree(const std::string& path);

// Gives a tree to a user and group of the host, with the same care as
// remove_tree (a link's own owner changed, never what it names; no mount
// entered); false when an entry could not be given.
bool give_tree(const std::string& path, uid_t uid, gid_t gid);

// Whether path is a mount point, counting a FUSE mount whose server is gone.
bool is_mount_point(const std::string& path);

}  // namespace devsim
