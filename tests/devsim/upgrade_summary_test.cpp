// devsim's summary of `devsim upgrade` and the facts of its report behind it:
// the check's verdict, each partition against the pack's payload for it, the
// failure page and the reboot. The real upgrader runs on the simulated
// device with packs from the real pack tool; the runs go side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/pattern.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The example's layout for the default device: a kernel for mtd1 and a root
// file system for mtd2, newer than what the device has, sizes that are not
// whole blocks; with empty_config also an empty payload for mtd4.
fs::path build_pack(const fs::path& dir, bool empty_config = false) {
    // 70001 bytes end 4465 bytes into a second 65536-byte block, and the root file system below
    // ends 123 bytes into its second, so both burns leave a partly filled last block. The facts
    // repeat these sizes, so change them together.
    const auto kernel = testsupport::pattern(70001, 1);
    const auto rootfs = testsupport::pattern(65536 + 123, 2);
    testsupport::write_file(dir / "kernel.bin", std::string(kernel.begin(), kernel.end()));
    testsupport::write_file(dir / "rootfs.bin", std::string(rootfs.begin(), rootfs.end()));
    std::ostringstream m;
    m << "[rom]\nrom_type = 0\nprocess_type = 0\ndevice_id = 52\noem_id = 0\n"
         "rom_version = 52.0.6.0\nmatch_id = 2\nmid_version = 0\nsw_protect = 0\n"
         "scramble_key = 29\n";
    // k serves both as section number and as flash id, so payload 1 goes to mtd1 and payload 2 to
    // mtd2. The accepted case relies on this when it compares a payload's number with its mtd.
    for (const auto& [k, file] : {std::pair{1, "kernel.bin"}, std::pair{2, "rootfs.bin"}}) {
        m << "\n[partition." << k << "]\nkind = flash\nid = " << k
          << "\nversion = 52.0.6.0\nprocess_type = 0\ndata_type = 0\nfile = " << file << "\n";
    }
    if (empty_config) {
        testsupport::write_file(dir / "empty.bin", "");
        // Here section number and flash id differ on purpose: the summary must say payload 3 while
        // the partition is mtd4.
        m << "\n[partition.3]\nkind = flash\nid = 4\nversion = 52.0.6.0\nprocess_type = 0\n"
             "data_type = 0\nfile = empty.bin\n";
    }
    testsupport::write_file(dir / "manifest.ini", m.str());
    const fs::path pack = dir / "pack.rom";
    const int st = testsupport::run(
        {ROMPACK_BIN, "build", (dir / "manifest.ini").string(), "-o", pack.string()},
        (dir / "build.out").string(), (dir / "build.err").string());
    // A function that returns a value cannot use ASSERT, so a failed build is recorded and the
    // path is returned all the same. For the good pack, the caller's size check then stops the
    // test.
    EXPECT_EQ(st, 0) << testsupport::read_file(dir / "build.err");
    return pack;
}

// One run of devsim and what it must leave behind. The pack and profile are used when the run
// starts, the lines and facts once it has ended. A case's index also picks its folder and its
// entry in the list of started runs.
struct Case {
    const char* name;
    // The pack the device gets, made from the good one.
    std::function<std::string(const std::string& good)> pack;
    const char* profile;  // profile text; "" for the built-in device
    // Summary lines: label and a text the line with that label holds.
    std::vector<std::pair<std::string, std::string>> lines;
    // Called last, and only with a report that parsed, so it may index into it directly.
    std::function<void(const json& report)> facts;
};

// The summary's lines with the label, their text after the label's column.
std::vector<std::string> labelled(const std::string& summary, const std::string& label) {
    std::vector<std::string> out;
    std::istringstream in(summary);
    for (std::string l; std::getline(in, l);) {
        // The space after the label keeps it from matching a longer word that begins the same way.
        // Text starts at column 13: two spaces, then the padded label, of which "broadcast" with
        // its 9 letters still fits. Lines of 13 characters or fewer carry no text and are skipped.
        if (l.rfind("  " + label + " ", 0) == 0 && l.size() > 13) {
            out.push_back(l.substr(13));
        }
    }
    return out;
}

