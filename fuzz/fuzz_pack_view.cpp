// rompack inspect's examination and rendering, on any bytes.
// Besides no crash, it must hold that:
// - the examination's code is the code of the device's own walk;
// - the JSON rendering parses and carries that code, the file name and the
//   pack's length; the text rendering names the result;
// - a payload that locate_payload hands out lies inside the pack.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "rompack/pack_rules.h"
#include "tools/rompack/pack.h"
#include "tools/rompack/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    fuzz::AlignedBytes pack(data, size);
    const rompack_tool::PackView view = rompack_tool::examine_pack(pack.data(), size);

    Rom_Header header;
    Partition_Header parts[kMaxPartitions];
    Rompack_Pack_Rules rules;
    const int walk = rompack_pack_rules(pack.data(), size, &header, parts, &rules, nullptr);
    FUZZ_REQUIRE(view.code == walk, "inspect %d, walk %d", view.code, walk);
    FUZZ_REQUIRE(view.length == size, "length %llu", static_cast<unsigned long long>(view.length));

    const std::string name = "pack.rom";
    const std::string text = rompack_tool::render_text(view, name);
    FUZZ_REQUIRE(text.find(rompack_tool::result_name(view.code)) != std::string::npos,
                 "the text does not name %s", rompack_tool::result_name(view.code).c_str());
    const std::string json_text = rompack_tool::render_json(view, name);
    const auto json = nlohmann::json::parse(json_text, nullptr, false);
    FUZZ_REQUIRE(!json.is_discarded(), "the JSON does not parse");
    FUZZ_REQUIRE(json.at("result").at("code").get<int>() == view.code, "JSON code");
    FUZZ_REQUIRE(json.at("file").get<std::string>() == name, "JSON file");
    FUZZ_REQUIRE(json.at("length").get<uint64_t>() == size, "JSON length");

    for (uint32_t k = 0; k <= view.partitions.size(); ++k) {
        std::string error;
        const auto range = rompack_tool::locate_payload(view, k, error);
        if (range) {
            FUZZ_REQUIRE(range->offset + range->size <= size, "payload %u past the pack", k);
        } else {
            FUZZ_REQUIRE(!error.empty() && error.find('\n') == std::string::npos,
                         "a refusal of payload %u is not one line", k);
        }
    }
    return 0;
}
