// Test helpers for running real programs (the tools, the simulator) as child
// processes, and for temporary folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it at the end.
struct TempDir {
    explicit TempDir(const char* prefix = "upgrader-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;  // empty when it could not be made
};

// The host's user of the device's root when devsim runs as root: an id no
// account has (docs/simulator.md, "Root or a normal user").
constexpr uid_t kDeviceRootOnHost = 2147483646;

// A folder (or a file) the simulated device writes through a --bind: as root, given to
// the device's root (kDeviceRootOnHost), which may enter nothing of root's
// own; as a normal user the device's root is that user already.
bool give_to_device(const std::filesystem::path& folder);

// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Makes the file hold text (hostutil::write_file, mode 0644).
void write_file(const std::filesystem::path& path, const std::string& text);

// Starts argv[0] (a path) with argv, its standard output and error in the
// files out and err, with the "NAME=VALUE" entries of env added to its
// environment. Returns the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {});
// Waits for a spawned child: its exit status, 128 + the signal that ended
// it, or -1 when it could not be waited for.
int wait_status(pid_t pid);
// spawn and wait_status.
int run(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        const std::vector<std::string>& env = {});

}  // namespace testsupport
