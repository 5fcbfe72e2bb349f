/*
 * Builds firmware packs, runs them on the simulated device and answers questions about the report
 * that comes back. A test fills a recipe, has it written out as a manifest with payload files and
 * turned into one image by the pack tool, then hands that image to a device run. Both kinds of run
 * end in the same launcher, which adds the common options, keeps the JSON report and fails the
 * test on clock trouble. The readers then search that stored report without running anything
 * again.
 */
#include "e2e/scenario.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "support/devsim_run.h"

namespace e2e {

using testsupport::read_file;
using testsupport::write_file;

// A 32-bit xorshift generator gives one byte per step, the low byte of its state, so the same size
// and seed repeat the same bytes on any host.
std::string payload(size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The added 1 keeps seed 0 usable, since xorshift never leaves a zero state. Seed 0 starts at
    // 1, and its first step gives 0x42021, so the first byte is 0x21.
    uint32_t x = seed * 2654435761U + 1U;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

std::string sha256_hex(const std::string& bytes) {
    testsupport::TempDir d("upgrader-e2e-sha");
    write_file(d.path / "in", bytes);
    const int st = testsupport::run({"/usr/bin/sha256sum", (d.path / "in").string()},
                                    d.path / "out", d.path / "err");
    const std::string out = read_file(d.path / "out");
    // sha256sum prints 64 hex digits and then the file name, so the cut keeps the digest alone. A
    // failed run gives an empty string.
    return st == 0 ? out.substr(0, 64) : std::string();
}

PackRecipe default_pack() {
    PackRecipe p;
    // The two seeds differ so that the parts cannot be mistaken for each other, and 3001 is not a
    // multiple of four, unlike 4096.
    p.parts.push_back({"flash", 1, "52.0.6.0", payload(3001, 1)});
    p.parts.push_back({"flash", 2, "52.0.6.0", payload(4096, 2)});
    return p;
}

fs::path Scenario::file(const std::string& name, const std::string& content, bool executable) {
    const fs::path p = dir.path / name;
    // The name may hold subfolders, such as "etc/a.sh"; they are created first because the write
    // needs its folder.
    fs::create_directories(p.parent_path());
    write_file(p, content);
    if (executable) {
        chmod(p.c_str(), 0755);
    }
    return p;
}

// Inputs and tool logs go to a folder beside the image: "pack.rom" is built from "pack.rom.d". Two
// packs in one scenario need different names, or the second replaces the first.
fs::path Scenario::pack(const PackRecipe& recipe, const std::string& name) {
    const fs::path folder = dir.path / (name + ".d");
    fs::create_directories(folder);
    std::ostringstream m;
    m << "[rom]\nrom_type = 0\nprocess_type = " << recipe.process_type
      << "\ndevice_id = " << recipe.device_id
      << "\noem_id = 0\nrom_version = " << recipe.rom_version
      << "\nmatch_id = 2\nmid_version = 0\nsw_protect = 0\nscramble_key = 29\n";
    int k = 0;
    for (const Part& part : recipe.parts) {
        ++k;
        // Numbering starts at 1 and ties section to payload: the first part is [partition.1] with
        // part1.bin, named without a folder because it lies next to the manifest.
        const std::string payload_name = "part" + std::to_string(k) + ".bin";
        write_file(folder / payload_name, part.content);
        m << "\n[partition." << k << "]\nkind = " << part.kind << "\nid = " << part.id
          << "\nversion = " << part.version << "\nprocess_type = " << part.process_type
          << "\ndata_type = 0\nfile = " << payload_name << "\n";
    }
    write_file(folder / "manifest.ini", m.str());
    const fs::path out = dir.path / name;
    const int st = testsupport::run(
        {ROMPACK_BIN, "build", (folder / "manifest.ini").string(), "-o", out.string()},
        folder / "build.out", folder / "build.err");
    if (st != 0) {
        std::fprintf(stderr, "rompack build failed: %s%s\n",
                     read_file(folder / "build.out").c_str(),
                     read_file(folder / "build.err").c_str());
        // The caller gets an empty path, with the tool's output already on stderr to explain it.
        return {};
    }
    return out;
}

fs::path Scenario::profile(const std::string& text, const std::string& name) {
    return file(name, text);
}

// The first element of argv is the devsim subcommand and must be present; the rest are its
// options.
DeviceRun Scenario::devsim(std::vector<std::string> argv, int timeout) {
    static int runs = 0;
    // UPGRADER_E2E_BIN runs the suite against another build of the program
    // (an older one, to see a case fail before its fix).
    const char* other = std::getenv("UPGRADER_E2E_BIN");
    std::vector<std::string> args = {"--upgrader",
                                     other != nullptr && *other ? other : UPGRADER_BIN};
    // The suite runs on either clock of the device (ctest registers it
    // twice), with the same assertions.
    if (const char* clock = std::getenv("UPGRADER_E2E_CLOCK"); clock != nullptr && *clock) {
        args.insert(args.end(), {"--clock", clock});
    }
    // The caller's arguments go last because they may contain "--" and a command; an option added
    // after that would fall on the command's side.
    args.insert(args.end(), argv.begin() + 1, argv.end());
    // The counter is shared by the scenarios of the process, so each run gets its own tag: "1",
    // "2" and so on.
    testsupport::DevsimRun run = testsupport::run_devsim(DEVSIM_BIN, argv.front(), args, dir.path,
                                                         timeout, std::to_string(++runs));
    DeviceRun r;
    r.devsim_status = run.status;
    r.output = std::move(run.output);
    // An unparsable report becomes an empty object, so the readers find no records instead of
    // meeting a discarded value. This must be set before the event checks below, which read it.
    r.report = run.report.is_discarded() ? json::object() : std::move(run.report);
    // No wait of the device may escape the device's clock.
    for (const json& e : r.events("clock_unserved")) {
        // ADD_FAILURE does not stop the test, so the run is still returned and later assertions
        // can add detail.
        ADD_FAILURE() << "the device clock did not serve " << e.dump();
    }
    // Nor may the device clock stand still until the run's time-out.
    for (const json& e : r.events("clock_held")) {
        ADD_FAILURE() << "the device clock was held " << e.dump();
    }
    return r;
}

DeviceRun Scenario::upgrade(const fs::path& pack, const std::vector<std::string>& options,
                            int timeout) {
    std::vector<std::string> argv = {"upgrade", pack.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return devsim(argv, timeout);
}

DeviceRun Scenario::run(const std::vector<std::string>& options,
                        const std::vector<std::string>& command, int timeout) {
    std::vector<std::string> argv = {"run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return devsim(argv, timeout);
}

namespace {

const json& array_of(const json& report, const char* key) {
    // Static because a reference is returned: the empty array must outlive the call. A report
    // without the key thus reads as one with no records.
    static const json empty = json::array();
    return report.contains(key) ? report[key] : empty;
}

}  // namespace

std::string DeviceRun::end_kind() const {
    return report.contains("end") ? report["end"].value("kind", "") : "";
}

int DeviceRun::status() const {
    // A null status counts as no exit status, just like a missing "end".
    if (!report.contains("end") || report["end"]["status"].is_null()) {
        return -1;
    }
    return report["end"]["status"].get<int>();
}

bool DeviceRun::stdout_has(const std::string& text) const {
    for (const auto& l : array_of(report, "stdout")) {
        // Matching is per element, so text that spans two output lines is not found.
        if (l.get<std::string>().find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool DeviceRun::syslog_has(const std::string& text, int priority) const {
    for (const auto& rec : array_of(report, "syslog")) {
        // Text and priority must match in the same record; a negative priority accepts any.
        if (rec["text"].get<std::string>().find(text) != std::string::npos &&
            (priority < 0 || rec["priority"].get<int>() == priority)) {
            return true;
        }
    }
    return false;
}

int DeviceRun::syslog_count(const std::string& text) const {
    int n = 0;
    for (const auto& rec : array_of(report, "syslog")) {
        // Counts records, not occurrences: a record holding the text twice adds 1.
        n += rec["text"].get<std::string>().find(text) != std::string::npos;
    }
    return n;
}

double DeviceRun::syslog_time(const std::string& text) const {
    for (const auto& rec : array_of(report, "syslog")) {
        if (rec["text"].get<std::string>().find(text) != std::string::npos) {
            return rec["t"].get<double>();
        }
    }
    return -1;
}

// Two indices can be compared to check order even where the records carry equal times.
int DeviceRun::syslog_index(const std::string& text) const {
    int k = 0;
    for (const auto& rec : array_of(report, "syslog")) {
        if (rec["text"].get<std::string>().find(text) != std::string::npos) {
            return k;
        }
        ++k;
    }
    return -1;
}

std::vector<std::string> DeviceRun::broadcasts() const {
    std::vector<std::string> v;
    for (const auto& e : array_of(report, "timeline")) {
        // The kind is tested first, so the broadcast fields are read only from broadcast entries.
        // Type 3 with param1 7 becomes "3/7".
        if (e["kind"] == "broadcast" && e["destination"] == 1) {
            v.push_back(std::to_string(e["type"].get<int>()) + "/" +
                        std::to_string(e["param1"].get<int>()));
        }
    }
    return v;
}

std::vector<json> DeviceRun::events(const std::string& kind) const {
    std::vector<json> v;
    for (const auto& e : array_of(report, "timeline")) {
        if (e["kind"] == kind) {
            v.push_back(e);
        }
    }
    return v;
}

// The pointer leads into this object's report, so it holds only while the DeviceRun lives and its
// report is unchanged. Null means the path is not listed.
const json* DeviceRun::file(const std::string& path) const {
    for (const auto& f : array_of(report, "files")) {
        if (f["path"] == path) {
            return &f;
        }
    }
    return nullptr;
}

const json* DeviceRun::semaphore(int key) const {
    // Without this check the const lookup below would read a key that does not exist.
    if (!report.contains("ipc")) {
        return nullptr;
    }
    for (const auto& s : report["ipc"]["semaphores"]) {
        if (s["key"] == key) {
            return &s;
        }
    }
    return nullptr;
}

const json* DeviceRun::segment(int key) const {
    if (!report.contains("ipc")) {
        return nullptr;
    }
    for (const auto& s : report["ipc"]["segments"]) {
        if (s["key"] == key) {
            return &s;
        }
    }
    return nullptr;
}

std::string DeviceRun::dump_stdout() const {
    std::string s = output + "\n";
    for (const auto& l : array_of(report, "stdout")) {
        s += l.get<std::string>() + "\n";
    }
    return s;
}

}  // namespace e2e
