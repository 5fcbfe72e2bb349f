// The fleet trial: devsim trial runs the real upgrader on a fresh simulated
// device per kind of a fleet and judges each run from its report. A fleet of
// kinds that ends in every verdict, its totals, expectations and exit status;
// fleet files that are refused; shards whose merge is the report of one run;
// the page in a real browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/browser.h"
#include "support/junit.h"
#include "support/layouts.h"
#include "support/process.h"
#include "tools/devsim/trial/fleet.h"
#include "tools/devsim/trial/outcome.h"
#include "tools/devsim/trial/trial_page.h"
#include "tools/devsim/trial/trial_report.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The example pack with a flash layout that swaps partitions 3 and 4
// (testsupport::kSwappedLayout): a device whose kernel cannot move
// partitions then burns the kernel only.
using testsupport::kSwappedLayout;

class Trial : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

    fs::path file(const std::string& name, const std::string& text) {
        const fs::path p = dir_.path / name;
        fs::create_directories(p.parent_path());
        testsupport::write_file(p, text);
        return p;
    }

    // The example pack, with the layout payload when asked.
    fs::path pack(bool layout) {
        const fs::path src = dir_.path / "pack";
        fs::create_directories(src);
        for (const char* f : {"kernel.bin", "rootfs.bin"}) {
            fs::copy_file(fs::path(EXAMPLES_DIR) / f, src / f,
                          fs::copy_options::overwrite_existing);
        }
        std::string manifest = testsupport::read_file(fs::path(EXAMPLES_DIR) / "example.ini");
        if (layout) {
            testsupport::write_file(src / "layout.conf", kSwappedLayout);
            manifest +=
                "\n[partition.3]\nkind = layout\nid = 255\nversion = 52.0.6.0\n"
                "process_type = 0\ndata_type = 0\nfile = layout.conf\n";
        }
        testsupport::write_file(src / "pack.ini", manifest);
        const fs::path out = dir_.path / (layout ? "layout.rom" : "example.rom");
        EXPECT_EQ(testsupport::run(
                      {ROMPACK_BIN, "build", (src / "pack.ini").string(), "-o", out.string()},
                      (dir_.path / "rompack.out").string(), (dir_.path / "rompack.err").string()),
                  0)
            << testsupport::read_file(dir_.path / "rompack.err");
        return out;
    }

    // Runs devsim with args; its exit status, stdout in out_, stderr in err_.
    int devsim(std::vector<std::string> args) {
        args.insert(args.begin(), DEVSIM_BIN);
        const std::string out = (dir_.path / "devsim.out").string(),
                          err = (dir_.path / "devsim.err").string();
        const int status = testsupport::run(args, out, err, {"TMPDIR=" + dir_.path.string()});
        out_ = testsupport::read_file(out);
        err_ = testsupport::read_file(err);
        return status;
    }

    static json read_json(const fs::path& p) {
        return json::parse(testsupport::read_file(p), nullptr, false);
    }

    testsupport::TempDir dir_{"devsim-trial"};
    std::string out_, err_;
};

const json& record(const json& report, const std::string& name) {
    for (const json& r : report["records"]) {
        if (r["name"] == name) {
            return r;
        }
    }
    static const json none;
    ADD_FAILURE() << "no record " << name;
    return none;
}

std::vector<int> partitions(const json& list) {
    std::vector<int> out;
    for (const json& p : list) {
        out.push_back(p["partition"].get<int>());
    }
    return out;
}

