// Scenario helpers of the end-to-end suite: packs built with the real pack
// tool from manifests, runs of the real upgrader on the simulated device, and
// readers of the device's report.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;

// One partition of a manifest: kind flash/tool/layout/config/other.
struct Part {
    std::string kind = "flash";
    int id = 1;
    std::string version = "52.0.6.0";
    std::string content;  // the payload's bytes
    int process_type = 0;
};

struct PackRecipe {
    int device_id = 52;
    std::string rom_version = "52.0.6.0";
    int process_type = 0;
    std::vector<Part> parts;
};

// Deterministic pseudo-random bytes.
std::string payload(size_t size, unsigned seed);
std::string sha256_hex(const std::string& bytes);

// A pack for the default device: kernel (mtd1) and root file system (mtd2)
// of 52.0.6.0.
PackRecipe default_pack();

struct Device;

// What one device run left behind.
struct DeviceRun {
    int devsim_status = -1;
    json report;
    std::string output;  // devsim's own stdout and stderr

    const json& end() const { return report["end"]; }
    std::string end_kind() const;
    // The command's exit status; -1 when the device ended first.
    int status() const;
    bool stdout_has(const std::string& text) const;
    bool syslog_has(const std::string& text, int priority = -1) const;
    int syslog_count(const std::string& text) const;
    // Time of the first syslog record holding text, or -1.
    double syslog_time(const std::string& text) const;
    // The place of the first record holding text among all records, in the order
    // sent; -1 when none does.
    int syslog_index(const std::string& text) const;
    // Broadcasts as "type/param1" in time order, each destination once per
    // broadcast (the first destination, 1, stands for it).
    std::vector<std::string> broadcasts() const;
    std::vector<json> events(const std::string& kind) const;
    const json& partition(int index) const { return report["partitions"][index]; }
    const json* file(const std::string& path) const;
    const json* semaphore(int key) const;
    const json* segment(int key) const;
    std::string dump_stdout() const;
};

// A temporary folder with the device's inputs (packs, profiles, scripts).
struct Scenario {
    testsupport::TempDir dir{"upgrader-e2e"};

    fs::path pack(const PackRecipe& recipe, const std::string& name = "pack.rom");
    fs::path profile(const std::string& text, const std::string& name = "device.ini");
    fs::path file(const std::string& name, const std::string& content, bool executable = false);

    // devsim upgrade PACK with the options (--mode, --state, --profile ...).
    DeviceRun upgrade(const fs::path& pack, const std::vector<std::string>& options = {},
                      int timeout = 60);
    // devsim run OPTIONS -- COMMAND...
    DeviceRun run(const std::vector<std::string>& options, const std::vector<std::string>& command,
                  int timeout = 60);
    DeviceRun devsim(std::vector<std::string> argv, int timeout);
};

}  // namespace e2e
