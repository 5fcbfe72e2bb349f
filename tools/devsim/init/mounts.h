// The mount calls the keeper and init make the device's tree with: binds,
// their sealing (nosuid, nodev, read-only down to submounts), and a fresh
// root with the host's tree below /oldroot. Each prints one line on stderr
// when it fails ("devsim-init: ..."), which devsim makes part of its set-up
// error.
#pragma once

#include <string>
#include <vector>

#include "tools/devsim/plan/sandbox_plan.h"

namespace devsim {

// Where the host's tree lies once a fresh root is entered.
inline constexpr char kOldRoot[] = "/oldroot";

// One line "devsim-init: WHAT PATH: errno's text"; false.
bool say(const char* what, const std::string& path);

// source bound at target (recursively), its mount point made first.
bool bind_at(const std::string& source, const std::string& target);
// A mount made nosuid (and nodev unless it holds device nodes), read-only
// when asked, keeping read-only and noexec where it has them.
bool seal(const std::string& point, bool read_only, bool devices = false);
bool bind_sealed(const std::string& source, const std::string& target, bool read_only);
// Host paths (below /oldroot) bound, each sealed down to the submounts it
// brought along.
bool bind_host_paths(const std::vector<HostBind>& binds);
// A fresh tmpfs at root (a folder of the run folder) as the root, the
// host's tree below /oldroot.
SetupFault enter_new_root(const std::string& root);
// /oldroot unmounted and removed: nothing of the host is left but what was bound.
bool leave_old_root();

}  // namespace devsim