// A fleet file read into its kinds: matrices make every combination (the
// first key slowest) named by what varies, comments end where they start,
// profiles are found beside the fleet file.
TEST_F(Trial, AFleetFileMakesItsKinds) {
    file("profiles/office.ini", "[faults]\nkillapps_status = 0\n");
    const fs::path fleet = file("fleet.ini",
                                "; the fleet\n"
                                "[device.office-52]\n"
                                "profile = profiles/office.ini   ; relative to this file\n"
                                "count = 1200\n"
                                "expect = refused -95\n"
                                "versions.hwver = 52.0.1.4.18.0.0.1 ; a revision\n"
                                "[matrix.old]\n"
                                "env.Mtd2Version = 52.0.4.1 | 52.0.5.210\n"
                                "versions.RomVersion = 52.0.3.10 | 52.0.5.210\n"
                                "env.SW_OEM = 7\n"
                                "count = 10\n");
    devsim::trial::Fleet f;
    std::string error;
    ASSERT_TRUE(devsim::trial::read_fleet(fleet.string(), f, error)) << error;
    ASSERT_EQ(f.kinds.size(), 5u);
    const auto& office = f.kinds[0];
    EXPECT_EQ(office.name, "device.office-52");
    EXPECT_EQ(office.profile, (dir_.path / "profiles/office.ini").lexically_normal().string());
    EXPECT_EQ(office.count, 1200);
    ASSERT_TRUE(office.expect.has_value());
    EXPECT_EQ(office.expect->text(), "refused -95");
    EXPECT_EQ(office.settings, (std::vector<std::pair<std::string, std::string>>{
                                   {"versions.hwver", "52.0.1.4.18.0.0.1"}}));
    std::vector<std::string> names;
    for (size_t i = 1; i < f.kinds.size(); ++i) {
        names.push_back(f.kinds[i].name);
        EXPECT_EQ(f.kinds[i].count, 10);
        EXPECT_EQ(f.kinds[i].index, i);
        EXPECT_EQ(f.kinds[i].settings.back(),
                  (std::pair<std::string, std::string>{"env.SW_OEM", "7"}));
    }
    EXPECT_THAT(
        names,
        ElementsAre("matrix.old[env.Mtd2Version=52.0.4.1,versions.RomVersion=52.0.3.10]",
                    "matrix.old[env.Mtd2Version=52.0.4.1,versions.RomVersion=52.0.5.210]",
                    "matrix.old[env.Mtd2Version=52.0.5.210,versions.RomVersion=52.0.3.10]",
                    "matrix.old[env.Mtd2Version=52.0.5.210,versions.RomVersion=52.0.5.210]"));
    EXPECT_EQ(f.kinds[2].settings[0].second, "52.0.4.1");
    EXPECT_EQ(f.kinds[2].settings[1].second, "52.0.5.210");
}

// A bad fleet file stops the trial before any device runs: one line naming
// the file, the line, the section, the key and the value; exit status 2.
TEST_F(Trial, BadFleetFilesAreRefusedWithTheirLine) {
    const fs::path rom = pack(false);
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"[devices.a]\n",
         "line 1: [devices.a]: unknown section (give [device.NAME] or [matrix.NAME])"},
        {"[device.a]\ncolour = red\n", "line 2: [device.a] colour = 'red': unknown key"},
        {"[device.a]\nfault.killapps_status = 1\n",
         "line 2: [device.a] fault.killapps_status = '1': unknown section [fault] of a profile"},
        {"[device.a]\nfaults.killapps = 1\n",
         "line 2: [device.a] faults.killapps = '1': unknown key killapps of a profile's [faults]"},
        {"[device.a]\ncount = 2\ncount = 3\n",
         "line 3: [device.a] count = '3': given twice (also on line 2)"},
        {"[device.a]\n[device.a]\n", "line 2: [device.a]: given twice"},
        {"[matrix.m]\nenv.SW_OEM =\n",
         "line 2: [matrix.m] env.SW_OEM = '': no alternative: a matrix of 0 combinations"},
        {"[matrix.m]\ncount = 3\n", "line 1: [matrix.m]: a matrix of 0 combinations"},
        {"[matrix.m]\nenv.SW_OEM = 1 | | 2\n",
         "[matrix.m] env.SW_OEM = '1 | | 2': an empty alternative"},
        {"[device.a]\nprofile = missing.ini\n", "line 2: [device.a] profile = 'missing.ini': "},
        {"[device.a]\ncount = 0\n", "[device.a] count = '0': expected a number of devices"},
        {"[device.a]\nexpect = fine\n", "[device.a] expect = 'fine': expected upgraded, refused"},
        {"[device.a/../b]\n", "[device.a/../b]: a NAME of letters"},
        {"count = 1\n", "line 1: count = '1': a key before any [section]"},
        {"; nothing\n", "no [device.NAME] or [matrix.NAME] section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path fleet = file("bad.ini", c.text);
        EXPECT_EQ(devsim({"trial", rom.string(), "--fleet", fleet.string(), "--report",
                          (dir_.path / "bad.json").string()}),
                  2);
        EXPECT_THAT(err_, HasSubstr("devsim: fleet " + fleet.string() + ": "));
        EXPECT_THAT(err_, HasSubstr(c.expect));
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_FALSE(fs::exists(dir_.path / "bad.json"));
        EXPECT_FALSE(fs::exists(dir_.path / "bad.runs"));
    }
    const fs::path fine = file("fine.ini", "[device.a]\n");
    for (const char* shard : {"0/2", "3/2", "1/0", "1/2x", "-1/2"}) {
        EXPECT_EQ(devsim({"trial", rom.string(), "--fleet", fine.string(), "--shard", shard}), 2)
            << shard;
        EXPECT_THAT(err_, HasSubstr("--shard")) << shard;
    }
    // The runs' options, judged as every subcommand judges them.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--timeout", "-1"}, {"--timeout", "86401"}, {"--upgrader", ""}}) {
        std::vector<std::string> args = {"trial", rom.string(), "--fleet", fine.string()};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(devsim(args), 2) << options[0];
        EXPECT_THAT(err_, HasSubstr("devsim: " + options[0] + " "));
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    }
}

