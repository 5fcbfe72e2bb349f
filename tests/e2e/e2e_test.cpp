// The upgrader end to end: the real binary in the simulated device, packs from
// the real pack tool, judged on the device's report (exit or reboot, output,
// syslog, broadcasts, watchdog, flash, boot environment, files, semaphores).
//
// A run that ends with a reboot request ends when the device does (the
// simulator ends the device on a reboot), so the sleeps that follow a
// request cost nothing; the sleeps before it are the sequence's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/scenario.h"

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr int kErr = 3;
constexpr int kInfo = 6;
constexpr int kDebug = 7;

// Partition regions of the default device (flash offsets).
constexpr long kMtd1Size = 0x180000;
constexpr long kMtd2Size = 0x400000;

std::string erased_padded(const std::string& bytes, long size) {
    std::string s = bytes;
    s.resize(static_cast<size_t>(size), '\xff');
    return s;
}

// The partition holds exactly the payload, the rest of its region erased.
void expect_burnt(const DeviceRun& r, int index, const std::string& content, long size) {
    const json& p = r.partition(index);
    EXPECT_EQ(p["written_bytes"].get<long>(), static_cast<long>(content.size())) << index;
    EXPECT_EQ(p["sha256_after"].get<std::string>(), sha256_hex(erased_padded(content, size)))
        << index;
    EXPECT_EQ(p["nor_violations"].get<long>(), 0) << index;
}

void expect_nothing_burnt(const DeviceRun& r) {
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(r.partition(k)["written_bytes"].get<long>(), 0) << k;
        EXPECT_EQ(r.partition(k)["erased_blocks"].get<long>(), 0) << k;
    }
}

// The upgrade's own sequence of broadcasts, each sent to modules 1 to 15.
void expect_broadcast_to_all(const DeviceRun& r) {
    int per_destination[16] = {};
    for (const json& e : r.events("broadcast")) {
        EXPECT_EQ(e["sender"], 6);
        EXPECT_EQ(e["param2"], 0);
        EXPECT_EQ(e["length"], 20);
        per_destination[e["destination"].get<int>()]++;
    }
    for (int d = 2; d <= 15; ++d) {
        EXPECT_EQ(per_destination[d], per_destination[1]) << d;
    }
}

double first_time(const DeviceRun& r, const std::string& kind) {
    const auto v = r.events(kind);
    return v.empty() ? -1 : v.front()["t"].get<double>();
}

// ---------------------------------------------------------------- happy paths

TEST(FileMode, UpgradesTheDefaultDevice) {
    Scenario s;
    const PackSpec spec = default_pack();
    const DeviceRun r = s.upgrade(s.pack(spec));
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    expect_burnt(r, 1, spec.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, spec.parts[1].content, kMtd2Size);
    for (int k : {0, 3, 4, 5, 6, 7, 8, 9}) {
        EXPECT_EQ(r.partition(k)["written_bytes"].get<long>(), 0) << k;
    }
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2"));
    expect_broadcast_to_all(r);
    // Watchdog off before anything else, applications stopped three seconds
    // after the announcement, then the burn, then the reboot request through
    // the copy in /tmp.
    const auto watchdog = r.events("watchdog");
    ASSERT_FALSE(watchdog.empty());
    EXPECT_EQ(watchdog.front()["value"], 0);
    const auto killapps = r.events("killapps");
    ASSERT_EQ(killapps.size(), 1u);
    EXPECT_GE(killapps[0]["t"].get<double>() - first_time(r, "broadcast"), 2.9);
    EXPECT_LT(killapps[0]["t"].get<double>(), first_time(r, "erase"));
    const auto reboot = r.events("reboot");
    ASSERT_EQ(reboot.size(), 1u);
    EXPECT_FALSE(reboot[0].contains("via"));  // /tmp/reboot, not busybox's applet
    EXPECT_GT(reboot[0]["t"].get<double>(), first_time(r, "write"));
    EXPECT_TRUE(r.syslog_has("locked upgrader_process", kDebug));
    EXPECT_TRUE(r.syslog_has("locked burn_flash_semid", kDebug));
    EXPECT_TRUE(r.syslog_has("kernel_support is :1", kInfo));
    EXPECT_TRUE(r.syslog_has("Init upgrader, Version 1.0.0.84, Build at ", kInfo));
    EXPECT_FALSE(r.syslog_has("failed", kErr)) << r.dump_stdout();
}

struct ShmCase {
    const char* key;
    int state;
    bool killapps;  // the script runs
};

