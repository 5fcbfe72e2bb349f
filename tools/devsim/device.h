// One run of the simulated device: the sandbox, its file system, the capture
// of everything the device does, and the report.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/model/profile.h"

namespace devsim {

struct RunOptions {
    std::string profile_path;  // empty: the kept device's profile, else the built-in device
    ProfileSettings settings;  // --set: above the profile; a new kept device remembers them
    std::string device_dir;    // empty: a fresh device in a temporary directory
    std::string report_path;   // JSON report; empty: none
    std::string journal_path;  // the run's journal (model/journal.h); empty: none
    std::string upgrader;      // host file bound at /basic/bin/upgrader; empty: none
    std::vector<std::pair<std::string, std::string>> binds;  // host path, device path
    double timeout = 300;                                    // seconds; 0: none
    std::vector<std::string> wrap;     // host tool and its arguments, before the command
    std::vector<std::string> command;  // in-device argv (after the wrap)
    bool interactive = false;          // the terminal is the device's console (no stdout capture)
    bool quiet = false;                // no live stdout and no summary
    bool use_model = true;             // false: no device model (no flash, misc or input devices)
    // The device's own clock: its time moves only when all of it waits, and
    // then jumps to the next deadline (false: the host's clock).
    bool device_clock = false;
    // Copied into the device's /tmp before start: host path, name under /tmp.
    std::vector<std::pair<std::string, std::string>> tmp_files;
    // Shared-memory hand-off: the pack is bound into the device and a producer
    // places it in the segment before starting the command.
    std::string shm_pack;
    int shm_state = 0;
    int shm_key = 0xA130;
    // `devsim upgrade`: the host pack and the mode, for the report's upgrade facts.
    std::string upgrade_pack;
    std::string upgrade_mode;
};

// Runs the device; returns devsim's exit status (0 when the run was carried
// out and reported, 1 when it failed on the way, 2 for a setup error). Errors
// are printed as one line on stderr.
int run_device(const RunOptions& options);

// Dumps every partition of a kept device into out_dir and prints a table.
int dump_flash(const std::string& device_dir, const std::string& out_dir);

}  // namespace devsim