// Every verdict on one fleet: the pack on its own family (upgraded, with the
// layout's moves), another family (refused -95), an older version (mtd2 of
// the same version skipped), the same version (no upgrade -86), a held
// process semaphore (no upgrade), a held burn semaphore after the stop of the
// applications (stranded), a kernel that cannot move partitions (the
// kernel only), a failing killapps (failed -192), a profile value the
// simulator refuses (error), and one kind expected wrongly: exit status 1.
TEST_F(Trial, EveryVerdictWithItsCountsExpectationsAndPage) {
    const fs::path rom = pack(true);
    const fs::path fleet =
        file("fleet.ini",
             "[device.own]\ncount = 1000\nexpect = upgraded\n"
             "[device.family-60]\nversions.hwver = 60.0.1.3.18.0.0.1\n"
             "count = 200\nexpect = refused -95\n"
             "[device.older]\nversions.RomVersion = 52.0.3.10\n"
             "env.Mtd2Version = 52.0.6.0\ncount = 30\nexpect = upgraded\n"
             "[device.same]\nversions.RomVersion = 52.0.6.0\ncount = 50\n"
             "expect = no upgrade -86\n"
             "[device.busy]\nsemaphores.sem1 = 0xC002,0,60\ncount = 5\n"
             "expect = no upgrade\n"
             "[device.burn-held]\nsemaphores.sem1 = 0xC004,0,60\ncount = 3\n"
             "expect = stranded\n"
             "[device.no-moves]\nfaults.relocation_supported = 0\n"
             "expect = upgraded\n"
             "[device.killapps]\nfaults.killapps_status = 1\nexpect = failed -192\n"
             "[device.bad-value]\nfaults.killapps_status = 300\nexpect = error\n"
             "[device.hoped]\nversions.hwver = 60.0.1.3.18.0.0.1\n"
             "expect = upgraded\n");
    const fs::path report = dir_.path / "out/trial.json", html = dir_.path / "out/trial.html",
                   junit = dir_.path / "out/trial.xml";
    fs::create_directories(report.parent_path());
    ASSERT_EQ(devsim({"trial", rom.string(), "--fleet", fleet.string(), "--jobs", "9", "--report",
                      report.string(), "--html", html.string(), "--junit", junit.string()}),
              1)
        << out_ << err_;
    const json r = read_json(report);
    ASSERT_TRUE(r.is_object()) << testsupport::read_file(report);
    ASSERT_EQ(r["records"].size(), 10u);
    EXPECT_EQ(r["trial"]["version"], UPG_VERSION);

    // The JUnit XML as a CI reads it: a case per kind, the one unexpected failed.
    std::string error;
    const json x = testsupport::read_junit(junit, error);
    ASSERT_FALSE(x.is_discarded()) << error;
    EXPECT_EQ(x["tests"], 10);
    EXPECT_EQ(x["failures"], 1);
    for (const json& c : x["cases"]) {
        EXPECT_EQ(c["failure"].is_null(), c["name"] != "device.hoped") << c.dump();
        if (c["name"] == "device.hoped") {
            EXPECT_EQ(c["failure"], "expected upgraded, got refused -95");
        }
    }

    const json& own = record(r, "device.own");
    EXPECT_EQ(own["verdict"], "upgraded");
    EXPECT_EQ(own["count"], 1000);
    EXPECT_THAT(partitions(own["burnt"]), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(own["burnt"][0]["why"], "installed 52.0.5.210, the pack's 52.0.6.0");
    EXPECT_EQ(own["burnt"][2]["why"], "its saved blocks written back after a move");
    EXPECT_EQ(own["files_placed"][0]["path"], "/tmp/mtd.conf");
    EXPECT_TRUE(own["reboot_at"].is_number());
    EXPECT_EQ(own["env_rewrites"], 1);  // SW_OEM written with the 0 it had
    ASSERT_TRUE(own["report"].is_string());
    const json full = read_json(report.parent_path() / own["report"].get<std::string>());
    ASSERT_TRUE(full.is_object());
    EXPECT_EQ(full["upgrade"]["check"], "accepted");

    const json& family = record(r, "device.family-60");
    EXPECT_EQ(family["verdict"], "refused");
    EXPECT_EQ(family["code"], -95);
    EXPECT_EQ(family["result"], "UPD_MSG_MACHINE_ID_ERR");
    EXPECT_EQ(family["log_line"], "rom pack check failed! ID:-95");
    EXPECT_EQ(family["failure_page"], "Rom check Failed!");
    EXPECT_TRUE(family["burnt"].empty());

    const json& older = record(r, "device.older");
    EXPECT_EQ(older["verdict"], "upgraded");
    EXPECT_THAT(partitions(older["burnt"]), ElementsAre(1, 3, 4));
    ASSERT_EQ(older["skipped"].size(), 1u);
    EXPECT_EQ(older["skipped"][0]["partition"], 2);
    EXPECT_EQ(older["skipped"][0]["why"], "the same version (52.0.6.0) is installed");

    const json& same = record(r, "device.same");
    EXPECT_EQ(same["verdict"], "no upgrade");
    EXPECT_EQ(same["code"], -86);
    EXPECT_EQ(same["result"], "UPD_MSG_ROM_VERSION_SAME");
    EXPECT_TRUE(same["burnt"].empty());
    EXPECT_EQ(partitions(same["skipped"]), (std::vector<int>{1, 2}));

    const json& busy = record(r, "device.busy");
    EXPECT_EQ(busy["verdict"], "no upgrade");
    EXPECT_EQ(busy["code"], nullptr);
    EXPECT_EQ(busy["log_line"], "lock upgrader_process failed");
    EXPECT_EQ(busy["reboot_at"], nullptr);

    // Kept out of the flash after the applications were stopped: no burn,
    // no reboot, and nothing starts them again.
    const json& held = record(r, "device.burn-held");
    EXPECT_EQ(held["verdict"], "stranded");
    EXPECT_EQ(held["log_line"], "lock burn_flash_semid failed");
    EXPECT_TRUE(held["burnt"].empty());
    EXPECT_EQ(held["reboot_at"], nullptr);
    EXPECT_THAT(held["warnings"].dump(), HasSubstr("the applications were stopped"));

    const json& no_moves = record(r, "device.no-moves");
    EXPECT_EQ(no_moves["verdict"], "upgraded");
    EXPECT_THAT(partitions(no_moves["burnt"]), ElementsAre(1));
    ASSERT_EQ(no_moves["skipped"].size(), 1u);
    EXPECT_THAT(no_moves["skipped"][0]["why"].get<std::string>(), HasSubstr("kernel only"));

    const json& killapps = record(r, "device.killapps");
    EXPECT_EQ(killapps["verdict"], "failed");
    EXPECT_EQ(killapps["code"], -192);
    EXPECT_EQ(killapps["failure_page"], "Killapps Failed!");
    EXPECT_EQ(killapps["log_line"], "killapps failed!");

    const json& bad = record(r, "device.bad-value");
    EXPECT_EQ(bad["verdict"], "error");
    EXPECT_EQ(bad["log_line"],
              "[device.bad-value] faults.killapps_status = '300': expected a number from 0 to 255");
    EXPECT_EQ(bad["report"], nullptr);

    // Expectations: all but one hold; the one is listed, and exit status 1.
    for (const json& k : r["records"]) {
        EXPECT_EQ(k["expectation_met"], k["name"] != "device.hoped") << k["name"];
    }
    EXPECT_EQ(r["unexpected"], json::array({"device.hoped"}));
    EXPECT_THAT(out_, HasSubstr("1 kind ended otherwise than expected:\n"
                                "  device.hoped: expected upgraded, got refused -95\n"));

    // Totals weighted by count: 1000 + 30 + 1 upgrade of 1292.
    const json& t = r["totals"];
    EXPECT_EQ(t["devices"], 1292);
    EXPECT_EQ(t["verdicts"]["upgraded"]["devices"], 1031);
    EXPECT_EQ(t["verdicts"]["refused"]["devices"], 201);
    EXPECT_EQ(t["verdicts"]["refused"]["kinds"], 2);
    EXPECT_EQ(t["verdicts"]["no upgrade"]["devices"], 55);
    EXPECT_EQ(t["verdicts"]["stranded"]["devices"], 3);
    // The answer first, wrapped at 80 columns; every line within them.
    std::string answer = out_.substr(0, out_.find("\nkind "));
    for (size_t at; (at = answer.find("\n  ")) != std::string::npos;) {
        answer.replace(at, 3, " ");
    }
    EXPECT_THAT(
        answer,
        testing::StartsWith(
            "1 031 of 1 292 devices upgrade; 201 refuse: -95, hardware family; "
            "1 fail: -192, killapps; 3 are stranded, their applications "
            "stopped: \"lock burn_flash_semid failed\"; 55 get no upgrade: 50 -86 (the same "
            "version), 5 \"lock upgrader_process failed\"; 1 could not be made"));
    for (size_t at = 0, end; (end = out_.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LE(end - at, 80u) << out_.substr(at, end - at);
    }
    // The table: a row per kind with its burnt partitions and reboot time.
    EXPECT_THAT(out_, testing::ContainsRegex(
                          "device.own +1 000 +upgraded +mtd1 mtd2 mtd3 mtd4 +[0-9.]+ s\n"));
    EXPECT_THAT(out_, testing::ContainsRegex("device.family-60 +200 +refused -95 +- +[0-9.]+ s\n"));
    EXPECT_THAT(out_, testing::ContainsRegex("device.burn-held +3 +stranded +- +-\n"));

    // The page, in a real browser: every part present, and drawn.
    const testsupport::RenderedPage page = testsupport::render_in_browser(html, 1400, 1600);
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_THAT(page.dom, HasSubstr("id=\"chart\""));
    EXPECT_THAT(page.dom, HasSubstr("id=\"unexpected\""));
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(page.dom, HasSubstr("<tr id=\"kind-" + std::to_string(i) + "\"")) << i;
        EXPECT_THAT(page.dom, HasSubstr("<div class=\"card\" id=\"run-" + std::to_string(i) + "\""))
            << i;
    }
    for (const char* cell : {"c-good verdict", "c-warn verdict", "c-bad verdict", "c-info verdict",
                             "c-idle verdict", "c-stop verdict"}) {
        EXPECT_THAT(page.dom, HasSubstr(cell));
    }
    // The one failed device of 1 292 stays in sight on the totals' bar.
    const std::smatch failed = [&] {
        std::smatch m;
        std::regex_search(page.dom, m,
                          std::regex("width=\"([0-9.]+)\" height=\"28\" class=\"f-bad\"><title>"
                                     "failed: 1 devices"));
        return m;
    }();
    ASSERT_EQ(failed.size(), 2u) << "no segment of the failed device on the bar";
    EXPECT_GE(std::stod(failed[1]), 8.0);
    EXPECT_THAT(page.dom, HasSubstr("aria-label=\"flash map of device.no-moves\""));
    EXPECT_THAT(page.dom, HasSubstr("aria-label=\"timeline of device.own\""));
    // Each kind's run report linked from its row, from the page's folder.
    size_t links = 0, reports = 0;
    for (size_t at = 0;
         (at = page.dom.find("<a class=\"report\" href=\"", at)) != std::string::npos; ++at) {
        const size_t from = at + std::string("<a class=\"report\" href=\"").size();
        const std::string href = page.dom.substr(from, page.dom.find('"', from) - from);
        EXPECT_TRUE(fs::is_regular_file(html.parent_path() / href)) << href;
        ++links;
    }
    for (const json& k : r["records"]) {
        reports += k["report"].is_string() ? 1 : 0;
    }
    EXPECT_EQ(links, reports);
    EXPECT_EQ(reports, 9u);  // every kind but the one whose device could not be made
    const long values = testsupport::distinct_pixel_values(page.screenshot, error);
    ASSERT_GE(values, 0) << error;
    EXPECT_GT(values, 100) << page.screenshot;
}

// The warnings a run's report gives rise to, on reports made for the case:
// an empty payload that erases its partition, a burnt partition unlike its
// payload, a write with no payload, writes over unerased bits, a moved
// partition never written back, the device's own warning lines.
TEST(TrialOutcome, WarningsOfARun) {
    using devsim::PackPayload;
    using devsim::PartitionReport;
    const auto partition = [](int index, long long erased, long long written,
                              std::optional<PackPayload> payload) {
        PartitionReport p;
        p.index = index;
        p.region = {static_cast<uint64_t>(index) * 65536, static_cast<uint64_t>(index + 1) * 65536};
        p.erased_blocks = erased;
        p.written_bytes = written;
        p.nor_violations = index == 5 ? 3 : 0;
        p.pack_payload = payload;
        return p;
    };
    const auto payload = [](uint32_t number, uint64_t size, bool matches) {
        return PackPayload{number, size, true, true, "x", matches};
    };
    devsim::RunReport report;
    report.end = {"reboot", std::nullopt, std::nullopt, 5.0};
    report.syslog = {
        {1.0, 4, 1, "upgrader pid2,tid2,l4: upgrader_tool_check x is not this pack's tool"}};
    report.timeline = {{1.0, "relocate", {{"partition", 3}}}, {4.0, "reboot", {{"args", ""}}}};
    report.partitions = {partition(1, 24, 0, payload(1, 0, false)),
                         partition(2, 64, 4096, payload(2, 4096, false)),
                         partition(3, 0, 0, std::nullopt), partition(5, 1, 10, std::nullopt)};
    report.upgrade = devsim::UpgradeFacts{"", "file", "accepted", {}, {}, {}};
    const json out = devsim::trial::judge_upgrade_report(report);
    EXPECT_EQ(out["verdict"], "upgraded");
    EXPECT_THAT(
        out["warnings"],
        ElementsAre(
            "erases mtd1 entirely (the pack's payload for it is empty)",
            "mtd2 does not hold the pack's payload 2 after the burn",
            "mtd5 written though the pack has no payload for it",
            "mtd5: 3 writes over bits that were not erased",
            "mtd3 was moved to its new region, but its saved blocks were never written back",
            "device: upgrader_tool_check x is not this pack's tool"));
}

// The rows name what a kind's run did: a partition a power cut left half
// burnt is torn, a partition whose erase the flash refused says so, and a
// kind's warnings stand under its row.
TEST(TrialOutcome, RowsNameTornPartitionsFailedErasesAndWarnings) {
    using devsim::PackPayload;
    using devsim::PartitionReport;
    const auto partition = [](int index, long long erased, long long written, bool matches) {
        PartitionReport p;
        p.index = index;
        p.region = {static_cast<uint64_t>(index) * 65536, static_cast<uint64_t>(index + 1) * 65536};
        p.erased_blocks = erased;
        p.written_bytes = written;
        p.pack_payload = PackPayload{static_cast<uint32_t>(index), 4096, true, true, "x", matches};
        return p;
    };
    devsim::RunReport cut;
    cut.end = {"power_cut", std::nullopt, std::nullopt, 5.0};
    cut.partitions = {partition(1, 24, 4096, true), partition(2, 10, 0, false)};
    cut.upgrade = devsim::UpgradeFacts{"", "file", "accepted", {}, {}, {}};
    devsim::RunReport refused_erase;
    refused_erase.end = {"exit", 1, std::nullopt, 5.0};
    refused_erase.timeline = {{2.0, "erase_failed", {{"partition", 1}, {"offset", 65536}}}};
    refused_erase.partitions = {partition(1, 0, 0, false), partition(3, 1, 10, true)};
    refused_erase.partitions[1].pack_payload.reset();  // written, though the pack has none
    refused_erase.upgrade = devsim::UpgradeFacts{"", "file", "accepted", {}, {}, {}};

    const json erase_outcome = devsim::trial::judge_upgrade_report(refused_erase);
    ASSERT_EQ(erase_outcome["skipped"].size(), 1u) << erase_outcome.dump();
    EXPECT_EQ(erase_outcome["skipped"][0]["why"], "erase failed");

    devsim::trial::Kind a, b;
    // A name as long as a matrix's: the row would not fit 80 columns.
    a.name = "matrix.old-firmware[env.Mtd2Version=52.0.4.1,versions.RomVersion=52.0.3.10]";
    b.name = "device.erase";
    b.index = 1;
    devsim::trial::ojson records = devsim::trial::ojson::array();
    records.push_back(
        devsim::trial::kind_record(a, devsim::trial::judge_upgrade_report(cut), nullptr));
    records.push_back(devsim::trial::kind_record(b, erase_outcome, nullptr));
    const devsim::trial::ojson report = devsim::trial::trial_report({}, std::move(records));
    const std::string text = devsim::trial::summary_text(report);
    // The page's row says it too.
    EXPECT_THAT(devsim::trial::trial_page(report), HasSubstr("<b>mtd1, mtd2 (torn)</b>"));
    EXPECT_THAT(text, testing::StartsWith("0 of 2 devices upgrade; 2 fail"));
    EXPECT_THAT(text, HasSubstr("\nmatrix.old-firmware[env.Mtd2Version=52.0.4.1,"
                                "versions.RomVersion=52.0.3.10]\n"));
    EXPECT_THAT(text, testing::ContainsRegex("\n  +1 +failed +mtd1 mtd2 \\(torn\\)"));
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LE(end - at, 80u) << text.substr(at, end - at);
    }
    EXPECT_THAT(text, HasSubstr("\n    warning: mtd3 written though the pack has no payload "
                                "for it\n"));
}