class ShmMode : public ::testing::TestWithParam<ShmCase> {};
void PrintTo(const ShmCase& c, std::ostream* os);

TEST_P(ShmMode, AcceptedStateWordsUpgrade) {
    const ShmCase c = GetParam();
    Scenario s;
    const PackSpec spec = default_pack();
    const DeviceRun r = s.upgrade(
        s.pack(spec), {"--mode", "shm", "--shm-key", c.key, "--state", std::to_string(c.state)});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    expect_burnt(r, 1, spec.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, spec.parts[1].content, kMtd2Size);
    EXPECT_EQ(r.events("killapps").size(), c.killapps ? 1u : 0u);
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2"));
    EXPECT_TRUE(r.syslog_has("locked memory_semid", kDebug));
    EXPECT_TRUE(r.syslog_has("Size of memory segment is 8388616", kInfo));
}

INSTANTIATE_TEST_SUITE_P(States, ShmMode,
                         ::testing::Values(ShmCase{"0xA130", 0, true}, ShmCase{"0x1079B", 0, true},
                                           ShmCase{"0xA130", 1, true}, ShmCase{"0xA130", 2, false},
                                           ShmCase{"0x1079B", -3, false},
                                           ShmCase{"0xA130", 5, true}),
                         [](const auto& info) {
                             return std::string(info.param.key[2] == '1' ? "Key1079B" : "KeyA130") +
                                    "State" + (info.param.state < 0 ? "Minus" : "") +
                                    std::to_string(std::abs(info.param.state));
                         });

TEST(ShmMode, RefusedStateWordMinusOneShowsTheFailurePage) {
    Scenario s;
    const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--mode", "shm", "--state", "-1"});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("upgrader_state is failed", kInfo));
    EXPECT_TRUE(r.syslog_has("upgrader_state:ffffffff", kDebug));
    EXPECT_TRUE(r.syslog_has("Load Rom Failed!", kErr));
    EXPECT_THAT(r.broadcasts(), ElementsAre("3/0"));
    expect_nothing_burnt(r);
    EXPECT_FALSE(r.events("reboot")[0].contains("via"));
}

TEST(ShmMode, RefusedStateWordMinusTwoCountsDownThenRebootsPlainly) {
    Scenario s;
    const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--mode", "shm", "--state", "-2"});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_THAT(r.broadcasts(), ElementsAre("3/0"));
    EXPECT_FALSE(r.syslog_has("Load Rom Failed!"));  // no title on this path
    EXPECT_EQ(r.syslog_count("Do ShowUpgradingAutop2FailedInfoWithID"), 10);
    const auto reboot = r.events("reboot");
    ASSERT_EQ(reboot.size(), 1u);
    EXPECT_TRUE(reboot[0].contains("via")) << reboot[0].dump();  // the plain "reboot"
    EXPECT_GE(reboot[0]["t"].get<double>() - first_time(r, "broadcast"), 9.5);
    expect_nothing_burnt(r);
}

// ---------------------------------------------------------------- exit codes

struct ExitCase {
    const char* name;
    int code;                   // the run code
    std::string profile;        // device profile text ("" default)
    std::string mode = "file";  // file, bare, shm, or "run:ARGS" for devsim run
    std::string pack = "good";  // good, family55, hw74, empty, layout-bad
    std::string line;           // the log line of the code
    int priority = kErr;
    std::vector<std::string> broadcasts;
    std::string title;  // failure title, "" when no failure page
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const ShmCase& c, std::ostream* os) {
    *os << c.key << " state " << c.state;
}

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

PackSpec pack_named(const std::string& name) {
    PackSpec p = default_pack();
    if (name == "family60") {
        p.device_id = 60;
    } else if (name == "hw74") {
        p.rom_version = "52.0.5.0";  // revision 1 wants 52.0.6.0 or later
    } else if (name == "layout-bad") {
        p.parts.push_back({"layout", 255, "52.0.6.0", "[mtd]\nmtd0 = nonsense\n"});
    }
    return p;
}

