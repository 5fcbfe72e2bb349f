// devsim sweep on real upgrades: the upgrader in the simulator, packs from
// the pack tool, every cut point a device of its own.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/scenario.h"
#include "support/browser.h"
#include "support/junit.h"
#include "support/layouts.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using e2e::PackRecipe;
using e2e::Part;
using e2e::Scenario;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kInstalled = std::string(EXAMPLES_DIR) + "/installed.ini";

struct SweepRun {
    int status = -1;
    std::string out, err;
    json report;
};

std::vector<std::string> sweep_argv(const fs::path& pack, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {DEVSIM_BIN, "sweep", pack.string(), "--upgrader",
                                     UPGRADER_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// devsim sweep PACK OPTIONS --report, its work folders in the scenario's.
SweepRun sweep(Scenario& s, const fs::path& pack, std::vector<std::string> options,
               const std::string& name = "sweep") {
    const fs::path report = s.dir.path / (name + ".json");
    if (std::find(options.begin(), options.end(), "--report") == options.end()) {
        options.insert(options.end(), {"--report", report.string()});
    }
    SweepRun r;
    r.status = testsupport::run(sweep_argv(pack, options), s.dir.path / (name + ".out"),
                                s.dir.path / (name + ".err"), {"TMPDIR=" + s.dir.path.string()});
    r.out = testsupport::read_file(s.dir.path / (name + ".out"));
    r.err = testsupport::read_file(s.dir.path / (name + ".err"));
    r.report = json::parse(testsupport::read_file(report), nullptr, false);
    return r;
}

const json* cut_of(const SweepRun& r, const std::string& name) {
    for (const json& c : r.report["cuts"]) {
        if (c["cut"] == name) {
            return &c;
        }
    }
    return nullptr;
}

// The operations of a plain upgrade's report, counted from its timeline.
long operations_in(const json& report) {
    long n = 0;
    for (const json& e : report["timeline"]) {
        const std::string kind = e["kind"];
        if (kind == "erase") {
            n += e["length"].get<long>() / 0x10000;
        } else if (kind == "write") {
            n += e["requests"].get<long>();
        } else if (kind == "relocate" || kind == "env") {
            ++n;
        }
    }
    return n;
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The sweep's work folders, the devices' run folders.
        if (name.rfind("devsim-sweep.", 0) == 0 || name.rfind("devsim.", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

fs::path example_pack(Scenario& s) {
    const fs::path pack = s.dir.path / "example.rom";
    EXPECT_EQ(testsupport::run({ROMPACK_BIN, "build", std::string(EXAMPLES_DIR) + "/example.ini",
                                "-o", pack.string()},
                               s.dir.path / "rompack.out", s.dir.path / "rompack.err"),
              0);
    return pack;
}

// The example pack on the device with its old firmware: the ends, the
// kernel's burn, cuts inside its first erase and its write, the step
// between the two burns; the counts against a plain upgrade; the shares of
// the time; the page in a real browser.
TEST(Sweep, ExamplePackOnTheInstalledDevice) {
    Scenario s;
    const fs::path pack = example_pack(s);
    const fs::path page = s.dir.path / "sweep.html", junit = s.dir.path / "sweep.xml";
    const SweepRun r =
        sweep(s, pack,
              {"--profile", kInstalled, "--every", "40", "--jobs", "6", "--html", page.string(),
               "--junit", junit.string(), "--keep", (s.dir.path / "kept runs").string()});
    // It bricks the device: the gate fails, and the first line says so.
    ASSERT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.report.is_discarded()) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\na power cut at a random moment")),
              "FAIL: 30 of 37 cut points (bricked 30, data lost 0, stuck 0); worst: cut 2.25\n"
              "  (erasing mtd1 (kernel)): kernel torn");
    EXPECT_EQ(r.report["schema"], 3);
    EXPECT_EQ(r.report["version"], UPG_VERSION);
    EXPECT_EQ(r.report["clock"], "device");  // the batches' default
    EXPECT_EQ(r.report["judged_by"], "replay");
    EXPECT_EQ(r.report["inside"], 3);
    EXPECT_EQ(r.report["failing"], 30);
    EXPECT_EQ(r.report["pack_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(r.report["profile_sha256"].get<std::string>().size(), 64u);
    EXPECT_NE(r.report["pack_sha256"], r.report["profile_sha256"]);

    // The JUnit XML as a CI reads it: a case per cut point, the bricked ones failed.
    std::string error;
    const json x = testsupport::read_junit(junit, error);
    ASSERT_FALSE(x.is_discarded()) << error;
    EXPECT_EQ(x["tests"], 37);
    EXPECT_EQ(x["failures"], 30);
    ASSERT_EQ(x["cases"].size(), 37u);
    EXPECT_EQ(x["cases"][0]["name"], "cut 0 before the first operation");
    EXPECT_TRUE(x["cases"][0]["failure"].is_null());
    EXPECT_EQ(x["cases"][5]["name"], "cut 2.25 erasing mtd1 (kernel)");
    EXPECT_EQ(x["cases"][5]["failure"], "bricked: kernel torn");

    // A plain upgrade of the same pack on the same device counts as many.
    const e2e::DeviceRun plain = s.upgrade(pack, {"--profile", kInstalled});
    ASSERT_EQ(plain.end_kind(), "reboot") << plain.output;
    const long n = operations_in(plain.report);
    EXPECT_EQ(n, 91);  // one env line, 24 + 64 erased blocks, two write requests
    EXPECT_EQ(r.report["operations"], n);
    EXPECT_EQ(r.report["timeline"].size(), static_cast<size_t>(n));

    // Between the operations: 0, every 40th, each phase's ends; inside the
    // operation after each of them but the last, at 1/4, 1/2, 3/4.
    std::vector<std::string> cuts;
    for (const json& c : r.report["cuts"]) {
        cuts.push_back(c["cut"]);
        EXPECT_TRUE(c["power_cut_ops"].is_null()) << c.dump();  // no run cut it
    }
    ASSERT_EQ(cuts.size(), 37u);
    EXPECT_THAT(
        std::vector<std::string>(cuts.begin(), cuts.begin() + 9),
        ::testing::ElementsAre("0", "1.25", "1.5", "1.75", "1", "2.25", "2.5", "2.75", "2"));
    EXPECT_EQ(cuts.back(), "91");
    EXPECT_EQ((*cut_of(r, "0"))["outcome"], "untouched");
    EXPECT_EQ((*cut_of(r, std::to_string(n)))["outcome"], "complete");
    // Inside the kernel's first erase, after it, after its last: the
    // kernel torn, no retry (the device does not boot).
    for (const char* k : {"2.25", "2.5", "2.75", "2", "25"}) {
        SCOPED_TRACE(k);
        const json& c = *cut_of(r, k);
        const json& op = c["fraction"].get<double>() > 0 ? c["inside"] : c["after"];
        EXPECT_EQ(op["kind"], "erase");
        EXPECT_EQ(op["partition"], 1);
        EXPECT_EQ(c["outcome"], "bricked");
        EXPECT_EQ(c["partitions"]["at_cut"][1], "torn");
        EXPECT_TRUE(c["partitions"]["after_retry"].is_null());
    }
    EXPECT_EQ((*cut_of(r, "2.5"))["after"]["kind"], "env");  // inside op 2, after op 1
    EXPECT_EQ((*cut_of(r, "2.5"))["ops"], 1);
    // Inside the kernel's one write request: part of it programmed, torn.
    EXPECT_EQ((*cut_of(r, "26.5"))["inside"]["kind"], "write");
    EXPECT_EQ((*cut_of(r, "26.5"))["outcome"], "bricked");
    // The kernel written, the root file system still old: it boots, and
    // the retry finishes the upgrade.
    const json& between = *cut_of(r, "26");
    EXPECT_EQ(between["outcome"], "recovers");
    EXPECT_EQ(between["partitions"]["at_cut"][1], "new");
    EXPECT_EQ(between["partitions"]["at_cut"][2], "old");
    EXPECT_EQ(between["partitions"]["after_retry"][2], "new");
    EXPECT_EQ((*cut_of(r, "40"))["partitions"]["at_cut"][2], "torn");

    // The time: the profile gives the flash none, so the default timing's
    // 0.6 s an erased block; the 88 blocks are most of the upgrade's time,
    // and the cut points' spans cover it end to end.
    EXPECT_EQ(r.report["timing"]["source"], "default");
    const double seconds = r.report["device_seconds"];
    EXPECT_GT(seconds, 88 * 0.6);
    EXPECT_LT(seconds, 88 * 0.6 + 30);
    double covered = 0, shares = 0;
    for (const json& c : r.report["cuts"]) {
        EXPECT_DOUBLE_EQ(c["span"]["from"].get<double>(), covered) << c["cut"];
        covered = c["span"]["to"];
        shares += c["share"].get<double>();
    }
    EXPECT_DOUBLE_EQ(covered, seconds);
    EXPECT_NEAR(shares, 1.0, 1e-9);
    // The erases but the first eighth of each phase's first block (its cut
    // 1 or 26 stands for that, halfway to the cut a quarter into it), a
    // quarter of the write requests, the program's steps between blocks.
    const double bricked = r.report["shares"]["bricked"].get<double>() * seconds;
    EXPECT_GE(bricked, (88 - 0.25) * 0.6 - 1e-9);
    EXPECT_LT(bricked, 88 * 0.6 + 1.0);
    EXPECT_THAT(r.out, HasSubstr("\na power cut at a random moment of this upgrade: bricked 9"));

    EXPECT_THAT(r.out, HasSubstr("\n  2.25-25         25 % erasing mtd1 (kernel)      bricked    "
                                 "kernel torn\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  totals: untouched 5, complete 1, recovers 1, bricked 30, "
                                 "data lost 0, stuck 0\n"));
    // Every line within 80 columns.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
    }
    EXPECT_TRUE(leftovers(s.dir.path).empty());

    const testsupport::RenderedPage shown = testsupport::render_in_browser(page, 1300, 900);
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_THAT(shown.dom, HasSubstr("<figure id=\"timeline\"><svg"));
    size_t circles = 0;
    for (size_t at = 0; (at = shown.dom.find("class=\"cut o-", at)) != std::string::npos; ++at) {
        ++circles;
    }
    EXPECT_EQ(circles, cuts.size());
    EXPECT_THAT(shown.dom, HasSubstr("class=\"phase k-erase\""));
    EXPECT_THAT(shown.dom, HasSubstr("class=\"strip o-bricked\""));
    EXPECT_THAT(shown.dom, HasSubstr("id=\"legend\""));
    EXPECT_THAT(shown.dom, HasSubstr("<p id=\"shares\"><b>a power cut at a random moment"));
    // The kept runs linked from the page (relative, a space in the folder's
    // name encoded), and there: the reference run's report, console and
    // journal; a retry's report and console where one ran.
    size_t links = 0, expected_links = 3;
    for (size_t at = 0; (at = shown.dom.find("<a href=\"kept%20runs/", at)) != std::string::npos;
         ++at) {
        ++links;
    }
    for (const auto& [what, path] : r.report["kept_reference"].items()) {
        EXPECT_TRUE(fs::is_regular_file(s.dir.path / path.get<std::string>())) << path;
    }
    EXPECT_EQ(r.report["kept_reference"].size(), 3u);
    for (const json& c : r.report["cuts"]) {
        const json& kept = c["kept"];
        const bool retried = !c["partitions"]["after_retry"].is_null();
        ASSERT_EQ(kept.is_object(), retried) << c.dump();
        if (!retried) {
            continue;
        }
        for (const auto& [what, path] : kept.items()) {
            EXPECT_TRUE(fs::is_regular_file(s.dir.path / path.get<std::string>())) << path;
        }
        const json run = json::parse(
            testsupport::read_file(s.dir.path / kept["retry_report"].get<std::string>()));
        EXPECT_EQ(run["end"]["kind"], "reboot") << c["cut"];
        expected_links += 2;
    }
    EXPECT_EQ(links, expected_links);
    EXPECT_THAT(shown.dom, HasSubstr("<td>erasing mtd1 (kernel)</td><td><span class=\"dot\">"
                                     "</span>bricked</td><td>kernel torn</td>"));
    EXPECT_GE(testsupport::distinct_pixel_values(shown.screenshot, error), 16) << error;
}

// A burn of a partition the boot does not need, with a file payload placed
// before it: every cut in it recovers, and the same sweep again gives the
// same outcomes.
TEST(Sweep, ABurnTheBootDoesNotNeedRecoversAndTwoSweepsAgree) {
    Scenario s;
    PackRecipe recipe;
    recipe.parts.push_back({"flash", 6, "52.0.6.0", e2e::payload(5000, 6)});
    recipe.parts.push_back({"config", 255, "52.0.6.0", "[Phone]\nkey = value\n"});
    const fs::path pack = s.pack(recipe);
    // On the device clock: the device times, and so the shares, are the run's own.
    const std::vector<std::string> options = {"--profile", kInstalled, "--every", "6",
                                              "--jobs",    "8",        "--clock", "device"};
    // Recovering fails no sweep by default; a gate that names it does.
    const SweepRun first = sweep(s, pack, options, "first");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.substr(0, first.out.find('\n')),
              "PASS: none of 25 cut points ends bricked, data lost or stuck");
    std::vector<std::string> gated = options;
    gated.insert(gated.end(), {"--fail-on", "recovers,data-lost"});
    const SweepRun second = sweep(s, pack, gated, "second");
    ASSERT_EQ(second.status, 1) << second.err;
    EXPECT_THAT(second.out, HasSubstr("FAIL: 19 of 25 cut points (recovers 19, data lost 0)"));
    EXPECT_EQ(second.report["fail_on"], json({"recovers", "data lost"}));
    ASSERT_EQ(first.report["operations"], 18);  // one env line, 16 blocks, one write
    ASSERT_EQ(first.report["cuts"].size(), second.report["cuts"].size());
    for (size_t i = 0; i < first.report["cuts"].size(); ++i) {
        const json &a = first.report["cuts"][i], &b = second.report["cuts"][i];
        EXPECT_EQ(a["cut"], b["cut"]);
        EXPECT_EQ(a["outcome"], b["outcome"]) << a["cut"];
        EXPECT_EQ(a["partitions"], b["partitions"]) << a["cut"];
        // The same device times: each cut point stands for the same span. (The
        // run's end, the last one's end, is the device clock's reboot, which a
        // loaded host was once seen to put 10 ms later.)
        EXPECT_EQ(a["span"]["from"], b["span"]["from"]) << a["cut"];
        if (i + 1 < first.report["cuts"].size()) {
            EXPECT_EQ(a["span"]["to"], b["span"]["to"]) << a["cut"];
        }
        // In the burn of mtd6 (its erase, inside its write), short of its end.
        const long ops = a["ops"];
        const bool inside = a["fraction"].get<double>() > 0;
        if ((inside && ops >= 1) || (!inside && ops >= 2 && ops <= 17)) {
            EXPECT_EQ(a["outcome"], "recovers") << a["cut"];
            EXPECT_EQ(a["partitions"]["at_cut"][6], "torn") << a["cut"];
            EXPECT_EQ(a["partitions"]["after_retry"][6], "new") << a["cut"];
            EXPECT_EQ(a["config"]["at_cut"], "kept") << a["cut"];
        }
    }
    EXPECT_EQ(first.report["totals"]["recovers"], 19);
}

// The example pack for another OEM: the device (unprotected) takes its
// number, so the upgrade's first operation is the line "SW_OEM 17". A cut
// inside the line is judged by what the line holds then: the name or the
// blank alone keep the old value, a prefix of the value ("1") is neither
// value, and the environment is lost although the device boots.
TEST(Sweep, ACutInsideAnEnvironmentLineIsJudgedByWhatItHolds) {
    Scenario s;
    std::string manifest = testsupport::read_file(fs::path(EXAMPLES_DIR) / "example.ini");
    const size_t at = manifest.find("oem_id       = 0\n");
    ASSERT_NE(at, std::string::npos);
    manifest.replace(at, 17, "oem_id       = 17\n");
    s.file("oem.ini", manifest);
    for (const char* bin : {"kernel.bin", "rootfs.bin"}) {
        fs::copy_file(fs::path(EXAMPLES_DIR) / bin, s.dir.path / bin);
    }
    const fs::path pack = s.dir.path / "oem.rom";
    ASSERT_EQ(testsupport::run(
                  {ROMPACK_BIN, "build", (s.dir.path / "oem.ini").string(), "-o", pack.string()},
                  s.dir.path / "rompack.out", s.dir.path / "rompack.err"),
              0);
    const SweepRun r = sweep(s, pack,
                             {"--profile", kInstalled, "--inside", "9", "--every", "1000", "--jobs",
                              "6", "--clock", "device"});
    ASSERT_FALSE(r.report.is_discarded()) << r.err;
    ASSERT_EQ(r.report["timeline"][0]["kind"], "env");
    ASSERT_EQ(r.report["timeline"][0]["name"], "SW_OEM");
    // "SW_OEM 17" is 9 bytes: up to 0.8 of it, 7 bytes ("SW_OEM "); at 0.9, 8.
    for (const char* k : {"1.1", "1.5", "1.8"}) {
        SCOPED_TRACE(k);
        const json& c = *cut_of(r, k);
        EXPECT_EQ(c["outcome"], "untouched");
        EXPECT_EQ(c["env"]["at_cut"], "kept");
    }
    const json& torn = *cut_of(r, "1.9");
    EXPECT_EQ(torn["outcome"], "data lost");
    EXPECT_EQ(torn["env"]["at_cut"], "lost");
    EXPECT_EQ(torn["detail"], "env lost");
    EXPECT_TRUE(torn["bootable"]);
    // The whole line: the new number, and the retry burns the rest.
    const json& whole = *cut_of(r, "1");
    EXPECT_EQ(whole["outcome"], "recovers");
    EXPECT_EQ(whole["env"]["after_retry"], "new");
}

// A profile with flash timing: the axis is the device's own time, each
// erase as long as the chip held it, not the default timing.
TEST(Sweep, WithTheProfilesFlashTimingTheAxisIsTheDevicesOwnTime) {
    Scenario s;
    const fs::path timed = s.profile("[timing]\nerase_ms_per_block = 200\nwrite_us_per_kib = 0\n");
    const SweepRun r = sweep(s, s.pack(e2e::default_pack()),
                             {"--profile", timed.string(), "--every", "1000", "--inside", "1",
                              "--clock", "device", "--fail-on", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.report["timing"]["source"], "profile");
    size_t erases = 0;
    for (const json& op : r.report["timeline"]) {
        if (op["kind"] == "erase") {
            ++erases;
            EXPECT_NEAR(op["end"].get<double>() - op["start"].get<double>(), 0.2, 1e-6) << op;
        }
    }
    EXPECT_EQ(erases, 88u);
    const double seconds = r.report["device_seconds"];
    EXPECT_GT(seconds, 88 * 0.2);
    EXPECT_THAT(r.out, HasSubstr("the flash on the profile's timing"));
    // The one cut halfway through the kernel's first erase stands for the
    // middle half of it; the cuts before and after, for a quarter each.
    const json& inside = *cut_of(r, "2.5");
    EXPECT_NEAR(inside["share"].get<double>() * seconds, 0.1, 1e-6);
    EXPECT_NEAR(inside["span"]["from"].get<double>(),
                r.report["timeline"][1]["start"].get<double>() + 0.05, 1e-6);
}

// The same cut points, each judged alike: outcome, every partition, the
// environment and the configuration, at the cut and after the retry.
void expect_same_judgements(const SweepRun& a, const SweepRun& b) {
    ASSERT_EQ(a.report["cuts"].size(), b.report["cuts"].size());
    for (size_t i = 0; i < a.report["cuts"].size(); ++i) {
        const json &x = a.report["cuts"][i], &y = b.report["cuts"][i];
        ASSERT_EQ(x["cut"], y["cut"]);
        SCOPED_TRACE("cut " + x["cut"].get<std::string>());
        for (const char* field : {"outcome", "detail", "partitions", "env", "config", "lost"}) {
            EXPECT_EQ(x[field], y[field]) << field;
        }
    }
}

// A cut point's device built from the reference run's journal is the device
// a live power cut there leaves: both ways judge alike, between operations
// and inside them (torn blocks, requests, lines), on the example pack on the
// installed device and on a pack that swaps partitions 3 and 4 in place.
TEST(Sweep, ReplayedAndLiveCutsAreJudgedAlike) {
    Scenario s;
    s.file("mtd3.img", e2e::payload(65536, 33));
    s.file("mtd4.img", e2e::payload(524288, 44));
    PackRecipe swapped = e2e::default_pack();
    swapped.parts.push_back({"layout", 255, "52.0.6.0", testsupport::kSwappedLayout});
    const struct {
        const char* name;
        fs::path pack;
        std::string profile;
        const char* every;
    } packs[] = {
        {"example", example_pack(s), kInstalled, "8"},
        {"swapped", s.pack(swapped),
         s.profile("[flash]\nmtd3_image = mtd3.img\nmtd4_image = mtd4.img\n", "swapped.ini")
             .string(),
         "3"},
    };
    for (const auto& p : packs) {
        SCOPED_TRACE(p.name);
        const std::vector<std::string> options = {"--profile", p.profile, "--every", p.every,
                                                  "--jobs",    "6",       "--clock", "device"};
        std::vector<std::string> live = options;
        live.push_back("--by-runs");
        const SweepRun replayed = sweep(s, p.pack, options, std::string(p.name) + "-replay");
        const SweepRun runs = sweep(s, p.pack, live, std::string(p.name) + "-runs");
        ASSERT_FALSE(replayed.report.is_discarded()) << replayed.err;
        ASSERT_FALSE(runs.report.is_discarded()) << runs.err;
        EXPECT_EQ(replayed.report["judged_by"], "replay");
        EXPECT_EQ(runs.report["judged_by"], "runs");
        expect_same_judgements(replayed, runs);
        size_t inside = 0;
        for (const json& c : runs.report["cuts"]) {
            inside += c["fraction"].get<double>() > 0;
        }
        EXPECT_GT(inside, 0u);
    }
    EXPECT_TRUE(leftovers(s.dir.path).empty());
}

TEST(Sweep, BadInputIsOneLineAndStatusTwo) {
    Scenario s;
    const fs::path pack = s.pack(e2e::default_pack());
    const fs::path cutting = s.profile("[faults]\npower_cut_after_blocks = 3\n", "cut.ini");
    const fs::path unknown = s.profile("[faults]\npower_cut_after_op = 3\n", "bad.ini");
    const fs::path needs = s.profile("[boot]\nneeds = 0,1,1\n", "needs.ini");
    struct Case {
        std::vector<std::string> options;
        const char* says;
    } cases[] = {
        {{"--every", "0"}, "--every"},
        {{"--jobs", "0"}, "--jobs"},
        {{"--jobs", "100000"}, "--jobs"},
        {{"--inside", "100"}, "--inside"},
        {{"--mode", "usb"}, "--mode"},
        {{"--profile", cutting.string()}, "cuts the power itself"},
        {{"--profile", unknown.string()}, "power_cut_after_op"},
        {{"--profile", needs.string()}, "each once"},
        {{"--report", (s.dir.path / "no/such/r.json").string()}, "no/such/r.json"},
        {{"--html", s.dir.path.string()}, s.dir.path.c_str()},
        {{"--timeout", "86401"}, "--timeout 86401: give 0 (none) to 86400 seconds"},
        {{"--fail-on", "bricked,lost"}, "--fail-on bricked,lost: give outcomes"},
        {{"--fail-on", ""}, "--fail-on : give outcomes"},
        {{"--junit", (s.dir.path / "no/such/j.xml").string()}, "no/such/j.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const SweepRun r = sweep(s, pack, c.options, "bad");
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    const SweepRun missing = sweep(s, s.dir.path / "none.rom", {}, "missing");
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(leftovers(s.dir.path).empty());
}

// What the device makes of the pack comes first: a pack it refuses is no
// sweep (named, status 3), a file that is no pack is bad input, and a sweep
// of erased partitions says what its outcomes are worth.
TEST(Sweep, ARefusedPackANonPackAndAnErasedDeviceAreNamed) {
    Scenario s;
    PackRecipe other = e2e::default_pack();
    other.device_id = 53;
    const fs::path refused = s.pack(other);
    const fs::path junk = s.dir.path / "junk.rom";
    testsupport::write_file(junk, e2e::payload(4096, 3));
    const struct {
        fs::path pack;
        std::vector<std::string> options;
        int status;
        const char* says;
    } cases[] = {
        {refused, {"--profile", kInstalled}, 3, "devsim sweep: the device refuses "},
        {junk, {"--profile", kInstalled}, 2, "not a ROM pack the device can read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const SweepRun r = sweep(s, c.pack, c.options, "refused");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const SweepRun erased = sweep(s, s.pack(e2e::default_pack()), {"--every", "1000"}, "erased");
    EXPECT_EQ(erased.status, 1) << erased.err;  // a cut inside an erase tears a block
    EXPECT_EQ(erased.report["erased_before"], true);
    // After the answer and the shares, wrapped at 80 columns.
    const size_t second = erased.out.find("\nnote: ") + 1;
    std::string note = erased.out.substr(second, erased.out.find("\ndevsim sweep:") - second);
    for (size_t at; (at = note.find("\n  ")) != std::string::npos;) {
        note.replace(at, 3, " ");
    }
    EXPECT_EQ(note,
              "note: every partition this upgrade writes was erased before it (the built-in "
              "device); erasing an erased partition tears nothing between its blocks (only a "
              "cut inside a block's erase does), so these are not the outcomes of a device in "
              "the field: give --profile with the old firmware (examples/installed.ini) to "
              "sweep one");
    EXPECT_TRUE(leftovers(s.dir.path).empty());
}

// Interrupted while its devices run: every device ended, every folder gone.
TEST(Sweep, AnInterruptionEndsEveryDeviceAndLeavesNothing) {
    Scenario s;
    const fs::path pack = s.pack(e2e::default_pack());
    const pid_t pid =
        testsupport::spawn(sweep_argv(pack, {"--jobs", "4", "--by-runs"}), s.dir.path / "out",
                           s.dir.path / "err", {"TMPDIR=" + s.dir.path.string()});
    ASSERT_GT(pid, 0);
    // The cut points' devices are being made once their folders exist.
    ASSERT_TRUE(testsupport::poll_until(
        [&] {
            for (const auto& e : fs::directory_iterator(s.dir.path)) {
                if (e.path().filename().string().rfind("devsim-sweep.", 0) == 0 &&
                    fs::exists(e.path() / "cut1")) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60)));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(testsupport::wait_status(pid), 128 + SIGTERM);
    EXPECT_THAT(testsupport::read_file(s.dir.path / "err"), HasSubstr("interrupted"));
    EXPECT_TRUE(leftovers(s.dir.path).empty());
}

}  // namespace
