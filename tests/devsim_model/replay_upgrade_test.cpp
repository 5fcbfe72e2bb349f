// Replay against live power cuts of the real upgrader on the simulated
// device: a pack that sets the boot environment, moves the boot environment
// and configuration partitions (the swapped 3-and-4 layout) and burns the
// kernel and root file system, journaled once; then the cuts that matter
// (between operations, inside the kernel's first erase, inside a write,
// inside an environment line, inside and after a move, at the end) live with
// the fault and built by replay: the same flash image, partition map and boot
// environment, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/scenario.h"
#include "support/layouts.h"
#include "tools/devsim/model/journal.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/replay.h"

namespace {

namespace fs = std::filesystem;
using devsim::CutPoint;
using devsim::JournalKind;
using e2e::Scenario;

constexpr int kDeviceSeconds = 600;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kept state a power cut leaves.
std::string state_of(const fs::path& device) {
    return file_text(device / "state/flash.img") + "\n--layout\n" +
           file_text(device / "state/layout") + "\n--env\n" + file_text(device / "state/env");
}

// The first operation of a kind (and partition, -1 any) in the journal.
long first(const devsim::Journal& j, JournalKind kind, int partition = -1) {
    for (size_t i = 0; i < j.ops.size(); ++i) {
        if (j.ops[i].kind == kind && (partition < 0 || j.ops[i].partition == partition))
            return static_cast<long>(i);
    }
    return -1;
}

TEST(DevsimReplayUpgrade, ReplayedCutsOfARealUpgradeAreTheLiveOnes) {
    Scenario s;
    e2e::PackRecipe recipe = e2e::default_pack();
    recipe.parts.push_back({"layout", 255, "52.0.6.0", testsupport::kSwappedLayout});
    const fs::path pack = s.pack(recipe);
    s.file("mtd3.img", e2e::payload(65536, 33));
    s.file("mtd4.img", e2e::payload(524288, 44));
    const fs::path profile = s.profile(
        "[flash]\nmtd3_image = mtd3.img\nmtd4_image = mtd4.img\n"
        "[timing]\nerase_ms_per_block = 600\nwrite_us_per_kib = 1000\n");
    const fs::path prepared = s.dir.path / "prepared";
    const std::vector<std::string> device = {"--profile", profile.string(), "--clock", "device"};
    auto made = device;
    made.insert(made.end(), {"--device", prepared.string()});
    ASSERT_EQ(s.run(made, {"/bin/true"}).devsim_status, 0);

    const fs::path reference = s.dir.path / "reference", journal = s.dir.path / "journal";
    fs::copy(prepared, reference, fs::copy_options::recursive);
    auto ref = device;
    ref.insert(ref.end(), {"--device", reference.string(), "--journal", journal.string()});
    // Device time: the chip's erases alone take about a minute of it.
    const e2e::DeviceRun r = s.upgrade(pack, ref, kDeviceSeconds);
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();

    devsim::Journal j;
    devsim::Profile p;
    std::string error;
    ASSERT_TRUE(devsim::read_journal(journal.string(), j, error)) << error;
    ASSERT_TRUE(devsim::load_profile(profile.c_str(), p, error)) << error;
    const long env = first(j, JournalKind::env), move = first(j, JournalKind::move),
               kernel = first(j, JournalKind::erase, 1), write = first(j, JournalKind::write);
    ASSERT_GE(env, 0);
    ASSERT_GE(move, 0);
    ASSERT_GE(kernel, 0);
    ASSERT_GE(write, 0);
    // The chip's time: the erases take most of the upgrade's device time.
    EXPECT_NEAR(j.ops[static_cast<size_t>(kernel)].end - j.ops[static_cast<size_t>(kernel)].start,
                0.6, 1e-9);
    EXPECT_GE(j.end, j.ops.back().end);
    const long n = static_cast<long>(j.ops.size());

    const devsim::Replay replay(p, prepared.string(), j);
    const std::vector<CutPoint> cuts = {{0, 0},          {env, 0.9},   {move, 0.5},   {move + 1, 0},
                                        {write, 0.5},    {kernel, 0},  {kernel, 0.1}, {kernel, 0.6},
                                        {kernel + 1, 0}, {n - 1, 0.5}, {n, 0}};
    std::vector<std::string> states;
    for (const CutPoint& cut : cuts) {
        const std::string setting = devsim::power_cut_setting(cut);
        SCOPED_TRACE(setting);
        const fs::path live = s.dir.path / ("live " + setting);
        fs::copy(prepared, live, fs::copy_options::recursive);
        auto o = device;
        o.insert(o.end(), {"--device", live.string(), "--set", setting});
        const e2e::DeviceRun cut_run = s.upgrade(pack, o, kDeviceSeconds);
        ASSERT_EQ(cut_run.devsim_status, 0) << cut_run.output;
        EXPECT_EQ(cut_run.events("power_cut").size(), 1u);
        const fs::path built = s.dir.path / ("replay " + setting);
        ASSERT_TRUE(replay.build(cut, built.string(), error)) << error;
        states.push_back(state_of(live));
        EXPECT_TRUE(state_of(built) == states.back());
    }
    // Inside the kernel's first erase the block is neither as before it nor
    // erased: the cut at 0.6 is neither the cut before it nor the one after.
    ASSERT_EQ(states.size(), cuts.size());
    EXPECT_FALSE(states[7] == states[5]);
    EXPECT_FALSE(states[7] == states[8]);
    // The end of the journal is the reference's own end.
    EXPECT_TRUE(state_of(s.dir.path / ("replay " + devsim::power_cut_setting({n, 0}))) ==
                state_of(reference));
}

// The run's time-out falls while the chip holds an erase of the upgrade
// (the kernel's burn on the timed chip is 15 s of erasing): the device ends
// then, its upgrader killed inside the request, rather than held by it with
// devsim waiting for ever.
TEST(DevsimReplayUpgrade, ATimeOutInsideAHeldEraseEndsTheDevice) {
    Scenario s;
    const fs::path pack = s.pack(e2e::default_pack());
    const fs::path profile = s.profile("[timing]\nerase_ms_per_block = 600\n");
    const e2e::DeviceRun r =
        s.upgrade(pack, {"--profile", profile.string(), "--clock", "device"}, 10);
    ASSERT_EQ(r.devsim_status, 0) << r.output;
    EXPECT_EQ(r.end_kind(), "timeout");
    // Once the clock has reached it (it may have gone on to its next
    // deadline, the LED thread's or the chip's, by the time the run looks).
    EXPECT_GE(r.end()["at"].get<double>(), 10.0);
    EXPECT_TRUE(r.events("reboot").empty());
    EXPECT_FALSE(r.events("erase").empty()) << r.report["timeline"];
}

}  // namespace
