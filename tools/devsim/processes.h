// The processes of the device, seen from the host's /proc.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devsim {

// Ends the device at one instant, as a power cut does: every descendant of
// init gets SIGKILL, then init. Killing init alone leaves the others to the
// kernel's tear-down of the PID namespace, which comes a moment later, so a
// shell whose writer was refused by the cut could still run its next command.
// The kills are sent before the cut's flash request is answered; a process
// with SIGKILL pending never returns to its own code.
void kill_device_processes(pid_t init_pid);
// pid (in the device), name (the one it was started under), cmdline.
nlohmann::ordered_json describe_process(pid_t host_pid);
// The descendants of init as a report lists them, once the table has
// settled: a child caught between its fork and its exec still carries its
// parent's name and command line (and one inside its exec has none yet), so
// the list is taken again (for a moment at most) until every process has run
// its own program. One that has not by
// then (a subshell, or a slow exec) is listed as it is, with "forked": true.
nlohmann::ordered_json settled_processes(pid_t init_pid);

}  // namespace devsim
