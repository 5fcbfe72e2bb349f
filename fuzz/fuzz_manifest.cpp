// The pack tool's manifest reader (tools/rompack/manifest.cpp) on any text,
// with the payload files it may name ("kernel.bin", "rootfs.bin", "tool",
// "layout", "modify") in the target's scratch folder.
// Besides no crash, it must hold that:
// - a refusal is one line that names its section;
// - an accepted manifest whose files load builds a pack, and that pack reads
//   back clean through the device's walk: code 0, the header and every
//   partition header as the manifest says, every payload's bytes in place.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rompack/pack_rules.h"
#include "tools/rompack/manifest.h"
#include "tools/rompack/pack.h"

namespace {

const std::string& payload_dir() {
    static const std::string dir = [] {
        const std::string d = fuzz::scratch_dir();
        const struct {
            const char* name;
            size_t size;
        } files[] = {{"kernel.bin", 3001},
                     {"rootfs.bin", 4096},
                     {"tool", 77},
                     {"layout", 40},
                     {"modify", 10}};
        for (const auto& f : files) {
            std::ofstream out(d + "/" + f.name, std::ios::binary);
            for (size_t i = 0; i < f.size; ++i) {
                out.put(static_cast<char>(i * 131 + f.size));
            }
        }
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto manifest =
        rompack_tool::parse_manifest(rompack_tool::profile_text_lookup(text), payload_dir(), error);
    if (!manifest) {
        FUZZ_REQUIRE(!error.empty() && error.find('\n') == std::string::npos && error[0] == '[',
                     "refusal \"%s\"", error.c_str());
        return 0;
    }
    auto payloads = rompack_tool::load_payloads(*manifest, error);
    if (!payloads) {
        return 0;
    }
    std::vector<std::string> warnings;
    const auto pack = rompack_tool::build_pack(*manifest, *payloads, warnings, error);
    FUZZ_REQUIRE(pack.has_value(), "an accepted manifest does not build: %s", error.c_str());

    fuzz::AlignedBytes bytes(pack->data(), pack->size());
    Rom_Header header;
    Partition_Header parts[kMaxPartitions];
    Rompack_Pack_Rules rules;
    const int code =
        rompack_pack_rules(bytes.data(), bytes.size(), &header, parts, &rules, nullptr);
    FUZZ_REQUIRE(code == 0, "the built pack reads back with %d", code);
    const rompack_tool::RomFields& rom = manifest->rom;
    FUZZ_REQUIRE(header.rom_header_size == rom.header_size && header.device_id == rom.device_id &&
                     header.oem_id == rom.oem_id && header.rom_version == rom.rom_version &&
                     header.rom_type == rom.rom_type && header.process_type == rom.process_type &&
                     header.mid_version == rom.mid_version && header.sw_protect == rom.sw_protect &&
                     std::memcmp(header.match_id, rom.match_id.data(), 16) == 0,
                 "the header reads back differently");
    FUZZ_REQUIRE(header.partition_num == manifest->partitions.size(), "partition count");
    for (size_t k = 0; k < manifest->partitions.size(); ++k) {
        const rompack_tool::PartitionEntry& entry = manifest->partitions[k];
        const Partition_Header& p = parts[k];
        const std::vector<unsigned char>& payload = (*payloads)[k].bytes;
        FUZZ_REQUIRE(
            p.partition_id == entry.id && p.partition_version == entry.version &&
                p.partition_type == entry.partition_type && p.process_type == entry.process_type &&
                p.partition_data_type == entry.data_type && p.partition_size == payload.size(),
            "partition %zu reads back differently", k);
        FUZZ_REQUIRE(payload.empty() || std::memcmp(bytes.data() + p.partition_offset,
                                                    payload.data(), payload.size()) == 0,
                     "payload %zu is not in place", k);
    }
    return 0;
}
