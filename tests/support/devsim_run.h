// Runs of the device simulator for the device tests and the end-to-end
// scenarios: `devsim` started as a child with its files in a folder of the
// test, and the JSON report it writes read back.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

// What one devsim invocation left behind.
struct DevsimRun {
    int status = -1;        // devsim's own exit status (0: the run was carried out and reported)
    nlohmann::json report;  // the device's report; discarded (is_discarded()) when none was written
    std::string output;     // devsim's own standard output and error
};

// Runs `DEVSIM SUBCOMMAND --quiet --timeout TIMEOUT --report FILE ARGS...`
// (ARGS: the subcommand's operands and options, and for `run` "--" and the
// command). Its report, output and temporary files (TMPDIR, where devsim
// makes the device's run folder) are kept in dir, their names carrying tag so
// that several runs can share one folder; a report left by an earlier run of
// the same name is removed first.
DevsimRun run_devsim(const std::string& devsim, const std::string& subcommand,
                     const std::vector<std::string>& args, const std::filesystem::path& dir,
                     int timeout, const std::string& tag = "");

// One `devsim run` of a shell command with a probe program bound at
// /probe/probe and the folder io at /io (the probe's result files and
// inputs). The command runs under the device's shell after the start-up copy
// of /bin to /tmp/bin that the upgrader makes. options: --profile FILE,
// --device DIR, more binds.
DevsimRun run_probe(const std::string& devsim, const std::string& probe,
                    const std::filesystem::path& io, const std::string& command,
                    const std::vector<std::string>& options = {});

// The run went through and the command exited 0 (gtest assertions).
void expect_clean(const DevsimRun& r);

// The report's record of a file under /tmp or /config, or nullptr.
const nlohmann::json* file_record(const DevsimRun& r, const std::string& path);

// A probe's result file of "key value" lines.
struct ProbeResult {
    std::vector<std::string> lines;

    // The rest of the first line starting with "key ", or "(none)".
    std::string operator[](const std::string& key) const;
    // The rest of every line starting with "key ".
    std::vector<std::string> all(const std::string& key) const;
};

// The lines of the file at path (none when it cannot be read).
ProbeResult read_probe_result(const std::filesystem::path& path);

}  // namespace testsupport