TEST_P(ExitCodes, EndsWithTheCodeItsLineAndItsFailureEnd) {
    const ExitCase c = GetParam();
    Scenario s;
    std::vector<std::string> options;
    if (!c.profile.empty()) {
        options = {"--profile", s.profile(c.profile).string()};
    }
    DeviceRun r;
    if (c.mode.rfind("run:", 0) == 0) {
        std::vector<std::string> command = {"/basic/bin/upgrader"};
        std::string args = c.mode.substr(4);
        for (size_t at = 0; at < args.size();) {
            const size_t space = args.find(' ', at);
            command.push_back(args.substr(at, space - at));
            at = space == std::string::npos ? args.size() : space + 1;
        }
        if (args.empty()) {
            command.resize(1);
        }
        r = s.run(options, command);
    } else {
        const fs::path pack =
            c.pack == "empty" ? s.file("empty.rom", "") : s.pack(pack_named(c.pack));
        options.insert(options.end(), {"--mode", c.mode});
        r = s.upgrade(pack, options);
    }
    if (c.title.empty()) {
        ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
        EXPECT_EQ(r.status(), c.code & 0xff);
        EXPECT_TRUE(r.events("reboot").empty());
    } else {
        // The failure end: title, page, "Rebooting...", the reboot request.
        ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
        EXPECT_TRUE(r.syslog_has(c.title, kErr)) << c.title;
        EXPECT_TRUE(r.syslog_has("upgrader_state:0", kDebug));
    }
    EXPECT_TRUE(r.syslog_has(c.line, c.priority)) << c.line << "\n" << r.dump_stdout();
    EXPECT_THAT(r.broadcasts(), ElementsAreArray(c.broadcasts));
    if (c.code != -191) {  // a failed burn may have erased and written some
        expect_nothing_burnt(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    ::testing::Values(
        ExitCase{"CopyBins",
                 -189,
                 "[files]\nfile2 = /tmp/bin\nfile2_text = not a folder\n",
                 "run:/tmp/pack",
                 "good",
                 "copy_bins failed!",
                 kErr,
                 {},
                 ""},
        ExitCase{"Watchdog",
                 -190,
                 "[faults]\nwatchdog_refuse = -1\n",
                 "file",
                 "good",
                 "/dev/misc0 ctrl failed!",
                 kErr,
                 {"3/0"},
                 "Upgrade Failed!"},
        ExitCase{"BurnFailed",
                 -191,
                 "[faults]\nwrite_fail = 2,0\n",
                 "file",
                 "good",
                 "burn flash failed!",
                 kErr,
                 {"4/2", "4/4", "3/0"},
                 "Burn Flash Failed!"},
        ExitCase{"Killapps",
                 -192,
                 "[faults]\nkillapps_status = 1\n",
                 "file",
                 "good",
                 "killapps failed!",
                 kErr,
                 {"4/2", "4/3", "3/0"},
                 "Killapps Failed!"},
        ExitCase{"RomCheck",
                 -193,
                 "",
                 "file",
                 "family60",
                 "rom pack check failed! ID:-95",
                 kErr,
                 {"4/1", "3/0"},
                 "Rom check Failed!"},
        ExitCase{"RomCheckOnHardwareGrounds",
                 -193,
                 "",
                 "file",
                 "hw74",
                 "rom pack check failed! ID:-74",
                 kErr,
                 {"4/1", "3/0"},
                 "Upgrade Failed!"},
        ExitCase{"Bare", -194, "", "bare", "family60", "rom pack check failed!", kErr, {}, ""},
        ExitCase{"Map", -195, "", "file", "empty", "memory map failed!", kErr, {}, ""},
        ExitCase{"Open",
                 -196,
                 "",
                 "run:/tmp/missing.rom",
                 "",
                 "/tmp/missing.rom File open failed!",
                 kErr,
                 {},
                 ""},
        ExitCase{
            "Shm", -198, "", "run:", "", "upgrader_state:0", kDebug, {"3/0"}, "Get shm Failed!"},
        ExitCase{"Usage",
                 -200,
                 "",
                 "run:a b c",
                 "",
                 "usage: /basic/bin/upgrader  or  /basic/bin/upgrader rom_file",
                 kInfo,
                 {},
                 ""},
        ExitCase{"MtdConfig",
                 -188,
                 "",
                 "file",
                 "layout-bad",
                 "mtd_config failed!",
                 kDebug,
                 {"3/0"},
                 "Upgrade Failed!"},
        ExitCase{"ProcessSemaphoreHeld",
                 0,
                 "[semaphores]\nsem1 = 0xC002,0,60\n",
                 "file",
                 "good",
                 "lock upgrader_process failed",
                 kErr,
                 {},
                 ""},
        ExitCase{"BurnSemaphoreHeld",
                 0,
                 "[semaphores]\nsem1 = 0xC004,0,60\n",
                 "file",
                 "good",
                 "lock burn_flash_semid failed",
                 kErr,
                 {"4/2"},
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
