// The upgrader end to end: the real binary in the simulated device, packs from
// the real pack tool, judged on the device's report (exit or reboot, output,
// syslog, broadcasts, watchdog, flash, boot environment, files, semaphores).
//
// A run that ends with a reboot request ends when the device does (the
// simulator ends the device on a reboot), so the sleeps that follow a
// request cost nothing; the sleeps before it are the sequence's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/scenario.h"
#include "support/layouts.h"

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
    const PackRecipe recipe = default_pack();
    const DeviceRun r = s.upgrade(s.pack(recipe));
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, recipe.parts[1].content, kMtd2Size);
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

TEST(FileMode, RemovesTheAutopMarkAndConfigEtcAndMakesNoConfigurationEdit) {
    Scenario s;
    const fs::path device = s.dir.path / "device";
    // An installed firmware that the shared-memory mode would edit after.
    const fs::path profile = s.profile(
        "[versions]\nRomVersion = 59.0.3.10\n[files]\nfile2 = /config/upgrader_autop\n"
        "file2_text = 1\nfile3 = /config/etc/passwd\nfile3_text = x\n"
        "file4 = /tmp/a.cfg\nfile4_text = a = 1\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()),
                                  {"--profile", profile.string(), "--device", device.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    for (const char* path : {"/config/upgrader_autop", "/config/etc/passwd"}) {
        const json* f = r.file(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ((*f)["change"], "removed") << path;
    }
    EXPECT_EQ(r.file("/config/autop_retry_save.cfg"), nullptr);
    EXPECT_FALSE(r.syslog_has("config_deleteLineKey8"));
    EXPECT_NE(testsupport::read_file(device / "config/Phone/Key/ProgramableKey.conf")
                  .find("[ LINEKEY8 ]"),
              std::string::npos);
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
    const PackRecipe recipe = default_pack();
    const DeviceRun r = s.upgrade(
        s.pack(recipe), {"--mode", "shm", "--shm-key", c.key, "--state", std::to_string(c.state)});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, recipe.parts[1].content, kMtd2Size);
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
    EXPECT_TRUE(r.syslog_has("Do ShowUpgradingFailedInfo", kDebug));
    EXPECT_THAT(r.broadcasts(), ElementsAre("3/0"));
    // No release on this refusal: the segment stays.
    EXPECT_FALSE(r.syslog_has("detach the shared memory"));
    EXPECT_NE(r.segment(0xA130), nullptr);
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

TEST(ShmMode, AnotherStateWordShowsNothingOnAFailureAndEndsWithTheCode) {
    Scenario s;
    const fs::path profile = s.profile("[faults]\nkillapps_status = 1\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()),
                                  {"--mode", "shm", "--state", "5", "--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    EXPECT_EQ(r.status(), -192 & 0xff);
    EXPECT_TRUE(r.syslog_has("killapps failed!", kErr));
    EXPECT_TRUE(r.syslog_has("upgrader_state:5", kDebug));
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2", "4/3"));  // no 3/0
    EXPECT_FALSE(r.syslog_has("Killapps Failed!"));
    EXPECT_EQ(r.syslog_count("Do ShowUpgrading"), 0);
    EXPECT_TRUE(r.events("reboot").empty());
    // The full release ran all the same.
    EXPECT_TRUE(r.syslog_has("detach the shared memory", kInfo));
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

PackRecipe pack_named(const std::string& name) {
    PackRecipe p = default_pack();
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
    if (c.code == -189) {
        // Five copies, a second's sleep after each failed one.
        EXPECT_GE(r.end()["at"].get<double>(), 4.9);
    }
    if (c.code == -190) {
        // Three attempts in a row, no pause, then the failure end (the
        // request after the reboot comes ten seconds later, when the device
        // has ended).
        const auto watchdog = r.events("watchdog");
        ASSERT_EQ(watchdog.size(), 3u) << r.dump_stdout();
        for (const json& e : watchdog) {
            EXPECT_EQ(e["value"], 0);
            EXPECT_EQ(e["refused"], true);
        }
        EXPECT_LT(watchdog[2]["t"].get<double>() - watchdog[0]["t"].get<double>(), 0.5);
        EXPECT_EQ(r.syslog_count("/dev/misc0 ctrl failed!"), 3);
    }
    if (c.code == -193) {
        // Three seconds between the refusal's broadcast and the failure's.
        const auto casts = r.events("broadcast");
        ASSERT_FALSE(casts.empty());
        EXPECT_GE(casts.back()["t"].get<double>() - casts.front()["t"].get<double>(), 2.9);
    }
    if (c.mode == "shm" && c.code == -193) {
        // The memory release: the semaphore given back, the segment removed.
        EXPECT_TRUE(r.syslog_has("detach the shared memory", kInfo));
        EXPECT_EQ(r.segment(0xA130), nullptr);
        // /config/etc/ goes only once the pack is accepted.
        EXPECT_EQ(r.file("/config/etc/keep"), nullptr) << r.report["files"].dump();
    }
    if (c.code == -200 || c.code == -189) {
        // The reboot command was copied before the copy of /bin and the usage line.
        EXPECT_NE(r.file("/tmp/reboot"), nullptr);
    }
    if (std::string(c.name) == "BurnSemaphoreHeld") {
        EXPECT_EQ(r.events("killapps").size(), 1u);  // stopped before the refusal
        // The configuration semaphore this run took is free again once it
        // has ended: nothing would give it back before a restart.
        const json* cfg = r.semaphore(0xB012);
        ASSERT_NE(cfg, nullptr) << r.report["ipc"].dump();
        EXPECT_EQ((*cfg)["value"], 1) << cfg->dump();
    }
    if (std::string(c.name) == "ProcessSemaphoreHeld") {
        // An immediate return: the LED never shows the failed pattern.
        EXPECT_TRUE(r.events("killapps").empty());
        for (const json& e : r.events("led")) {
            EXPECT_NE(e["value"], 0) << e.dump();
        }
        EXPECT_FALSE(r.syslog_has("leave thread"));  // no messaging wind-down
    }
    if (c.code == -196 || c.code == -195) {
        // Nothing changed on the device: the watchdog is on again and the
        // process semaphore free for the next run.
        const auto watchdog = r.events("watchdog");
        ASSERT_EQ(watchdog.size(), 2u) << r.dump_stdout();
        EXPECT_EQ(watchdog[0]["value"], 0);
        EXPECT_EQ(watchdog[1]["value"], 1);
        const json* process = r.semaphore(0xC002);
        ASSERT_NE(process, nullptr) << r.report["ipc"].dump();
        EXPECT_EQ((*process)["value"], 1);
    }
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
        ExitCase{"RomCheckShm",
                 -193,
                 "[files]\nfile2 = /config/etc/keep\nfile2_text = 1\n",
                 "shm",
                 "family60",
                 "rom pack check failed! ID:-95",
                 kErr,
                 {"4/1", "3/0"},
                 "Rom check Failed!"},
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

TEST(FileMode, AFifoGivenAsTheRomFileEndsWithTheMapFailureInsteadOfWaiting) {
    // Nobody ever writes to it: opening it must not wait for a writer while
    // the watchdog is off and the process semaphore is taken.
    Scenario s;
    const DeviceRun r = s.run(
        {}, {"/bin/sh", "-c", "mkfifo /tmp/fifo.rom && exec /basic/bin/upgrader /tmp/fifo.rom"},
        /*timeout=*/20);
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    EXPECT_EQ(r.status(), -195 & 0xff);
    EXPECT_TRUE(r.syslog_has("memory map failed!", kErr));
    EXPECT_TRUE(r.broadcasts().empty());
}

TEST(FileMode, AnUnreadableRomFileLeavesTheDeviceAsItWasSoTheCorrectedRunUpgrades) {
    struct Case {
        const char* name;
        const char* first;  // the device's command before the corrected one
        int code;
    };
    for (const Case c :
         {Case{"typo", "/basic/bin/upgrader /tmp/typo", -196},
          Case{"unmappable", ": > /tmp/empty.rom; /basic/bin/upgrader /tmp/empty.rom", -195}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        const PackRecipe recipe = default_pack();
        const fs::path script = s.file(
            "first.sh",
            std::string("#!/bin/sh\n") + c.first + "\necho \"first run status $?\"\n\"$@\"\n",
            true);
        const DeviceRun r = s.upgrade(s.pack(recipe), {"--bind", script.string() + ":/opt/first.sh",
                                                       "--wrap", "/bin/sh /opt/first.sh"});
        ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
        EXPECT_TRUE(r.stdout_has("first run status " + std::to_string(c.code & 0xff)))
            << r.dump_stdout();
        // Off, on again by the failed run, off for the corrected one.
        const auto watchdog = r.events("watchdog");
        ASSERT_GE(watchdog.size(), 3u) << r.dump_stdout();
        EXPECT_EQ(watchdog[0]["value"], 0);
        EXPECT_EQ(watchdog[1]["value"], 1);
        EXPECT_EQ(watchdog[2]["value"], 0);
        EXPECT_TRUE(r.syslog_has("unlocked upgrader_process", kDebug));
        EXPECT_FALSE(r.syslog_has("lock upgrader_process failed"));
        expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
        expect_burnt(r, 2, recipe.parts[1].content, kMtd2Size);
    }
}

// ---------------------------------------------------------------- invocation names

TEST(InvocationName, ToolPrefixTakesTheToolSemaphore) {
    Scenario s;
    const DeviceRun r = s.run({}, {"/bin/sh", "-c",
                                   "cp /basic/bin/upgrader /tmp/upgrader_tool_v2 && exec "
                                   "/tmp/upgrader_tool_v2"});
    // No segment: the tool went past its preamble with 0xC003 and failed to attach.
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("locked upgrader_tool_process", kDebug));
    // Not the installed upgrader's semaphore (the records carry no newline).
    EXPECT_FALSE(r.syslog_has("lock upgrader_process"));
    EXPECT_EQ(r.semaphore(0xC002), nullptr);
    const json* tool = r.semaphore(0xC003);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ((*tool)["value"], 0);
    EXPECT_TRUE(r.syslog_has("Get shm Failed!", kErr));
}

TEST(InvocationName, TheToolSemaphoreHeldEndsTheToolWithZero) {
    Scenario s;
    const fs::path profile = s.profile("[semaphores]\nsem1 = 0xC003,0,60\n");
    const DeviceRun r =
        s.run({"--profile", profile.string()}, {"/bin/sh", "-c",
                                                "cp /basic/bin/upgrader /tmp/upgrader_tool && exec "
                                                "/tmp/upgrader_tool"});
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    EXPECT_EQ(r.status(), 0);
    EXPECT_TRUE(r.syslog_has("wait lock upgrader_tool_process", kDebug));
    EXPECT_TRUE(r.syslog_has("lock upgrader_tool_process failed", kErr));
    EXPECT_FALSE(r.syslog_has("kernel_support is"));
    EXPECT_TRUE(r.broadcasts().empty());
    EXPECT_TRUE(r.events("reboot").empty());
}

TEST(InvocationName, AnyOtherNameEndsWithZeroAndTakesNothing) {
    Scenario s;
    // The installed binary started under another name (busybox's exec -a).
    const DeviceRun r =
        s.run({}, {"/bin/sh", "-c", "exec -a /usr/bin/upgrader /basic/bin/upgrader /tmp/pack"});
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    EXPECT_EQ(r.status(), 0);
    EXPECT_TRUE(r.syslog_has("upgrader path error", kDebug));
    EXPECT_FALSE(r.syslog_has("lock upgrader"));
    EXPECT_EQ(r.semaphore(0xC002), nullptr);
}

// ---------------------------------------------------------------- hand-off

// Starts the device's upgrader (its arguments), then stays until the device
// ends; first plants PLANT at /tmp/upgrader_tool when asked.
constexpr const char* kFirstRunScript =
    "#!/bin/sh\n"
    "if [ \"$PLANT\" = 1 ]; then\n"
    "  printf '#!/bin/sh\\necho planted > /tmp/planted_ran\\n' > /tmp/upgrader_tool\n"
    "  chmod 755 /tmp/upgrader_tool\n"
    "fi\n"
    "\"$@\"\n"
    "echo \"first run status $?\"\n"
    "exec sleep 50\n";

TEST(HandOff, TheToolInThePackFinishesTheUpgrade) {
    Scenario s;
    PackRecipe recipe = default_pack();
    recipe.parts.push_back({"tool", 255, "52.0.6.1", testsupport::read_file(UPGRADER_BIN)});
    const fs::path script = s.file("first.sh", kFirstRunScript, true);
    const DeviceRun r =
        s.upgrade(s.pack(recipe), {"--mode", "shm", "--bind", script.string() + ":/opt/first.sh",
                                   "--wrap", "/bin/sh /opt/first.sh"});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.stdout_has("first run status 0")) << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("upgrader_tool_check /tmp/upgrader_tool exist", kDebug));
    EXPECT_TRUE(r.syslog_has("locked upgrader_tool_process", kDebug));
    EXPECT_EQ(r.syslog_count("locked memory_semid"), 2);  // given back by the first run
    EXPECT_FALSE(r.syslog_has("detach the shared memory"));
    EXPECT_NE(r.segment(0xA130), nullptr);  // kept for the tool
    const json* tool_sem = r.semaphore(0xC003);
    ASSERT_NE(tool_sem, nullptr);
    EXPECT_EQ((*tool_sem)["value"], 0);
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, recipe.parts[1].content, kMtd2Size);
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2"));  // the tool's announcement only
    // The first run stopped before the announcement and the burn: its check is
    // logged before the tool takes its own semaphore, and no later than the
    // announcement (on the device clock, where computing takes no time, both
    // can fall on one moment).
    const int checked = r.syslog_index("upgrader_tool_check");
    ASSERT_GE(checked, 0);
    EXPECT_LT(checked, r.syslog_index("locked upgrader_tool_process"));
    EXPECT_LE(r.syslog_time("upgrader_tool_check"), first_time(r, "broadcast"));
}

TEST(HandOff, AFileNotWrittenFromThisPackIsNotStarted) {
    struct Case {
        const char* name;
        bool tool_payload;
    };
    for (const Case c : {Case{"pack with a tool", true}, Case{"pack without a tool", false}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        PackRecipe recipe = default_pack();
        if (c.tool_payload) {
            recipe.parts.push_back({"tool", 255, "52.0.6.1", payload(5000, 9)});
        }
        const fs::path script = s.file("first.sh", kFirstRunScript, true);
        const DeviceRun r = s.upgrade(
            s.pack(recipe), {"--mode", "shm", "--bind", script.string() + ":/opt/first.sh",
                             "--wrap", "/usr/bin/env PLANT=1 /bin/sh /opt/first.sh"});
        ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
        EXPECT_EQ(r.file("/tmp/planted_ran"), nullptr);
        EXPECT_FALSE(r.syslog_has("upgrader_tool_check /tmp/upgrader_tool exist"));
        EXPECT_TRUE(r.syslog_has("is not this pack's tool, not started"));
        expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    }
}

// ---------------------------------------------------------------- bare file mode

TEST(BareMode, TheInstalledVersionIsBurntAllTheSameWithNoGuard) {
    Scenario s;
    const PackRecipe recipe = default_pack();
    const fs::path profile = s.profile("[versions]\nRomVersion = 52.0.6.0\n");
    const DeviceRun r =
        s.upgrade(s.pack(recipe), {"--mode", "bare", "--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, recipe.parts[1].content, kMtd2Size);
    EXPECT_TRUE(r.broadcasts().empty());
    EXPECT_TRUE(r.events("watchdog").empty());  // left as it was
    EXPECT_EQ(r.events("killapps").size(), 1u);
    EXPECT_TRUE(r.syslog_has("rom upgrader completed!", kInfo));
    EXPECT_FALSE(r.syslog_has("lock upgrader_process"));
    EXPECT_FALSE(r.syslog_has("burn_flash_semid"));
    // Two seconds between the end of the burn and the request.
    const auto writes = r.events("write");
    ASSERT_FALSE(writes.empty());
    EXPECT_GE(first_time(r, "reboot") - writes.back()["t"].get<double>(), 1.9);
}

// ---------------------------------------------------------------- same version

TEST(SameVersion, ProgressRemovesTheAutopMarkAndRebootsWithoutBurning) {
    Scenario s;
    const fs::path profile = s.profile(
        "[versions]\nRomVersion = 52.0.6.0\n[files]\nfile2 = /config/upgrader_autop\n"
        "file2_text = 1\n");
    const DeviceRun r =
        s.upgrade(s.pack(default_pack()), {"--mode", "shm", "--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    expect_nothing_burnt(r);
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2"));
    ASSERT_EQ(r.events("killapps").size(), 1u);
    const json* mark = r.file("/config/upgrader_autop");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ((*mark)["change"], "removed");
    // Nine one-second steps of progress between the stop and the request.
    EXPECT_GE(first_time(r, "reboot") - first_time(r, "killapps"), 9.0);
    EXPECT_FALSE(r.syslog_has("locked burn_flash_semid"));
}

// ---------------------------------------------------------------- layout change

using testsupport::kSwappedLayout;  // 3 and 4 swapped in place

std::string layout_profile(Scenario& s, const std::string& extra) {
    s.file("mtd3.img", payload(65536, 33));
    s.file("mtd4.img", payload(524288, 44));
    return s.profile("[flash]\nmtd3_image = mtd3.img\nmtd4_image = mtd4.img\n" + extra).string();
}

TEST(LayoutChange, MovesTheBlocksWritesThemBackAndBurns) {
    Scenario s;
    PackRecipe recipe = default_pack();
    recipe.parts.push_back({"layout", 255, "52.0.6.0", kSwappedLayout});
    const std::string profile = layout_profile(s, "");
    const DeviceRun r = s.upgrade(s.pack(recipe), {"--profile", profile});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_EQ(r.events("relocate").size(), 2u);
    EXPECT_TRUE(r.syslog_has("shellcmd:/tmp/bin/umount /etc/; /tmp/bin/umount /config/"));
    for (const auto& [index, start, image] : {std::tuple{3, 0x620000L, payload(65536, 33)},
                                              std::tuple{4, 0x5a0000L, payload(524288, 44)}}) {
        const json& p = r.partition(index);
        EXPECT_TRUE(p.contains("moved_from")) << index;
        EXPECT_EQ(p["start"].get<long>(), start) << index;
        // The saved block, byte for byte, in the new region.
        EXPECT_EQ(p["sha256_after"].get<std::string>(), sha256_hex(image)) << index;
        EXPECT_EQ(p["written_bytes"].get<long>(), static_cast<long>(image.size())) << index;
    }
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    expect_burnt(r, 2, recipe.parts[1].content, kMtd2Size);
    // Blocks back before the burn.
    const auto writes = r.events("write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front()["partition"], 4) << writes.front().dump();
}

TEST(LayoutChange, WithoutKernelSupportOnlyTheKernelIsBurnt) {
    Scenario s;
    PackRecipe recipe = default_pack();
    recipe.parts.push_back({"layout", 255, "52.0.6.0", kSwappedLayout});
    const std::string profile = layout_profile(s, "[faults]\nrelocation_supported = 0\n");
    const DeviceRun r = s.upgrade(s.pack(recipe), {"--profile", profile});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("kernel_support is :0", kInfo));
    EXPECT_TRUE(r.events("relocate").empty());
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
    for (int k : {2, 3, 4}) {
        EXPECT_EQ(r.partition(k)["written_bytes"].get<long>(), 0) << k;
    }
}

TEST(LayoutChange, ABusyConfigurationMountEndsWithMinus187) {
    Scenario s;
    PackRecipe recipe = default_pack();
    recipe.parts.push_back({"layout", 255, "52.0.6.0", kSwappedLayout});
    const std::string profile = layout_profile(s, "");
    const fs::path script =
        s.file("busy.sh", "#!/bin/sh\n(cd /config && exec sleep 50) &\n\"$@\"\n", true);
    const DeviceRun r = s.upgrade(
        s.pack(recipe), {"--profile", profile, "--bind", script.string() + ":/opt/busy.sh",
                         "--wrap", "/bin/sh /opt/busy.sh"});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("config unmount failed!", kDebug));
    EXPECT_TRUE(r.syslog_has("Upgrade Failed!", kErr));
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2", "3/0"));
    EXPECT_EQ(r.partition(1)["written_bytes"].get<long>(), 0);
}

TEST(LayoutChange, AFailedWriteBackOfASavedBlockEndsWithMinus191) {
    struct Case {
        const char* fault;
        const char* line;
    };
    for (const Case c :
         {Case{"4,0", "config mtd_write failed!"}, Case{"3,0", "env mtd_write failed!"}}) {
        SCOPED_TRACE(c.line);
        Scenario s;
        PackRecipe recipe = default_pack();
        recipe.parts.push_back({"layout", 255, "52.0.6.0", kSwappedLayout});
        const std::string profile =
            layout_profile(s, std::string("[faults]\nwrite_fail = ") + c.fault + "\n");
        const DeviceRun r = s.upgrade(s.pack(recipe), {"--profile", profile});
        ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
        EXPECT_TRUE(r.syslog_has(c.line, kDebug)) << r.dump_stdout();
        EXPECT_TRUE(r.syslog_has("Burn Flash Failed!", kErr));
        EXPECT_THAT(r.broadcasts(), ElementsAre("4/2", "3/0"));
        EXPECT_EQ(r.partition(1)["written_bytes"].get<long>(), 0);
    }
}

// ---------------------------------------------------------------- what is burnt is what was
// checked

// Where the pack puts the payload of its partition header `index` (1-based),
// as the pack tool reads it.
long payload_offset(Scenario& s, const fs::path& pack, int index) {
    const fs::path out = s.dir.path / "inspect.json";
    const fs::path err = s.dir.path / "inspect.err";
    if (testsupport::run({ROMPACK_BIN, "inspect", "--json", pack.string()}, out.string(),
                         err.string()) != 0) {
        return -1;
    }
    const json j = json::parse(testsupport::read_file(out), nullptr, false);
    for (const json& p : j["partitions"]) {
        if (p["index"] == index) {
            return p["partition_offset"].get<long>();
        }
    }
    return -1;
}

// The burn failure's end: the broadcasts and the page of a failed burn.
void expect_burn_failure_end(const DeviceRun& r) {
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("burn flash failed!", kErr)) << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("Burn Flash Failed!", kErr));
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2", "4/4", "3/0"));
    EXPECT_FALSE(r.syslog_has("upgrader-1 completed!"));
}

// printf's octal escapes of bytes, for a device shell line.
std::string octal(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        char e[8];
        std::snprintf(e, sizeof e, "\\%03o", c);
        out += e;
    }
    return out;
}

TEST(ReadBack, APackRewrittenBetweenTheCheckAndTheBurnIsNotReportedBurnt) {
    // A process of the device (a downloader still writing, say) changes the
    // payload in /tmp/pack once the check has read it: the moment the check
    // places the pack's last file payload. The flash takes the changed bytes
    // and reads them back as the mapping has them; only the digest the check
    // kept sees what the word checksum cannot.
    const PackRecipe base = default_pack();
    const std::string& kernel = base.parts[0].content;  // 3001 bytes
    const std::string& rootfs = base.parts[1].content;  // 4096 bytes
    struct Case {
        const char* what;
        int header;  // 1 kernel, 2 root file system
        long at;     // offset in the payload
        std::string bytes;
    };
    const std::string swapped = rootfs.substr(68, 4) + rootfs.substr(64, 4);
    const Case cases[] = {
        {"a word changed", 2, 64, "\xde\xad\xbe\xef"},
        {"the byte past the last whole word", 1, 3000,
         std::string(1, static_cast<char>(kernel[3000] ^ 0x5a))},
        {"two words swapped", 2, 64, swapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s;
        PackRecipe recipe = base;
        recipe.parts.push_back({"config", 255, "52.0.6.0", "[ LINEKEY8 ]\nType = 0\n"});
        const fs::path pack = s.pack(recipe);
        const long at = payload_offset(s, pack, c.header);
        ASSERT_GT(at, 0);
        const std::string rewrite =
            "(until [ -e /config/config_modify ]; do usleep 1000; done\n"
            " printf '" +
            octal(c.bytes) + "' | dd of=/tmp/pack bs=1 seek=" + std::to_string(at + c.at) +
            " conv=notrunc 2>/dev/null && echo rewritten) &\n";
        const fs::path script = s.file("rewrite.sh", "#!/bin/sh\n" + rewrite + "\"$@\"\n", true);
        const DeviceRun r = s.upgrade(pack, {"--bind", script.string() + ":/opt/rewrite.sh",
                                             "--wrap", "/bin/sh /opt/rewrite.sh"});
        EXPECT_TRUE(r.stdout_has("rewritten")) << r.dump_stdout();
        expect_burn_failure_end(r);
        const long size =
            static_cast<long>(recipe.parts[static_cast<size_t>(c.header - 1)].content.size());
        char line[96];
        std::snprintf(line, sizeof line,
                      "mtd%d: read back of %lx bytes from offset 0 differs from the checked "
                      "payload",
                      c.header, size);
        EXPECT_TRUE(r.syslog_has(line, kErr)) << line << "\n" << r.dump_stdout();
        EXPECT_TRUE(r.syslog_has("UPD_MSG_FLASH_WRITE_ERR", kErr));
        // The partition holds bytes nobody checked, and the run says so; a
        // kernel burnt before it is kept, nothing after it is burnt.
        EXPECT_FALSE(r.partition(c.header)["pack_payload"]["matches"].get<bool>());
        if (c.header == 2) {
            expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
        } else {
            EXPECT_EQ(r.partition(2)["written_bytes"].get<long>(), 0);
        }
    }
}

TEST(ReadBack, AWriteTheFlashDidNotTakeFailsThePartitionAtItsFirstBadByte) {
    Scenario s;
    const PackRecipe recipe = default_pack();
    const fs::path profile = s.profile("[faults]\nwrite_corrupt = 2,0\n");
    const DeviceRun r = s.upgrade(s.pack(recipe), {"--profile", profile.string()});
    expect_burn_failure_end(r);
    ASSERT_FALSE(r.events("write_corrupted").empty());
    // The first byte the fault changed: the first one with its lowest bit set.
    const std::string& rootfs = recipe.parts[1].content;
    size_t bad = 0;
    while (bad < rootfs.size() && (rootfs[bad] & 1) == 0) {
        ++bad;
    }
    char line[96];
    std::snprintf(line, sizeof line, "mtd2: read back differs from what was written at offset %zx",
                  bad);
    EXPECT_TRUE(r.syslog_has(line, kErr)) << line << "\n" << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has("UPD_MSG_FLASH_WRITE_ERR", kErr));
    // Nothing after the failing partition is burnt, and the kernel before it is.
    expect_burnt(r, 1, recipe.parts[0].content, kMtd1Size);
}

// ---------------------------------------------------------------- layouts that lose nothing

// The default device's map, CPU addresses.
constexpr const char* kDefaultMap[10] = {"0x90000000,0x90020000", "0x90020000,0x901a0000",
                                         "0x901a0000,0x905a0000", "0x905a0000,0x905b0000",
                                         "0x905b0000,0x90630000", "0x90630000,0x906b0000",
                                         "0x906b0000,0x907b0000", "0x907b0000,0x907d0000",
                                         "0x907d0000,0x907f0000", "0x907f0000,0x90800000"};

// A layout file: the default map with the regions given changed.
std::string layout_file(const std::map<int, std::string>& moved) {
    std::string text = "[mtd]\n";
    for (int k = 0; k < 10; ++k) {
        const auto it = moved.find(k);
        text += "mtd" + std::to_string(k) + " = " +
                (it != moved.end() ? it->second : kDefaultMap[k]) + "\n";
    }
    return text;
}

// What a partition must hold after the run, judged on the report: F its own
// former bytes (at its new place when it moved), P the pack's payload for it
// (padded with erased bytes), E erased whole, X not judged (a partition the
// case's flash fault makes unwritable).
struct LayoutCase {
    const char* name;
    std::map<int, std::string> layout;  // moved regions; empty: the pack carries no layout
    std::vector<Part> parts;            // besides the default pack's kernel and root fs
    std::string flash;                  // more [flash] keys of the profile
    std::string other;                  // more sections of the profile
    std::string before_upgrade;         // shell lines the device runs before the upgrader
    const char* line;                   // a line the device logs
    const char* title;                  // the failure page ("": none, the upgrade done)
    const char* want;                   // partitions 0..9: F, P, E or X
    bool untouched;  // refused: every partition, the map and the boot environment as they were
    std::string rom_version = "52.0.6.0";
};

// Partitions 1 to 6 hold bytes of their own before the run.
std::string layout_case_profile(Scenario& s, const LayoutCase& c) {
    const std::pair<int, size_t> images[] = {{1, 0x180000}, {2, 0x10000}, {3, 0x10000},
                                             {4, 0x80000},  {5, 0x10000}, {6, 0x10000}};
    std::string text = "[flash]\n";
    for (const auto& [k, size] : images) {
        const std::string name = "mtd" + std::to_string(k) + ".img";
        s.file(name, payload(size, static_cast<unsigned>(60 + k)));
        text += "mtd" + std::to_string(k) + "_image = " + name + "\n";
    }
    return s.profile(text + c.flash + c.other).string();
}

std::string erased(long size) {
    return std::string(static_cast<size_t>(size), '\xff');
}

const std::vector<LayoutCase>& layout_cases() {
    static const std::vector<LayoutCase> cases = {
        {"Swapped3And4",
         {{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}},
         {},
         "",
         "",
         "",
         "mtd_diffrent_deal mtd4",
         "",
         "FPPFFFFFFF",
         false},
        {"Config4IntoASmallerRegion",
         {{4, "0x905b0000,0x905f0000"}},
         {},
         "",
         "",
         "",
         "mtd4 not moved: new region 905b0000-905f0000 cannot hold its saved block of 80000 bytes",
         "Upgrade Failed!",
         "FFFFFFFFFF",
         true},
        {"Swapped5And6WithoutPayload",
         {{5, "0x90730000,0x907b0000"}, {6, "0x90630000,0x90730000"}},
         {},
         "",
         "",
         "",
         "mtd5 not moved: the pack carries no payload for it, its contents would be lost",
         "Upgrade Failed!",
         "FFFFFFFFFF",
         true},
        {"Swapped5And6WithPayloadsOfTheInstalledVersion",
         {{5, "0x90730000,0x907b0000"}, {6, "0x90630000,0x90730000"}},
         {{"flash", 5, "52.0.5.210", payload(5000, 5)},
          {"flash", 6, "52.0.5.210", payload(7000, 6)}},
         "",
         "",
         "",
         "mtd5 moved: burnt whatever its version",
         "",
         "FPPFFPPFFF",
         false},
        {"EnvironmentMovedIntoTheRootFs",
         {{3, "0x90200000,0x90210000"}},
         {},
         "",
         "",
         "",
         "mtd3 not moved: new region 90200000-90210000 overlaps mtd2 901a0000-905a0000",
         "Upgrade Failed!",
         "FFFFFFFFFF",
         true},
        {"WriteBackOfTheConfigurationFails",
         {{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}},
         {},
         "",
         "[faults]\nwrite_fail = 4,0\n",
         "",
         "config mtd_write failed!",
         "Burn Flash Failed!",
         "FFFFXFFFFF",
         false},
        {"WriteBackOfTheEnvironmentFails",
         {{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}},
         {},
         "",
         "[faults]\nwrite_fail = 3,0\n",
         "",
         "env mtd_write failed!",
         "Burn Flash Failed!",
         "FFFXFFFFFF",
         false},
        {"RefusedSaveAfterLowerPartitionsWouldMove",
         {{1, "0x90420000,0x905a0000"},
          {2, "0x90020000,0x90420000"},
          {3, "0x90620000,0x90630000"},
          {4, "0x905a0000,0x90620000"}},
         {},
         "",
         "",
         "mkdir -p /tmp/mtdblock3/planted",
         "mtd3 not moved: boot environment and configuration blocks not saved",
         "Upgrade Failed!",
         "FFFFFFFFFF",
         true},
        {"KernelRegionEndingInsideABlock",
         {},
         {},
         "",
         "[env]\nmtd1 = 0x90020000,0x90198000\n",
         "",
         "mtd1: region of 178000 bytes is not whole erase blocks of 10000, not erased",
         "Burn Flash Failed!",
         "FFFFFFFFFF",
         false},
        {"KernelRegionLargerThanThePartition",
         {},
         {},
         "",
         "[env]\nmtd1 = 0x90020000,0x901b0000\n",
         "",
         "mtd1: region of 190000 bytes is larger than the partition (180000), not erased",
         "Burn Flash Failed!",
         "FFFFFFFFFF",
         false},
        {"RootFsOn128KiBBlocks",
         {},
         {},
         "mtd2_erase_block = 0x20000\n",
         "",
         "",
         "locked burn_flash_semid",
         "",
         "FPPFFFFFFF",
         false},
        {"SavedCopyReplacedBeforeTheWriteBack",
         {{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}},
         {},
         "",
         "",
         // Another process of the device swaps the file at the path for one of
         // its own once the copy is whole.
         "(while [ \"$(wc -c < /tmp/mtdblock4 2>/dev/null)\" != 524288 ]; do usleep 10000; done; "
         "head -c 524288 /dev/zero > /tmp/planted && mv /tmp/planted /tmp/mtdblock4) &",
         "mtd_diffrent_deal mtd4",
         "",
         "FPPFFFFFFF",
         false},
        {"EmptyPayloadErasesTheConfiguration",
         {},
         {{"flash", 4, "52.0.6.0", ""}},
         "",
         "",
         "",
         "locked burn_flash_semid",
         "",
         "FPPFEFFFFF",
         false},
        {"LayoutWithTheInstalledRom",
         {{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}},
         {},
         "",
         "",
         "",
         "mtd_config not applied: the pack is the installed rom",
         "",
         "FFFFFFFFFF",
         true,
         "52.0.5.210"},
    };
    return cases;
}

// Every partition after a run, one letter each in want: F its former bytes
// wherever the map puts it, P the pack's payload (and no NOR violation), E
// erased, K its own former block (own_bytes_profile's) then erased bytes to
// its region's end (a move into a larger region), - not judged.
void expect_partitions(const DeviceRun& r, const char* want) {
    for (int k = 0; k < 10; ++k) {
        const json& p = r.partition(k);
        const long size = p["end"].get<long>() - p["start"].get<long>();
        switch (want[k]) {
            case 'F':
                EXPECT_EQ(p["sha256_after"], p["sha256_before"]) << "mtd" << k << " lost its bytes";
                break;
            case 'P':
                ASSERT_FALSE(p["pack_payload"].is_null()) << k;
                EXPECT_TRUE(p["pack_payload"]["matches"].get<bool>()) << "mtd" << k;
                EXPECT_EQ(p["nor_violations"], 0) << k;
                break;
            case 'E':
                EXPECT_EQ(p["sha256_after"], sha256_hex(erased(size))) << "mtd" << k;
                break;
            case 'K': {
                unsigned start = 0;
                unsigned stop = 0;
                std::sscanf(kDefaultMap[k], "%x,%x", &start, &stop);
                const std::string own = payload(stop - start, static_cast<unsigned>(70 + k));
                EXPECT_EQ(p["sha256_after"], sha256_hex(erased_padded(own, size))) << "mtd" << k;
                break;
            }
            default:
                break;
        }
    }
}

class LayoutCases : public ::testing::TestWithParam<size_t> {};

TEST_P(LayoutCases, LoseNoByte) {
    const LayoutCase& c = layout_cases()[GetParam()];
    Scenario s;
    PackRecipe recipe = default_pack();
    recipe.rom_version = c.rom_version;
    for (const Part& p : c.parts) {
        recipe.parts.push_back(p);
    }
    if (!c.layout.empty()) {
        recipe.parts.push_back({"layout", 255, "52.0.6.0", layout_file(c.layout)});
    }
    std::vector<std::string> options = {"--profile", layout_case_profile(s, c)};
    if (!c.before_upgrade.empty()) {
        const fs::path script = s.file("before.sh", c.before_upgrade + "\nexec \"$@\"\n", true);
        options.insert(options.end(), {"--bind", script.string() + ":/opt/before.sh", "--wrap",
                                       "/bin/sh /opt/before.sh"});
    }
    const fs::path pack = s.pack(recipe);
    const DeviceRun r = s.upgrade(pack, options);
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has(c.line)) << r.dump_stdout();
    const json& page = r.report["upgrade"]["failure_page"];
    if (c.title[0] == '\0') {
        EXPECT_TRUE(page.is_null()) << page.dump();
    } else if (page.is_null()) {
        ADD_FAILURE() << "no failure page, expected " << c.title;
    } else {
        EXPECT_EQ(page["title"], c.title);
    }
    expect_partitions(r, c.want);
    if (c.untouched) {
        // Nothing moved, saved or written: the map, the boot environment and
        // every partition as they were.
        EXPECT_TRUE(r.events("relocate").empty());
        EXPECT_TRUE(r.events("erase").empty());
        EXPECT_TRUE(r.events("write").empty());
        EXPECT_EQ(r.report["env"]["before"], r.report["env"]["after"]);
        for (int k = 0; k < 10; ++k) {
            EXPECT_FALSE(r.partition(k).contains("moved_from")) << k;
        }
        EXPECT_EQ(r.file("/tmp/mtdblock4"), nullptr);
    }
    if (std::string(c.want).find('E') != std::string::npos) {
        // The pack tool says what an empty flash payload does.
        const fs::path out = s.dir.path / "inspect.out";
        ASSERT_EQ(testsupport::run({ROMPACK_BIN, "inspect", pack.string()}, out.string(),
                                   (s.dir.path / "inspect.err").string()),
                  0);
        EXPECT_THAT(testsupport::read_file(out), ::testing::HasSubstr("erases mtd4 entirely"));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutCases, ::testing::Range<size_t>(0, 14),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(layout_cases()[info.param].name);
                         });

// ---------------------------------------------------------------- the layout window

// Every way out of a run that changes the layout, on a device whose ten
// partitions all hold distinct bytes of their own, for the two layouts: 3
// and 4 swapped in place, and 5 and 6 swapped (6 first, then 5). Judged on
// the report: each partition's digest after the run (its own former bytes
// wherever the map puts it, or its payload), the map after the run, and
// how the run ended.

const std::map<int, std::string> kLayout34 = {{3, "0x90620000,0x90630000"},
                                              {4, "0x905a0000,0x90620000"}};
const std::map<int, std::string> kLayout56 = {{5, "0x90730000,0x907b0000"},
                                              {6, "0x90630000,0x90730000"}};

// The ways a run that moves partitions can end before its write-back.
enum class Way {
    kNone,            // nothing from outside
    kHupAtAnnounce,   // SIGHUP once the upgrade is announced (4/2)
    kTermAtAnnounce,  // SIGTERM likewise
    kHupInWindow,     // SIGHUP while /config is being unmounted for the moves
    kBusyConfig,      // a process keeps /config busy
};

struct WindowCase {
    const char* name;
    std::map<int, std::string> layout;
    std::vector<Part> parts;  // besides the default pack's kernel and root fs
    std::string profile;      // more profile text
    Way way;
    const char* end;   // "reboot", "failure" (the page, then the reboot), "exit" or "signal"
    const char* line;  // a line the device logs
    const char* want;  // partitions 0..9: F own bytes, P payload, K own bytes then erased, X
    bool untouched;    // nothing moved, erased or written, the map as it was
};

// The pack's payloads for 5 and 6, the 6 first (header order).
std::vector<Part> parts56() {
    return {{"flash", 6, "52.0.6.0", payload(0x90000, 6)},
            {"flash", 5, "52.0.6.0", payload(0x50000, 5)}};
}

// Every partition of the default map filled whole with bytes of its own.
std::string own_bytes_profile(Scenario& s, const std::string& more) {
    std::string text = "[flash]\n";
    for (int k = 0; k < 10; ++k) {
        unsigned start = 0;
        unsigned end = 0;
        std::sscanf(kDefaultMap[k], "%x,%x", &start, &end);
        const std::string name = "own" + std::to_string(k) + ".img";
        s.file(name, payload(end - start, static_cast<unsigned>(70 + k)));
        text += "mtd" + std::to_string(k) + "_image = " + name + "\n";
    }
    // [flash] keys of the case come first in its text.
    if (more.rfind("[flash]\n", 0) == 0) {
        return s.profile(text + more.substr(8)).string();
    }
    return s.profile(text + more).string();
}

// The script the device runs before the upgrader (which it becomes, keeping
// the pid) for a way out from outside.
std::string way_script(Scenario& s, Way way, std::vector<std::string>& options) {
    std::string watch;
    switch (way) {
        case Way::kNone:
            return "";
        case Way::kHupAtAnnounce:
        case Way::kTermAtAnnounce:
            watch = std::string("kill -") + (way == Way::kHupAtAnnounce ? "HUP" : "TERM") + " $pid";
            break;
        case Way::kHupInWindow:
            // The unmount of the moves runs /tmp/bin/umount: once the
            // upgrade is announced, that one stops the upgrader first.
            watch =
                "rm -f /tmp/bin/umount && printf '#!/bin/sh\\nkill -HUP %s\\nexec /bin/umount "
                "\"$@\"\\n' $pid > /tmp/bin/umount && chmod 755 /tmp/bin/umount";
            break;
        case Way::kBusyConfig: {
            const fs::path script = s.file(
                "busy.sh", "#!/bin/sh\n(cd /config && exec sleep 50) &\nexec \"$@\"\n", true);
            options.insert(options.end(), {"--bind", script.string() + ":/opt/before.sh", "--wrap",
                                           "/bin/sh /opt/before.sh"});
            return "";
        }
    }
    // The announcement 4/2 goes to every module: module 7 hears it.
    const fs::path listen =
        s.file("before.sh",
               "pid=$$\n(/opt/ipc-listen 7 | while read line; do case \"$line\" in *param1=2*) " +
                   watch + "; break;; esac; done) &\nexec \"$@\"\n",
               true);
    options.insert(options.end(), {"--bind", listen.string() + ":/opt/before.sh", "--bind",
                                   std::string(IPC_LISTEN_BIN) + ":/opt/ipc-listen", "--wrap",
                                   "/bin/sh /opt/before.sh"});
    return "";
}

const std::vector<WindowCase>& window_cases() {
    static const std::vector<WindowCase> cases = {
        // ---- 3 and 4 swapped
        {"Swapped34KillappsFails",
         kLayout34,
         {},
         "[faults]\nkillapps_status = 1\n",
         Way::kNone,
         "failure",
         "killapps failed!",
         "FFFFFFFFFF",
         true},
        {"Swapped34BurnSemaphoreHeld",
         kLayout34,
         {},
         "[semaphores]\nsem1 = 0xC004,0,600\n",
         Way::kNone,
         "exit",
         "lock burn_flash_semid failed",
         "FFFFFFFFFF",
         true},
        {"Swapped34ConfigBusy",
         kLayout34,
         {},
         "",
         Way::kBusyConfig,
         "failure",
         "config unmount failed!",
         "FFFFFFFFFF",
         true},
        {"Swapped34SighupAtTheAnnouncement",
         kLayout34,
         {},
         "",
         Way::kHupAtAnnounce,
         "exit",
         "Catch a signal 1",
         "FFFFFFFFFF",
         true},
        {"Swapped34SigtermAtTheAnnouncement",
         kLayout34,
         {},
         "",
         Way::kTermAtAnnounce,
         "signal",
         "mtd_config",
         "FFFFFFFFFF",
         true},
        {"Swapped34SighupInTheWindow",
         kLayout34,
         {},
         "",
         Way::kHupInWindow,
         "exit",
         "stop signal held while the layout changed: map restored",
         "FFFFFFFFFF",
         false},
        {"Swapped34Upgrades",
         kLayout34,
         {},
         "",
         Way::kNone,
         "reboot",
         "mtd_diffrent_deal mtd4",
         "FPPFFFFFFF",
         false},
        // ---- 5 and 6 swapped, 6's header first
        {"Swapped56KillappsFails", kLayout56, parts56(), "[faults]\nkillapps_status = 1\n",
         Way::kNone, "failure", "killapps failed!", "FFFFFFFFFF", true},
        {"Swapped56BurnSemaphoreHeld", kLayout56, parts56(), "[semaphores]\nsem1 = 0xC004,0,600\n",
         Way::kNone, "exit", "lock burn_flash_semid failed", "FFFFFFFFFF", true},
        {"Swapped56SighupAtTheAnnouncement", kLayout56, parts56(), "", Way::kHupAtAnnounce, "exit",
         "Catch a signal 1", "FFFFFFFFFF", true},
        {"Swapped56SigtermAtTheAnnouncement", kLayout56, parts56(), "", Way::kTermAtAnnounce,
         "signal", "mtd_config", "FFFFFFFFFF", true},
        {"Swapped56Upgrades", kLayout56, parts56(), "", Way::kNone, "reboot",
         "mtd_diffrent_deal mtd5", "FPPFFPPFFF", false},
        // A write failure of 6, burnt first: the moved 5 is burnt all the same.
        {"Swapped56WriteFailureOf6StillBurns5", kLayout56, parts56(),
         "[faults]\nwrite_fail = 6,0\n", Way::kNone, "failure", "UPD_MSG_FLASH_WRITE_ERR",
         "FPPFFPXFFF", false},
        // The kernel, which stays, on 128 KiB blocks in a region that is not
        // whole blocks: refused before 5 and 6 move.
        {"Swapped56WithAKernelRegionNotWholeBlocks",
         {{1, "0x90020000,0x90190000"}, {5, "0x90730000,0x907b0000"}, {6, "0x90630000,0x90730000"}},
         parts56(),
         "[flash]\nmtd1_erase_block = 0x20000\n[env]\nmtd1 = 0x90020000,0x90190000\n",
         Way::kNone,
         "failure",
         "mtd1 layout not applied: region 90020000-90190000 is not whole erase blocks of 20000",
         "FFFFFFFFFF",
         true},
        // A new region that starts off its 128 KiB blocks: refused before
        // anything moves, not by the kernel after the kernel's move.
        {"RootFsMovedOffItsEraseBlocks",
         {{1, "0x90020000,0x901b0000"}, {2, "0x901b0000,0x90590000"}},
         {},
         "[flash]\nmtd2_erase_block = 0x20000\n",
         Way::kNone,
         "failure",
         "mtd2 not moved: new region 901b0000-90590000 is not whole erase blocks of 20000",
         "FFFFFFFFFF",
         true},
        // The configuration into a region of 1 MiB: the block back, the rest
        // erased (it held the old partition 5).
        {"ConfigurationIntoALargerRegion",
         {{4, "0x905b0000,0x906b0000"}, {5, "0x906b0000,0x90730000"}, {6, "0x90730000,0x907b0000"}},
         {{"flash", 5, "52.0.6.0", payload(0x50000, 5)},
          {"flash", 6, "52.0.6.0", payload(0x70000, 6)}},
         "",
         Way::kNone,
         "reboot",
         "mtd_diffrent_deal mtd4",
         "FPPFKPPFFF",
         false},
        // The environment gives 4 a region of 1 MiB; its payload of 576 KiB
        // does not fit the 512 KiB the swapped layout gives it.
        {"Swapped34WithAConfigPayloadLargerThanItsNewRegion",
         kLayout34,
         {{"flash", 4, "52.0.6.0", payload(0x90000, 4)}},
         "[env]\nmtd4 = 0x905b0000,0x906b0000\n",
         Way::kNone,
         "failure",
         "UPD_MSG_MTD_ADDR_ERR",
         "FFFFFFFFFF",
         true},
        // The layout grows the kernel's partition so that a larger kernel fits.
        {"LayoutGrowsTheKernelForALargerKernel",
         {{1, "0x90020000,0x901c0000"}, {2, "0x901c0000,0x905a0000"}},
         {},
         "",
         Way::kNone,
         "reboot",
         "payload sizes judged against the pack's layout",
         "FPPFFFFFFF",
         false},
    };
    return cases;
}

class WindowCases : public ::testing::TestWithParam<size_t> {};

TEST_P(WindowCases, LoseNothing) {
    const WindowCase& c = window_cases()[GetParam()];
    Scenario s;
    PackRecipe recipe = default_pack();
    if (std::string(c.name) == "LayoutGrowsTheKernelForALargerKernel") {
        recipe.parts[0].content = payload(0x190000, 11);
    }
    for (const Part& p : c.parts) {
        recipe.parts.push_back(p);
    }
    recipe.parts.push_back({"layout", 255, "52.0.6.0", layout_file(c.layout)});
    std::vector<std::string> options = {"--profile", own_bytes_profile(s, c.profile)};
    way_script(s, c.way, options);
    const DeviceRun r = s.upgrade(s.pack(recipe), options);
    EXPECT_TRUE(r.syslog_has(c.line)) << c.line << "\n" << r.dump_stdout();
    const std::string end = c.end;
    const json& page = r.report["upgrade"]["failure_page"];
    if (end == "reboot" || end == "failure") {
        EXPECT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
        EXPECT_EQ(page.is_null(), end == "reboot") << page.dump();
    } else if (end == "exit") {
        EXPECT_EQ(r.end_kind(), "exit") << r.dump_stdout();
        EXPECT_EQ(r.status(), 0);
    } else {
        EXPECT_EQ(r.report["end"].value("signal", 0), 15) << r.report["end"].dump();
    }
    expect_partitions(r, c.want);
    // After a stop by SIGHUP the device is left with its watchdog on.
    if (c.way == Way::kHupAtAnnounce || c.way == Way::kHupInWindow) {
        const auto watchdog = r.events("watchdog");
        ASSERT_FALSE(watchdog.empty());
        EXPECT_EQ(watchdog.back()["value"], 1) << "the watchdog left off";
    }
    if (c.untouched) {
        EXPECT_TRUE(r.events("relocate").empty());
        EXPECT_TRUE(r.events("erase").empty());
        EXPECT_TRUE(r.events("write").empty());
    }
    // The map as the boot environment gives it: the moved map only after a
    // write-back.
    const json& env = r.report["env"];
    for (int k = 0; k < 10; ++k) {
        const std::string name = "mtd" + std::to_string(k);
        const bool moved = r.partition(k).contains("moved_from");
        if (c.want[k] == 'F' && !c.layout.count(k)) {
            EXPECT_FALSE(moved) << name;
        }
        if (c.untouched || c.way == Way::kHupInWindow) {
            EXPECT_FALSE(moved) << name;
            EXPECT_EQ(env["after"].value(name, ""), env["before"].value(name, "")) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Window, WindowCases, ::testing::Range<size_t>(0, window_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(window_cases()[info.param].name);
                         });

// ---------------------------------------------------------------- configuration semaphore

TEST(ConfigurationSemaphore, HeldLongTenTriesThenTheUpgradeGoesOn) {
    Scenario s;
    const fs::path profile = s.profile("[semaphores]\nsem1 = 0xB012,0,60\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    const double waited = first_time(r, "killapps") - first_time(r, "broadcast");
    EXPECT_GE(waited, 3.0 + 10.0 - 0.5);
    EXPECT_LT(waited, 3.0 + 10.0 + 3.0);
    EXPECT_GT(r.partition(1)["written_bytes"].get<long>(), 0);
}

TEST(ConfigurationSemaphore, GivenBackSoonItIsTakenAndTheUpgradeGoesOn) {
    Scenario s;
    const fs::path profile = s.profile("[semaphores]\nsem1 = 0xB012,0,5\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    const double released = first_time(r, "semaphore_released");
    ASSERT_GT(released, 0);
    EXPECT_GE(first_time(r, "killapps"), released);
    EXPECT_LT(first_time(r, "killapps"), released + 1.5);
}

TEST(ConfigurationSemaphore, GivenBackItStaysFreeAfterTheProgramHasExited) {
    // The file mode's end and a failure after the stop give the semaphore
    // back; the program then ends on its own (reboots do nothing: the file
    // mode returns, the failure end finds no input device), so the device is
    // read after the process's exit, when any undo left behind has struck.
    struct Case {
        const char* name;
        const char* faults;
        int status;
    };
    for (const Case c :
         {Case{"file mode's end", "", 0},
          Case{"killapps failed", "killapps_status = 1\ninput_missing = 1\n", 255}}) {
        SCOPED_TRACE(c.name);
        Scenario s;
        const fs::path profile =
            s.profile(std::string("[faults]\nreboot_does_nothing = 1\n") + c.faults);
        const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--profile", profile.string()});
        ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
        EXPECT_EQ(r.status(), c.status);
        const json* cfg = r.semaphore(0xB012);
        ASSERT_NE(cfg, nullptr) << r.report["ipc"].dump();
        EXPECT_EQ((*cfg)["value"], 1) << cfg->dump();
        // Ten seconds after the reboot request the watchdog is switched on.
        const auto reboot = r.events("reboot");
        ASSERT_EQ(reboot.size(), 1u);
        const auto watchdog = r.events("watchdog");
        ASSERT_EQ(watchdog.size(), 2u);
        EXPECT_EQ(watchdog[1]["value"], 1);
        EXPECT_GE(watchdog[1]["t"].get<double>() - reboot[0]["t"].get<double>(), 9.5);
        if (c.status == 0) {
            EXPECT_TRUE(r.syslog_has("upgrader-1 completed!", kInfo));
        }
    }
}

TEST(ConfigurationSemaphore, HeldByTheWriterThroughoutItIsNeverGivenBack) {
    // The writer holds it longer than the whole run: the run goes on after
    // ten tries and ends without touching it.
    Scenario s;
    const fs::path profile =
        s.profile("[semaphores]\nsem1 = 0xB012,0,80\n[faults]\nreboot_does_nothing = 1\n");
    const DeviceRun r =
        s.upgrade(s.pack(default_pack()), {"--profile", profile.string()}, /*timeout=*/70);
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    EXPECT_EQ(r.status(), 0);
    EXPECT_TRUE(r.events("semaphore_released").empty());
    const json* cfg = r.semaphore(0xB012);
    ASSERT_NE(cfg, nullptr) << r.report["ipc"].dump();
    EXPECT_EQ((*cfg)["value"], 0) << cfg->dump();
}

// ---------------------------------------------------------------- failure end

TEST(FailureEnd, TheFallbackFlagRebootsWithThePlainCommand) {
    Scenario s;
    // A folder in the way of the reboot command's copy.
    const fs::path profile = s.profile(
        "[files]\nfile2 = /tmp/reboot/in-the-way\nfile2_text = x\n[faults]\nkillapps_status = "
        "1\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    const auto reboot = r.events("reboot");
    ASSERT_EQ(reboot.size(), 1u);
    EXPECT_TRUE(reboot[0].contains("via")) << reboot[0].dump();
    EXPECT_TRUE(r.syslog_has("Killapps Failed!", kErr));
}

TEST(FailureEnd, OnlyAPressOfTheRebootKeyRequestsTheRebootAgain) {
    Scenario s;
    // The watchdog is refused at once: the first request at about 0.1 s, the
    // key wait from about 10.1 s. Release, repeat and another key are
    // ignored; each press requests again (the second one is read after the
    // ten seconds that follow the first).
    const fs::path profile = s.profile(
        "[faults]\nwatchdog_refuse = -1\nreboot_does_nothing = 1\n[keys]\nkey1 = "
        "11.0,1,35,0\nkey2 = 11.2,1,35,2\nkey3 = 11.4,1,36,1\nkey4 = 11.6,1,35,1\nkey5 = "
        "15.0,1,35,1\n");
    const DeviceRun r =
        s.upgrade(s.pack(default_pack()), {"--profile", profile.string()}, /*timeout=*/25);
    ASSERT_EQ(r.end_kind(), "timeout") << r.dump_stdout();
    const auto reboot = r.events("reboot");
    ASSERT_EQ(reboot.size(), 3u) << r.dump_stdout();
    // The second request answers the press at 11.6 s: no earlier event (the
    // model gives none before its time), and not the press at 15.0 s. The
    // third answers that one, read no sooner than ten seconds after the
    // second request.
    const double second = reboot[1]["t"].get<double>();
    EXPECT_GE(second, 11.6);
    EXPECT_LT(second, 15.0);
    EXPECT_GE(reboot[2]["t"].get<double>(), second + 10.0);
    EXPECT_TRUE(r.syslog_has("Upgrade Failed!", kErr));
}

TEST(FailureEnd, NoInputDeviceEndsWith255AfterTheFirstRequest) {
    Scenario s;
    const fs::path profile =
        s.profile("[faults]\nwatchdog_refuse = -1\nreboot_does_nothing = 1\ninput_missing = 1\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()), {"--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    EXPECT_EQ(r.status(), 255);
    EXPECT_EQ(r.events("reboot").size(), 1u);
    EXPECT_GE(r.end()["at"].get<double>() - first_time(r, "reboot"), 9.5);
}

TEST(FailureEnd, AutoProvisioningStateCountsDownOnAFailure) {
    Scenario s;
    const fs::path profile = s.profile("[faults]\nkillapps_status = 1\n");
    const DeviceRun r = s.upgrade(s.pack(default_pack()),
                                  {"--mode", "shm", "--state", "1", "--profile", profile.string()});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_THAT(r.broadcasts(), ElementsAre("4/2", "4/3", "3/0"));
    EXPECT_EQ(r.syslog_count("Do ShowUpgradingAutop2FailedInfoWithID"), 10);
    EXPECT_FALSE(r.syslog_has("Killapps Failed!"));
    const auto reboot = r.events("reboot");
    ASSERT_EQ(reboot.size(), 1u);
    EXPECT_TRUE(reboot[0].contains("via"));
    // The memory semaphore was given back and the segment removed.
    EXPECT_TRUE(r.syslog_has("detach the shared memory", kInfo));
}

// ---------------------------------------------------------------- post-upgrade edits

struct EditCase {
    const char* name;
    const char* rom_version;  // installed before the upgrade
    bool retry_file;
    bool line_key8;
};

class PostUpgradeEdits : public ::testing::TestWithParam<EditCase> {};
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* kOddName = "x y;$(cd tmp;touch PWNED) 'q'.cfg";

TEST_P(PostUpgradeEdits, RetryFileAndLineKey8ByTheInstalledVersion) {
    const EditCase c = GetParam();
    Scenario s;
    const fs::path device = s.dir.path / "device";
    const fs::path profile = s.profile(
        std::string("[versions]\nRomVersion = ") + c.rom_version +
        "\n[files]\n"
        "file2 = /tmp/a.cfg\nfile2_text = Net.Server.Url = http://example\\nplain.a = 1\\n\n"
        "file3 = /tmp/b.conf\nfile3_text = plain.b = 2\\n\n"
        "file4 = /tmp/" +
        kOddName +
        "\nfile4_text = plain.odd = 3\\n\n"
        "file5 = /tmp/x.cfg.bak\nfile5_text = bak = 1\\n\n"
        "file6 = /tmp/d.cfg/inner\nfile6_text = inner = 1\\n\n"
        "file7 = /tmp/x.config\nfile7_text = config = 1\\n\n"
        "file8 = /config/etc/passwd\nfile8_text = x\n"
        "file9 = /config/upgrader_autop\nfile9_text = 1\n");
    // A link with a collected name, to a file that is not collected itself.
    const fs::path script = s.file("link.sh",
                                   "#!/bin/sh\necho 'linked = 1' > /tmp/target.txt\n"
                                   "ln -s /tmp/target.txt /tmp/l.cfg\n\"$@\"\n",
                                   true);
    const DeviceRun r =
        s.upgrade(s.pack(default_pack()),
                  {"--mode", "shm", "--profile", profile.string(), "--device", device.string(),
                   "--bind", script.string() + ":/opt/link.sh", "--wrap", "/bin/sh /opt/link.sh"});
    ASSERT_EQ(r.end_kind(), "reboot") << r.dump_stdout();
    EXPECT_EQ(r.file("/tmp/PWNED"), nullptr);
    EXPECT_NE(r.file("/tmp/target.txt"), nullptr);  // the link's target was made
    const std::string retry = testsupport::read_file(device / "config/autop_retry_save.cfg");
    const std::string keys =
        testsupport::read_file(device / "config/Phone/Key/ProgramableKey.conf");
    // Whatever the version: /config/etc/ after the check, the mark at the end.
    for (const char* path : {"/config/etc/passwd", "/config/upgrader_autop"}) {
        const json* f = r.file(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ((*f)["change"], "removed") << path;
    }
    EXPECT_TRUE(r.syslog_has("config_deleteLineKey8", kInfo));  // logged on every call
    if (c.line_key8) {
        // Line key 8 retired: its section header now names an unused section.
        EXPECT_EQ(keys.find("[ LINEKEY8 ]"), std::string::npos) << keys;
        EXPECT_NE(keys.find("LINEKEY8_NOUSED"), std::string::npos) << keys;
        EXPECT_NE(keys.find("[ LINEKEY9 ]"), std::string::npos) << keys;
    } else {
        EXPECT_NE(keys.find("[ LINEKEY8 ]"), std::string::npos) << keys;
        EXPECT_EQ(keys.find("LINEKEY8_NOUSED"), std::string::npos) << keys;
        EXPECT_FALSE(r.syslog_has("config_deleteLineKey8 excute"));
    }
    if (!c.retry_file) {
        EXPECT_EQ(r.file("/config/autop_retry_save.cfg"), nullptr);
        EXPECT_FALSE(r.syslog_has("config ok"));
        return;
    }
    // Three collected files, each followed by a line of two blanks, the URL
    // line blanked, then the auto-provisioning line.
    for (const char* line : {"plain.a = 1\n", "plain.b = 2\n", "plain.odd = 3\n"}) {
        EXPECT_NE(retry.find(line), std::string::npos) << line << retry;
    }
    for (const char* line : {"Url", "bak", "inner", "config", "linked"}) {
        EXPECT_EQ(retry.find(line), std::string::npos) << line << retry;
    }
    size_t blanks = 0;
    for (size_t at = retry.find("  \n"); at != std::string::npos; at = retry.find("  \n", at + 1)) {
        ++blanks;
    }
    EXPECT_GE(blanks, 3u) << retry;
    EXPECT_TRUE(retry.ends_with("Config.Autoprovision.Reboot.Enable = 1 \n")) << retry;
    EXPECT_TRUE(r.syslog_has("config ok", kErr));
}

INSTANTIATE_TEST_SUITE_P(Versions, PostUpgradeEdits,
                         ::testing::Values(EditCase{"Family59Before4", "59.0.3.10", true, true},
                                           EditCase{"Family58Before4", "58.1.3.0", true, false},
                                           EditCase{"Family59From4", "59.0.4.0", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- power cut

TEST(PowerCut, ASecondRunOnTheKeptDeviceCompletesTheUpgrade) {
    Scenario s;
    const fs::path device = s.dir.path / "device";
    const PackRecipe recipe = default_pack();
    const fs::path pack = s.pack(recipe);
    const fs::path cut = s.profile("[faults]\npower_cut_after_bytes = 2000\n", "cut.ini");
    const DeviceRun first =
        s.upgrade(pack, {"--profile", cut.string(), "--device", device.string()});
    ASSERT_EQ(first.end_kind(), "power_cut") << first.dump_stdout();
    EXPECT_LT(first.partition(1)["written_bytes"].get<long>(), 3001);
    const fs::path fine = s.profile("[faults]\npower_cut_after_bytes = -1\n", "fine.ini");
    const DeviceRun second =
        s.upgrade(pack, {"--profile", fine.string(), "--device", device.string()});
    ASSERT_EQ(second.end_kind(), "reboot") << second.dump_stdout();
    expect_burnt(second, 1, recipe.parts[0].content, kMtd1Size);
    expect_burnt(second, 2, recipe.parts[1].content, kMtd2Size);
}

// ---------------------------------------------------------------- crash signals

struct SignalCase {
    const char* name;
    int number;
    bool crash;
};

class CrashSignals : public ::testing::TestWithParam<SignalCase> {};
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(CrashSignals, LineThenStatusZeroOrTheSignalsOwnEnd) {
    const SignalCase c = GetParam();
    Scenario s;
    // The upgrader waits in its failure end (watchdog refused, reboots do
    // nothing) on the input device; once it holds the device it gets the signal.
    const fs::path profile = s.profile("[faults]\nwatchdog_refuse = -1\nreboot_does_nothing = 1\n");
    const std::string script = std::string("/basic/bin/upgrader /tmp/pack & p=$!\n") +
                               "until ls -l /proc/self/../$p/fd 2>/dev/null | grep -q event0; do "
                               "usleep 20000; done\n" +
                               "kill -" + c.name + " $p\nwait $p\necho \"upgrader status $?\"\n";
    const DeviceRun r = s.run({"--profile", profile.string()}, {"/bin/sh", "-c", script});
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    const int want = c.crash ? 128 + c.number : 0;
    EXPECT_TRUE(r.stdout_has("upgrader status " + std::to_string(want))) << r.dump_stdout();
    const std::string named = c.number == 1 ? "1" : std::string("SIG") + c.name;
    const std::string line = "Catch a signal " + named + ", thread id ";
    EXPECT_TRUE(r.stdout_has(line)) << r.dump_stdout();
    EXPECT_TRUE(r.syslog_has(line, kErr)) << r.dump_stdout();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignals,
                         ::testing::Values(SignalCase{"INT", 2, false}, SignalCase{"HUP", 1, false},
                                           SignalCase{"QUIT", 3, false},
                                           SignalCase{"SEGV", 11, true}, SignalCase{"BUS", 7, true},
                                           SignalCase{"ILL", 4, true}, SignalCase{"ABRT", 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bare-mode run whose burn logs a line per erase block over the whole chip
// (126 blocks of mtd2), with standard output on a file: the signal is sent
// once the file shows the burn has begun, while the program logs heavily.
// Reboots do nothing, so a run that ends its burn first does not end the
// device.
constexpr const char* kWholeChipProfile =
    "[flash]\nmtd2 = 0x90020000,0x90800000\n[faults]\nreboot_does_nothing = 1\n";

std::string run_until_burning_then(const std::string& signal, const std::string& log) {
    // The log removed first: an earlier run's lines must not pass for this
    // run's, which opens the file only once its shell has forked.
    return "rm -f " + log + "\n/basic/bin/upgrader /tmp/pack bare > " + log +
           " 2>/dev/null & p=$!\n" + "until grep -q 'erase done' " + log +
           " 2>/dev/null; do usleep 1000; done\n" + "kill -" + signal + " $p\nwait $p\n";
}

TEST(StopSignals, ASighupWhileTheProgramLogsHeavilyEndsItEveryTime) {
    // The stop line once went through stdio and syslog(3) inside the handler:
    // a signal taken while the main thread held syslog's lock hung the
    // process for good.
    constexpr int kRuns = 60;
    Scenario s;
    const fs::path profile = s.profile(kWholeChipProfile);
    const std::string script = "i=0\nwhile [ $i -lt " + std::to_string(kRuns) +
                               " ]; do\ni=$((i+1))\n" + run_until_burning_then("HUP", "/tmp/out") +
                               "echo \"run $i status $?\"\ndone\n";
    const DeviceRun r = s.run(
        {"--profile", profile.string(), "--bind", s.pack(default_pack()).string() + ":/tmp/pack"},
        {"/bin/sh", "-c", script}, /*timeout=*/80);
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    for (int k = 1; k <= kRuns; ++k) {
        EXPECT_TRUE(r.stdout_has("run " + std::to_string(k) + " status 0")) << k;
    }
    EXPECT_EQ(r.syslog_count("Catch a signal 1, thread id "), kRuns);
}

TEST(CrashConsole, WithStandardOutputOnAFileEveryCompleteLineIsKept) {
    Scenario s;
    const fs::path profile = s.profile(kWholeChipProfile);
    const std::string script = run_until_burning_then("SEGV", "/tmp/out") +
                               "echo '--- console'\ncat /tmp/out\necho '--- end'\n";
    const DeviceRun r = s.run(
        {"--profile", profile.string(), "--bind", s.pack(default_pack()).string() + ":/tmp/pack"},
        {"/bin/sh", "-c", script});
    ASSERT_EQ(r.end_kind(), "exit") << r.dump_stdout();
    std::string console;
    bool inside = false;
    for (const auto& l : r.report["stdout"]) {
        const std::string line = l.get<std::string>();
        if (line == "--- end") {
            inside = false;
        }
        if (inside) {
            console += line + "\n";
        }
        if (line == "--- console") {
            inside = true;
        }
    }
    // Every record the program sent to syslog was written to the console
    // first: each stands there in order, and the crash line on a line of its
    // own, last.
    size_t at = 0;
    int records = 0;
    for (const auto& rec : r.report["syslog"]) {
        std::string text = rec["text"].get<std::string>();
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        const size_t found = console.find(text, at);
        ASSERT_NE(found, std::string::npos) << "lost: " << text << "\n" << console.substr(at);
        at = found + text.size();
        ++records;
    }
    EXPECT_GT(records, 50);
    const std::string crash = "Catch a signal SIGSEGV, thread id ";
    const size_t line_start = console.rfind('\n', console.find(crash));
    ASSERT_NE(console.find(crash), std::string::npos) << console;
    EXPECT_EQ(console.compare(line_start + 1, 9, "upgrader "), 0)
        << console.substr(line_start + 1, 80);
    EXPECT_EQ(console.substr(console.size() - 2), " \n");
}

}  // namespace
