// The walk over the pack's own rules, on any bytes.
// Besides no crash and no read outside the pack (ASan), it must hold that:
// - the host tool's walk (no device steps, goes on past a broken rule) and
//   the device's walk (steps that accept everything, stops at the first
//   broken rule) give the same code, and the same records when both accept;
// - every range judged lies inside the pack, and every checksum found equals
//   a plain word checksum over its range (the one-pass sums are exact);
// - the checksums read the pack once (bytes read at most the pack's length,
//   plus any payload off the ROM range's 4-byte grid).
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/rule_checks.h"
#include "result_codes/upd_msg.h"
#include "rompack/pack_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    fuzz::AlignedBytes pack(data, size);

    Rom_Header tool_header;
    Partition_Header tool_parts[kMaxPartitions];
    Rompack_Pack_Rules tool_rules;
    const int tool =
        rompack_pack_rules(pack.data(), size, &tool_header, tool_parts, &tool_rules, nullptr);
    fuzz::require_sound_walk(pack.data(), size, tool_rules);

    const Rompack_Device_Steps accept_all{
        nullptr, [](void*) {}, [](void*) { return 0; },
        [](void*, uint32_t, const Partition_Header*) { return 0; }};
    Rom_Header device_header;
    Partition_Header device_parts[kMaxPartitions];
    Rompack_Pack_Rules device_rules;
    const int device = rompack_pack_rules(pack.data(), size, &device_header, device_parts,
                                          &device_rules, &accept_all);
    fuzz::require_sound_walk(pack.data(), size, device_rules);

    FUZZ_REQUIRE(tool == device, "tool %d, device %d", tool, device);
    FUZZ_REQUIRE(tool <= 0 && (tool == 0 || (tool >= -100 && tool <= -79)), "code %d", tool);
    if (tool == 0) {
        FUZZ_REQUIRE(std::memcmp(&tool_header, &device_header, sizeof tool_header) == 0,
                     "headers differ");
        FUZZ_REQUIRE(tool_rules.partitions_judged == device_rules.partitions_judged,
                     "judged %u and %u", tool_rules.partitions_judged,
                     device_rules.partitions_judged);
        FUZZ_REQUIRE(std::memcmp(tool_parts, device_parts,
                                 sizeof(Partition_Header) * tool_rules.partitions_judged) == 0,
                     "partition records differ");
        FUZZ_REQUIRE(tool_header.partition_num == tool_rules.partitions_judged,
                     "accepted with %u of %u headers judged", tool_rules.partitions_judged,
                     tool_header.partition_num);
    }
    return 0;
}