const json& payload_of(const json& report, int mtd) {
    // The position in the partitions array is taken as the mtd number. The result refers into the
    // report, which must outlive it. Indexing a const json inserts nothing, so the key has to be
    // there, with null where the pack has no payload for the partition.
    return report["partitions"][static_cast<size_t>(mtd)]["pack_payload"];
}

TEST(DevsimUpgradeSummary, VerdictsPayloadsAndEndsOfRealUpgrades) {
    testsupport::TempDir dir("devsim-upgrade-summary");
    // With an empty path, the files below would be written relative to the current directory.
    ASSERT_FALSE(dir.path.empty());
    const fs::path good = build_pack(dir.path);
    const std::string good_bytes = testsupport::read_file(good);
    // The cases cut pieces off these bytes. If the pack were shorter than 100 bytes, size() - 100
    // would wrap around and substr would return it whole, not truncated.
    ASSERT_GT(good_bytes.size(), 2000u);
    fs::create_directories(dir.path / "empty");
    // build_pack uses fixed file names, so the second pack gets a folder of its own.
    const std::string empty_config_bytes =
        testsupport::read_file(build_pack(dir.path / "empty", true));

    const std::vector<Case> cases = {
        {"accepted",
         [](const std::string& p) { return p; },
         "",
         {{"check", "accepted"},
          {"flash", "mtd1 0x020000-0x1A0000 (1572864 bytes): erased 24 blocks, wrote 70001 bytes"},
          {"flash", "= payload 1"},
          {"flash", "= payload 2"},
          {"broadcast", "4/2 at "},
          {"reboot", "through /tmp/reboot"}},
         [](const json& r) {
             EXPECT_EQ(r["upgrade"]["check"], "accepted");
             EXPECT_TRUE(r["upgrade"]["failure_page"].is_null());
             // The pack has payloads for mtd1 and mtd2 only, so mtd0 must report null.
             EXPECT_TRUE(payload_of(r, 0).is_null());
             for (int mtd : {1, 2}) {
                 const json& p = payload_of(r, mtd);
                 // A failed ASSERT leaves only this lambda, before the fields of a null payload
                 // are looked up. The test then goes on to wait for the remaining runs.
                 ASSERT_TRUE(p.is_object()) << mtd;
                 EXPECT_EQ(p["number"], mtd);
                 EXPECT_TRUE(p["matches"]) << p.dump();
                 EXPECT_EQ(p["sha256_padded"], r["partitions"][mtd]["sha256_after"]);
             }
             EXPECT_EQ(payload_of(r, 2)["size"], 65536 + 123);
         }},
        {"refused by a device of another family",
         [](const std::string& p) { return p; },
         "[versions]\nhwver = 60.0.1.3.18.0.0.1\n",
         {{"check", "REFUSED (rom pack check failed! ID:-95)"},
          {"flash", "nothing burnt"},
          {"broadcast", "4/1 at "},
          {"shown", "failure page \"Rom check Failed!\""},
          {"reboot", "through /tmp/reboot"}},
         [](const json& r) {
             EXPECT_EQ(r["upgrade"]["check"], "refused");
             EXPECT_EQ(r["upgrade"]["refusal"], "rom pack check failed! ID:-95");
             EXPECT_EQ(r["upgrade"]["failure_page"]["title"], "Rom check Failed!");
             // Nothing burnt: the payloads are known but not in the flash.
             EXPECT_FALSE(payload_of(r, 1)["matches"]);
         }},
        {"burn that fails on mtd2",
         [](const std::string& p) { return p; },
         "[faults]\nwrite_fail = 2,0\n",
         {{"check", "accepted"},
          {"flash", "= payload 1"},
          {"flash", "!= payload 2"},
          {"fault", "write of mtd2 failed at its offset 0x000000"},
          {"shown", "failure page \"Burn Flash Failed!\""},
          {"reboot", "requested at "}},
         [](const json& r) {
             // The fault strikes mtd2 alone: the burn of mtd1 stands although the upgrade as a
             // whole fails, and the check's verdict stays "accepted".
             EXPECT_TRUE(payload_of(r, 1)["matches"]);
             EXPECT_FALSE(payload_of(r, 2)["matches"]);
             EXPECT_EQ(r["upgrade"]["failure_page"]["title"], "Burn Flash Failed!");
         }},
        {"truncated inside the second payload",
         [](const std::string& p) { return p.substr(0, p.size() - 100); },
         "",
         {{"check", "REFUSED (rom pack check failed! ID:-97)"}, {"flash", "nothing burnt"}},
         [](const json& r) {
             // Losing the last 100 bytes makes the check refuse the pack, yet devsim can still
             // read its structure, so this is no pack error. The 20-byte pack below is the
             // opposite case.
             EXPECT_TRUE(r["upgrade"]["pack_error"].is_null());
             // The first payload is whole; the second reaches past the end.
             EXPECT_EQ(payload_of(r, 1)["size"], 70001);
             EXPECT_TRUE(payload_of(r, 2).is_null());
         }},
        {"an empty payload for mtd4",
         [&](const std::string&) { return empty_config_bytes; },
         "",
         {{"check", "accepted"}, {"flash", "= payload 3 (empty: erases mtd4 entirely)"}},
         [](const json& r) {
             // A payload of size 0 is an object with a match result, not null; null is kept for
             // partitions without a payload.
             EXPECT_EQ(payload_of(r, 4)["size"], 0);
             EXPECT_TRUE(payload_of(r, 4)["matches"]);
         }},
        {"ROM magic and then nothing",
         [](const std::string& p) { return p.substr(0, 20); },
         "",
         {{"check", "REFUSED (rom pack check failed! ID:-98)"},
          {"pack", "not a readable ROM pack"},
          {"flash", "nothing burnt"}},
         [](const json& r) {
             EXPECT_FALSE(r["upgrade"]["pack_error"].is_null());
             for (const auto& p : r["partitions"]) {
                 EXPECT_TRUE(p["pack_payload"].is_null());
             }
         }},
    };

    struct Started {
        pid_t pid;
        fs::path folder;
    };
    // All runs are started before the first is waited for, so they overlap. Each case must add
    // exactly one entry, because the second loop pairs runs[i] with cases[i].
    std::vector<Started> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const fs::path folder = dir.path / ("case" + std::to_string(i));
        fs::create_directories(folder / "tmp");
        testsupport::write_file(folder / "pack.rom", cases[i].pack(good_bytes));
        std::vector<std::string> argv = {
            DEVSIM_BIN,   "upgrade",    (folder / "pack.rom").string(),
            "--upgrader", UPGRADER_BIN, "--timeout",
            "60",         "--report",   (folder / "report.json").string()};
        // Tests the first character: an empty profile text means no --profile option, hence the
        // built-in device.
        if (*cases[i].profile) {
            testsupport::write_file(folder / "device.ini", cases[i].profile);
            argv.insert(argv.end(), {"--profile", (folder / "device.ini").string()});
        }
        // Each run gets its own TMPDIR, so that runs going on at the same time do not share
        // temporary files.
        runs.push_back({testsupport::spawn(argv, (folder / "console.txt").string(),
                                           (folder / "summary.txt").string(),
                                           {"TMPDIR=" + (folder / "tmp").string()}),
                        folder});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The wait comes before the reads, since the summary and the report are complete only once
        // the process has ended.
        const int status = testsupport::wait_status(runs[i].pid);
        const std::string summary = testsupport::read_file(runs[i].folder / "summary.txt");
        // The false turns exceptions off: empty or broken text gives a discarded value, which is
        // tested below, instead of a throw that would leave later runs unwaited.
        const json report =
            json::parse(testsupport::read_file(runs[i].folder / "report.json"), nullptr, false);
        if (status != 0 || report.is_discarded()) {
            ADD_FAILURE() << "devsim status " << status << "\n" << summary;
            continue;  // the other runs are still waited for
        }
        // Holds for every case: a refused pack and a failed burn also end in a reboot, with
        // devsim's own status 0.
        EXPECT_EQ(report["end"]["kind"], "reboot") << summary;
        for (const auto& [label, text] : cases[i].lines) {
            bool found = false;
            for (const std::string& l : labelled(summary, label)) {
                // Several lines can share a label, such as one "flash" line per partition, so it
                // is enough that one of them holds the text.
                found |= l.find(text) != std::string::npos;
            }
            EXPECT_TRUE(found) << label << " ... " << text << " in\n" << summary;
        }
        cases[i].facts(report);
    }
}

}  // namespace
