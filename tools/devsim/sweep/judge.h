// What a power cut left on a kept device, judged against the device before
// the upgrade and the upgrade's intended end: each partition old, new or
// torn; the boot environment and the configuration kept, new or lost;
// whether the device boots; and the cut's outcome.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/replay.h"

namespace devsim::sweep {

// What a kept device holds: each partition's digest (over its region in the
// device's map now), the map, the boot environment.
struct DeviceState {
    std::array<std::string, 10> sha256;
    std::array<bool, 10> erased{};  // every byte of the partition 0xFF
    std::array<Region, 10> layout{};
    std::vector<std::pair<std::string, std::string>> env;
    // Each partition's bytes, when kept (the two ends a cut is judged between).
    std::array<std::vector<uint8_t>, 10> bytes;
};

// Reads the kept device in device_dir (its state/ folder) without starting
// it; keep_bytes: with every partition's bytes.
bool read_device_state(const Profile& profile, const std::string& device_dir, DeviceState& out,
                       std::string& error, bool keep_bytes = false);

struct Ends;

// A replayed cut point's device as a state to judge between the ends
// (read with their bytes): a partition that holds the bytes of one end
// takes that end's digest and erased mark; any other, torn, a fingerprint of
// its bytes ("torn " and 16 hex digits) that tells two such states apart. No
// digest of megabytes for each of hundreds of cut points: what the judge
// needs is which end a partition holds, and the key of a state for its retry.
DeviceState cut_state(const ReplayedDevice& device, const Ends& ends);

// The two ends a state is judged between, and what the device needs.
struct Ends {
    DeviceState before;              // the prepared device
    DeviceState intended;            // after the reference run
    std::array<bool, 10> written{};  // the upgrade erases or writes the partition
    std::vector<int> boot_needs;
};

struct Judgement {
    std::array<std::string, 10> partitions;  // old, new, torn
    std::string env;         // kept, new, mixed (each variable old or new, some of each), lost
    std::string config;      // kept, new, lost
    bool untouched = false;  // the device as before the upgrade
    bool complete = false;   // the device at the intended end
    bool bootable = false;   // every partition the boot needs is old or new
    std::vector<std::string> torn_needed;  // names of torn partitions the boot needs
    std::vector<std::string> lost;         // what is lost: env, config, names of partitions
    std::vector<std::string> differs;      // how it differs from the intended end
};

Judgement judge(const DeviceState& now, const Ends& ends);

// The outcome of a cut: untouched, complete, bricked, data lost, recovers or
// stuck. after: the judgement after the retry (null when none ran).
std::string outcome_of(const Judgement& cut, const Judgement* after);

// The six outcomes, in the order the summary and the page list them.
const std::vector<std::string>& outcome_words();

}  // namespace devsim::sweep
