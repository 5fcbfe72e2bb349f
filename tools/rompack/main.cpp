// rompack: builds, inspects and takes apart the device's ROM packs.
//
//   rompack build MANIFEST -o PACK
//   rompack inspect PACK [--json]
//   rompack extract PACK N -o FILE     N counts from 1, as [partition.N]
//
// Exit status: 0 done; 1 a bad manifest, a bad argument or a file fault;
// 2 inspect found a pack that the device would refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "logging/rl_log.h"
#include "tools/rompack/files.h"
#include "tools/rompack/manifest.h"
#include "tools/rompack/pack.h"
#include "tools/rompack/report.h"

namespace fs = std::filesystem;
using namespace rompack_tool;

namespace {

// Also covers command-line errors, whose library codes main folds into this one.
constexpr int kExitFault = 1;
// Kept apart from kExitFault so that a script can tell a refused pack from one that could not be
// read.
constexpr int kExitBrokenPack = 2;

// Returns the exit status, so a command can report and leave in one statement.
int fault(const std::string& what) {
    std::cerr << "rompack: " << what << "\n";
    return kExitFault;
}

// UINT32_MAX caps the file at 4294967295 bytes. bytes is replaced only on success; on failure
// error gets the path in front of the short reason.
bool read_pack(const fs::path& path, std::vector<unsigned char>& bytes, std::string& error) {
    std::string why;
    auto read = read_regular_file(path, UINT32_MAX, why);
    if (!read) {
        error = path.string() + ": " + why;
        return false;
    }
    bytes = std::move(*read);
    return true;
}

// Goes from manifest to payloads to pack, and touches out only once the whole pack stands in
// memory, so a fault in an earlier step leaves an existing output as it was. Faults of the first
// three steps get the manifest's path in front; the write's error already names its own.
int run_build(const fs::path& manifest_path, const fs::path& out) {
    std::string error;
    auto manifest = read_manifest(manifest_path, error);
    if (!manifest) {
        return fault(manifest_path.string() + ": " + error);
    }
    auto payloads = load_payloads(*manifest, error);
    if (!payloads) {
        return fault(manifest_path.string() + ": " + error);
    }
    std::vector<std::string> warnings;
    auto pack = build_pack(*manifest, *payloads, warnings, error);
    if (!pack) {
        return fault(manifest_path.string() + ": " + error);
    }
    // Warnings go to standard error and leave the exit status alone.
    for (const auto& w : warnings) {
        std::cerr << "rompack: warning: " << w << "\n";
    }
    if (!write_file_in_place(out, pack->data(), pack->size(), error)) {
        return fault(error);
    }
    std::cout << out.string() << ": " << pack->size() << " bytes, " << manifest->partitions.size()
              << " partitions\n";
    return 0;
}

// The report is printed for a refused pack too; only the exit status differs, 0 for view.code 0
// and 2 for any other code.
int run_inspect(const fs::path& path, bool json) {
    std::vector<unsigned char> bytes;
    std::string error;
    if (!read_pack(path, bytes, error)) {
        return fault(error);
    }
    PackView view = examine_pack(bytes.data(), bytes.size());
    std::cout << (json ? render_json(view, path.string()) : render_text(view, path.string()));
    return view.code == 0 ? 0 : kExitBrokenPack;
}

// The number is checked before the pack is read. Zero must be refused here, as *n - 1 would wrap
// to 4294967295; whether this pack holds a payload at that index is left to locate_payload.
int run_extract(const fs::path& path, const std::string& index_text, const fs::path& out) {
    auto n = parse_number(index_text);
    if (!n || *n == 0 || *n > static_cast<uint32_t>(kMaxPartitions)) {
        return fault("partition number \"" + index_text + "\": must be 1 to " +
                     std::to_string(kMaxPartitions));
    }
    std::vector<unsigned char> bytes;
    std::string error;
    if (!read_pack(path, bytes, error)) {
        return fault(error);
    }
    PackView view = examine_pack(bytes.data(), bytes.size());
    auto range = locate_payload(view, *n - 1, error);
    if (!range) {
        return fault(path.string() + ": " + error);
    }
    // A mismatch is no fault: the bytes are still written and the exit status stays 0.
    if (!range->checksum_ok) {
        std::cerr << "rompack: warning: payload " << *n
                  << " does not match its checksum; extracted as stored\n";
    }
    if (!write_file_in_place(out, bytes.data() + range->offset, range->size, error)) {
        return fault(error);
    }
    std::cout << out.string() << ": " << range->size << " bytes\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The shared format code logs as the device does; the tool speaks for itself.
    rl_log_reset_level(-1);

    CLI::App app{"Builds, inspects and takes apart ROM packs of the upgrader."};
    // Exactly one subcommand has to be given; the last return of main relies on it.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("rompack ") + UPG_VERSION);
    app.set_help_all_flag("--help-all", "Print this help and that of every subcommand");

    std::string manifest, build_out;
    auto* build = app.add_subcommand("build", "Build a pack from a manifest");
    build->add_option("MANIFEST", manifest, "Manifest (profile file)")->required();
    build->add_option("-o,--output", build_out, "Pack to write")->required();

    std::string inspect_pack;
    bool json = false;
    auto* inspect = app.add_subcommand("inspect", "Show a pack's header, partitions and verdicts");
    inspect->add_option("PACK", inspect_pack, "Pack to read")->required();
    inspect->add_flag("--json", json, "Output JSON");

    std::string extract_pack, extract_index, extract_out;
    auto* extract = app.add_subcommand("extract", "Write one payload to a file");
    extract->add_option("PACK", extract_pack, "Pack to read")->required();
    // Taken as text so that run_extract parses it with parse_number, which also accepts forms such
    // as "0x2".
    extract->add_option("N", extract_index, "Partition number, from 1")->required();
    extract->add_option("-o,--output", extract_out, "File to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as ParseError; exit prints them and returns 0.
        // Other codes become 1, since 2 is reserved for a refused pack.
        return app.exit(e) == 0 ? 0 : kExitFault;
    }
    if (*build) {
        return run_build(manifest, build_out);
    }
    if (*inspect) {
        return run_inspect(inspect_pack, json);
    }
    return run_extract(extract_pack, extract_index, extract_out);
}
