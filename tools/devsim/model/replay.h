// The device a power cut leaves, built from the device a run started from
// and the run's journal, without running anything: the journal's operations
// up to the cut are done again on a copy of the device by the device model's
// own flash and boot-environment code (the same NOR rules, the same faults of
// the profile, the same torn operation), so that a replayed cut and a live
// one cannot differ.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/model/journal.h"
#include "tools/devsim/model/profile.h"

namespace devsim {

// What a power cut leaves, in memory: each partition's bytes (over its
// region in the map then), the partition map, the boot environment.
struct ReplayedDevice {
    std::array<std::vector<uint8_t>, 10> partitions;
    std::array<Region, 10> layout{};
    std::vector<std::pair<std::string, std::string>> env;
};

class Replay {
  public:
    // profile: the runs' profile (without power cuts of its own: the cut
    // point gives the cut); prepared_dir: the device folder the journal's run
    // started from (flash.img, layout, env, profile.ini), left unchanged;
    // journal: that run's, kept by reference and unchanged while this lives.
    Replay(const Profile& profile, std::string prepared_dir, const Journal& journal);

    // Makes out_dir (which must not exist) a device folder holding what the
    // power cut `cut` leaves: a copy of the prepared device with the
    // journal's first cut.ops operations done and cut.fraction of the next
    // one torn. A folder `devsim upgrade --device` takes, and read by the
    // sweep's judge like a live run's. Safe to call from many threads at
    // once. false and a one-line error (an invalid cut point, a copy or
    // replay that failed); out_dir is then removed.
    bool build(CutPoint cut, const std::string& out_dir, std::string& error) const;

    // What build() leaves, without a folder: the prepared device's flash
    // image copied on write in this process, the operations done again on
    // it, nothing written anywhere (no copy of the image, no write-back to
    // a disk: the sweep judges hundreds of cut points this way and builds a
    // folder only for those it runs a retry on). Safe to call from many
    // threads at once. false and a one-line error.
    bool state(CutPoint cut, ReplayedDevice& out, std::string& error) const;

  private:
    Profile profile_;
    std::string prepared_;
    const Journal& journal_;
};

}  // namespace devsim