// Without the facts that vary from run to run: the wall time, the shard, the
// paths of the runs' reports and the device's times.
json stable(json report) {
    report["trial"].erase("wall_seconds");
    report["trial"].erase("shard");
    for (json& r : report["records"]) {
        r.erase("report");
        r.erase("reboot_at");
        r.erase("end");
        // The records' order: devsim stamps some (killapps) when it hears of
        // them, which varies with the load.
        for (json& e : r["timeline"]) {
            e.erase("t");
            e.erase("t_end");
        }
        std::vector<std::string> events;
        for (const json& e : r["timeline"]) {
            events.push_back(e.dump());
        }
        std::sort(events.begin(), events.end());
        r["timeline"] = events;
    }
    return report;
}

// Shards of a fleet, merged, give the report of one run; a merge of shards
// that are not one trial, or miss one, is refused.
TEST_F(Trial, ShardsMergedGiveTheReportOfOneRun) {
    const fs::path rom = pack(false);
    const fs::path fleet =
        file("fleet.ini",
             "[device.own]\ncount = 7\nexpect = upgraded\n"
             "[device.family-60]\nversions.hwver = 60.0.1.3.18.0.0.1\nexpect = refused -95\n"
             "[device.busy]\nsemaphores.sem1 = 0xC002,0,60\nexpect = no upgrade\n"
             "[device.burn-held]\nsemaphores.sem1 = 0xC004,0,60\nexpect = stranded\n");
    ASSERT_EQ(devsim({"trial", rom.string(), "--fleet", fleet.string(), "--report",
                      (dir_.path / "one.json").string()}),
              0)
        << out_ << err_;
    const std::string one_summary = out_;
    // Each shard's report and runs in a folder of its own, as on two machines.
    for (const std::string i : {"1", "2"}) {
        fs::create_directories(dir_.path / i);
        ASSERT_EQ(devsim({"trial", rom.string(), "--fleet", fleet.string(), "--shard", i + "/2",
                          "--report", (dir_.path / i / ("shard" + i + ".json")).string()}),
                  0)
            << out_ << err_;
    }
    const json s1 = read_json(dir_.path / "1/shard1.json");
    EXPECT_EQ(s1["records"].size(), 2u);  // kinds 1 and 3 of 4
    EXPECT_EQ(s1["trial"]["shard"], json({{"index", 1}, {"of", 2}}));
    const fs::path merged = dir_.path / "merged.json";
    ASSERT_EQ(devsim({"trial", "merge", (dir_.path / "2/shard2.json").string(),
                      (dir_.path / "1/shard1.json").string(), "--report", merged.string(), "--html",
                      (dir_.path / "merged.html").string(), "--junit",
                      (dir_.path / "merged.xml").string()}),
              0)
        << err_;
    std::string error;
    const json x = testsupport::read_junit(dir_.path / "merged.xml", error);
    ASSERT_FALSE(x.is_discarded()) << error;
    EXPECT_EQ(x["tests"], 4);  // every kind of the fleet, none failed
    EXPECT_EQ(x["failures"], 0);
    const json m = read_json(merged), one = read_json(dir_.path / "one.json");
    EXPECT_EQ(stable(m).dump(1), stable(one).dump(1));
    // The runs' reports, rebased onto the merged report's folder.
    for (const json& r : m["records"]) {
        EXPECT_TRUE(fs::exists(dir_.path / r["report"].get<std::string>())) << r["report"];
    }
    // The answer, the first line, as one run's (the table's reboot times vary).
    EXPECT_EQ(out_.substr(0, out_.find('\n')), one_summary.substr(0, one_summary.find('\n')));
    EXPECT_THAT(out_, testing::StartsWith("7 of 10 devices upgrade; 1 refuse"));

    EXPECT_EQ(devsim({"trial", "merge", (dir_.path / "1/shard1.json").string()}), 2);
    EXPECT_THAT(err_, HasSubstr("2 of the fleet's 4 kinds are in no report"));
    EXPECT_EQ(devsim({"trial", "merge", (dir_.path / "1/shard1.json").string(),
                      (dir_.path / "1/shard1.json").string()}),
              2);
    EXPECT_THAT(err_, HasSubstr("is in " + (dir_.path / "1/shard1.json").string() + " and in"));
    json other = s1;
    other["trial"]["fleet_sha256"] = "0";
    testsupport::write_file(dir_.path / "other.json", other.dump());
    EXPECT_EQ(devsim({"trial", "merge", (dir_.path / "2/shard2.json").string(),
                      (dir_.path / "other.json").string()}),
              2);
    EXPECT_THAT(err_, HasSubstr("another trial than"));
    json garbled = read_json(dir_.path / "2/shard2.json");
    garbled["records"][0]["burnt"] = "mtd1";
    testsupport::write_file(dir_.path / "garbled.json", garbled.dump());
    EXPECT_EQ(devsim({"trial", "merge", (dir_.path / "1/shard1.json").string(),
                      (dir_.path / "garbled.json").string(), "--html",
                      (dir_.path / "garbled.html").string()}),
              2);
    EXPECT_THAT(err_, HasSubstr("merge: a report that is not a trial's"));

    // A merged report from elsewhere whose names hold escape sequences (set
    // a window title, clear the screen): printed as text, never obeyed.
    json hostile = read_json(dir_.path / "2/shard2.json");
    hostile["records"][0]["name"] = "kind\x1b]0;owned\x07\x1b[2J";
    hostile["records"][0]["log_line"] = "\x1b[31mred";
    testsupport::write_file(dir_.path / "2/hostile.json", hostile.dump());
    EXPECT_EQ(devsim({"trial", "merge", (dir_.path / "1/shard1.json").string(),
                      (dir_.path / "2/hostile.json").string()}),
              0)
        << err_;
    EXPECT_EQ(out_.find('\x1b'), std::string::npos) << out_;
    EXPECT_EQ(out_.find('\x07'), std::string::npos) << out_;
    EXPECT_THAT(out_, HasSubstr("kind\\x1b]0;owned\\x07\\x1b[2J"));
}

}  // namespace
