// A power cut built by replay against the same cut live: the device files
// mounted on the host take one script of requests of every kind (env lines,
// a two-block erase, NOR writes, a block-device write, a move), once with the
// journal on, then once per cut point with the power cut there; the replay
// of the journal must leave the same flash image, partition map and boot
// environment, byte for byte.
#include "tools/devsim/model/replay.h"

#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "tools/devsim/model/journal.h"

namespace {

namespace fs = std::filesystem;
using devsim::CutPoint;
using devsim::JournalKind;
using devsim::Profile;
using devsimtest::Device;

constexpr uint32_t kBlock = 65536;

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 1);
    return out;
}

void write_to(const std::string& path, const std::vector<uint8_t>& data, off_t at) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = pwrite(fd, data.data(), data.size(), at);
        close(fd);
    }
}

void env_line(Device& d, const std::string& line) {
    const int fd = open(d.path("env").c_str(), O_WRONLY);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
        close(fd);
    }
}

// The run: nine operations, each request's result left alone (after a cut
// they fail).
void script(Device& d) {
    env_line(d, "SW_OEM 1234\n");  // 1
    {
        const int fd = open(d.path("mtd1").c_str(), O_RDWR);
        erase_info_user e{0, 2 * kBlock};  // 2, 3
        [[maybe_unused]] const int r = ioctl(fd, MEMERASE, &e);
        close(fd);
    }
    write_to(d.path("mtd1"), pattern(300, 4), 0);             // 4
    write_to(d.path("mtd1"), pattern(1000, 5), kBlock + 17);  // 5: not on a unit
    write_to(d.path("mtdblock/4"), pattern(100, 6), 50);      // 6
    {
        const int fd = open(d.path("mtd6").c_str(), O_RDWR);
        struct {
            uint32_t offset, size;
        } rec = {0x7E0000, 2 * kBlock};
        [[maybe_unused]] const int r = ioctl(fd, _IOW('M', 17, uint64_t), &rec);  // 7
        close(fd);
    }
    env_line(d, "B 22\n");    // 8
    env_line(d, "SW_OEM\n");  // 9: clears it
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct State {
    std::string flash, layout, env;
    bool operator==(const State&) const = default;
};

State state_of(const std::string& device_dir) {
    return {file_text(device_dir + "/state/flash.img"), file_text(device_dir + "/state/layout"),
            file_text(device_dir + "/state/env")};
}

// The chip's timing on, so that the journal has times to show.
Profile timed() {
    Profile p;
    p.erase_ms_per_block = 2;
    p.write_us_per_kib = 1000;
    return p;
}

class DevsimReplay : public testing::Test {
  protected:
    void SetUp() override {
        // The device before the run: blocks of mtd1 and mtd4 hold data, so
        // that a torn erase or write shows against them.
        Device d(timed(), prepared());
        ASSERT_TRUE(d.ok()) << d.error();
        write_to(d.path("mtd1"), pattern(2 * kBlock, 1), 0);
        write_to(d.path("mtdblock/4"), pattern(kBlock, 2), 0);
        d.model().stop();
    }

    std::string prepared() const { return (temp_.path / "prepared").string(); }
    std::string dir(const std::string& name) const { return (temp_.path / name).string(); }

    // The script live on a copy of the prepared device with `profile`.
    State live(const Profile& profile, const std::string& name,
               devsim::Journal* journal = nullptr) {
        fs::copy(prepared(), dir(name), fs::copy_options::recursive);
        {
            Device d(profile, dir(name));
            EXPECT_TRUE(d.ok()) << d.error();
            if (journal != nullptr)
                d.model().record_journal();
            script(d);
            d.model().stop();
            if (journal != nullptr)
                *journal = d.model().take_journal();
        }
        return state_of(dir(name));
    }

    testsupport::TempDir temp_{"devsim-replay"};
};

TEST_F(DevsimReplay, TheJournalHoldsEveryOperationWithItsBytesAndChipTime) {
    devsim::Journal j;
    live(timed(), "reference", &j);
    ASSERT_EQ(j.ops.size(), 9u);
    const std::vector<JournalKind> kinds = {
        JournalKind::env,   JournalKind::erase, JournalKind::erase,
        JournalKind::write, JournalKind::write, JournalKind::write,
        JournalKind::move,  JournalKind::env,   JournalKind::env};
    for (size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(j.ops[i].kind, kinds[i]) << "operation " << i + 1;
    EXPECT_EQ(j.ops[0].line, "SW_OEM 1234");
    EXPECT_EQ(j.ops[8].line, "SW_OEM");
    EXPECT_EQ(j.ops[2].offset, kBlock);  // the second block of the one request
    EXPECT_EQ(j.ops[4].data, pattern(1000, 5));
    EXPECT_EQ(j.ops[4].offset, kBlock + 17);
    EXPECT_TRUE(j.ops[5].via_block);
    EXPECT_EQ(j.ops[6].offset, 0x7E0000u);
    EXPECT_EQ(j.ops[6].length, 2 * kBlock);

    // The chip's time: 2 ms per block, the request's blocks one after the
    // other; 1 ms per KiB written, 4 ms more for the block the block device
    // erases; no time for the environment and the move.
    EXPECT_NEAR(j.ops[1].end - j.ops[1].start, 0.002, 1e-12);
    EXPECT_DOUBLE_EQ(j.ops[2].start, j.ops[1].end);
    EXPECT_NEAR(j.ops[2].end - j.ops[2].start, 0.002, 1e-12);
    EXPECT_NEAR(j.ops[4].end - j.ops[4].start, 1000 / 1024.0 * 0.001, 1e-12);
    EXPECT_NEAR(j.ops[5].end - j.ops[5].start, 100 / 1024.0 * 0.001 + 0.002, 1e-12);
    for (const size_t i : {0, 6, 7, 8})
        EXPECT_EQ(j.ops[i].start, j.ops[i].end) << "operation " << i + 1;
    for (size_t i = 1; i < j.ops.size(); ++i)
        EXPECT_GE(j.ops[i].start, j.ops[i - 1].end) << "operation " << i + 1;
    EXPECT_GE(j.end, j.ops.back().end);
}

// Every cut between operations and two inside each: live and replayed alike;
// and a cut inside an operation leaves what the torn rules say: something of
// an erase, a write and a set line, nothing of a move or a clearing line.
TEST_F(DevsimReplay, ACutBuiltByReplayIsTheSameAsTheLiveCut) {
    devsim::Journal j;
    const State whole = live(timed(), "reference", &j);
    ASSERT_EQ(j.ops.size(), 9u);
    const devsim::Replay replay(timed(), prepared(), j);
    std::vector<State> between;
    for (long k = 0; k <= 9; ++k) {
        SCOPED_TRACE(k);
        Profile p = timed();
        p.power_cut_after_ops = k;
        const std::string name = "live" + std::to_string(k);
        between.push_back(live(p, name));
        std::string error;
        ASSERT_TRUE(replay.build({k, 0}, dir(name + ".replay"), error)) << error;
        EXPECT_TRUE(state_of(dir(name + ".replay")) == between.back());
    }
    EXPECT_TRUE(between.back() == whole);
    EXPECT_FALSE(between[0] == whole);

    // Operation K + 1 torn: does it leave anything of itself?
    const std::vector<bool> leaves = {true, true, true, true, true, true, false, true, false};
    for (long k = 0; k < 9; ++k) {
        for (const double f : {0.3, 0.8}) {
            SCOPED_TRACE(testing::Message() << "inside operation " << k + 1 << " at " << f);
            Profile p = timed();
            p.power_cut_at_op = k + 1;
            p.power_cut_at_fraction = f;
            const std::string name = "live" + std::to_string(k) + "." + std::to_string(f);
            const State torn = live(p, name);
            std::string error;
            ASSERT_TRUE(replay.build({k, f}, dir(name + ".replay"), error)) << error;
            EXPECT_TRUE(state_of(dir(name + ".replay")) == torn);
            // 0.3 of "SW_OEM 1234" or of "B 22" ends inside the name.
            const bool left = leaves[static_cast<size_t>(k)] && !((k == 0 || k == 7) && f == 0.3);
            EXPECT_EQ(torn == between[static_cast<size_t>(k)], !left);
            EXPECT_FALSE(torn == between[static_cast<size_t>(k + 1)]);
            if (k == 4 && f == 0.3) {
                // 1000 bytes at mtd1 + 0x10011, into an erased block: 300
                // bytes' time reaches 0x1013D, so the 32-byte units up to
                // 0x10120 are programmed, 271 bytes, and none after.
                const size_t at = 0x20000 + kBlock + 17;
                const std::vector<uint8_t> want = pattern(1000, 5);
                EXPECT_EQ(torn.flash.substr(at, 271),
                          std::string(want.begin(), want.begin() + 271));
                EXPECT_EQ(torn.flash.substr(at + 271, 729), std::string(729, '\xff'));
            }
        }
    }
}

TEST_F(DevsimReplay, AReplayRefusesWhatItCannotBuild) {
    devsim::Journal j;
    live(timed(), "reference", &j);
    const devsim::Replay replay(timed(), prepared(), j);
    std::string error;
    EXPECT_FALSE(replay.build({9, 0.5}, dir("past"), error));
    EXPECT_NE(error.find("no cut point"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir("past")));
    EXPECT_FALSE(replay.build({2, 0}, dir("reference"), error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    const devsim::Replay nowhere(timed(), dir("no-such-device"), j);
    EXPECT_FALSE(nowhere.build({2, 0}, dir("out"), error));
    EXPECT_NE(error.find("cannot copy"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir("out")));
}

}  // namespace
