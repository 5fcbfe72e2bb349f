// The environment reader and writer, the hardware version probe and the ROM
// pack check on the simulated device: the probe (probe.cpp, the program's own
// modules) runs inside `devsim run` against the simulated kernel files, boot
// environment and MTD devices, on packs built by the real `rompack build`.
// What the device did is read back from the simulator's report (boot
// environment before and after, flash contents, files, syslog) and from the
// probe's result file in a host folder bound into the device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/devsim_run.h"
#include "support/process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Runs argv as a child with stdout and stderr in files of dir, and its
// temporary files (the device's run directory) in dir as well; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& dir, std::string* err = nullptr) {
    const fs::path out = dir / "child.stdout";
    const fs::path errf = dir / "child.stderr";
    const fs::path tmp = dir / "child.tmp";
    fs::create_directories(tmp);
    const int status = testsupport::run(argv, out, errf, {"TMPDIR=" + tmp.string()});
    if (err != nullptr) {
        *err = read_file(out) + read_file(errf);
    }
    return status;
}

using DeviceRun = testsupport::DevsimRun;
using Result = testsupport::ProbeResult;
using testsupport::expect_clean;
using testsupport::file_record;
using testsupport::read_probe_result;

// One device run, with `io` bound at /io and the probe at /probe/probe. The
// command runs under the device's shell after the start-up copy of /bin to
// /tmp/bin that the upgrader makes. options: --profile FILE, --device DIR.
DeviceRun on_device(const fs::path& io, const std::string& command,
                    const std::vector<std::string>& options = {}) {
    return testsupport::run_probe(DEVSIM_BIN, PROBE_BIN, io, command, options);
}

bool syslog_has(const DeviceRun& r, const std::string& text) {
    for (const auto& rec : r.report["syslog"]) {
        if (rec["text"].get<std::string>().find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A profile file in dir from its text; returns the --profile options.
std::vector<std::string> profile(const fs::path& dir, const std::string& name,
                                 const std::string& text) {
    const fs::path p = dir / name;
    write_file(p, text);
    return {"--profile", p.string()};
}

std::vector<std::string> named_profile(const std::string& name) {
    return {"--profile", std::string(DEVICE_PROFILES) + "/" + name};
}

const std::vector<std::string> kDefaultEnvEntries = {
    "MID_VERSION 0",          "SW_OEM 0",
    "SW_protect 0",           "Mtd2Version 52.0.5.210",
    "mtd0 90000000,90020000", "mtd1 90020000,901a0000",
    "mtd2 901a0000,905a0000", "mtd3 905a0000,905b0000",
    "mtd4 905b0000,90630000", "mtd5 90630000,906b0000",
    "mtd6 906b0000,907b0000", "mtd7 907b0000,907d0000",
    "mtd8 907d0000,907f0000", "mtd9 907f0000,90800000",
};

}  // namespace

TEST(DeviceEnvironment, ReadEnvFromTheKernelFilesAndVersionFiles) {
    struct Case {
        const char* name;
        const char* profile;  // text of a profile file, or "" for the default device
        int result;
        std::vector<std::string> tail;  // entries after the boot environment's
    };
    const Case cases[] = {
        {"default device",
         "",
         0,
         {"RomVersion 52.0.5.210", "Mtd6Version 52.0.5.210", "Mtd5Version 52.0.5.210",
          "Mtd0Version 52.0.1.2", "Mtd1Version 52.0.5.210"}},
        {"no version files", "[versions]\nversion_files = 0\n", 0, {"Mtd1Version 52.0.5.210"}},
        {"software version without a comma",
         "[versions]\nsoftware = 52.0.5.210 no comma\n",
         -88,
         {"RomVersion 52.0.5.210", "Mtd6Version 52.0.5.210", "Mtd5Version 52.0.5.210",
          "Mtd0Version 52.0.1.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir io;
        const auto options = c.profile[0] != '\0' ? profile(io.path, "device.ini", c.profile)
                                                  : std::vector<std::string>{};
        const DeviceRun r = on_device(io.path, "/probe/probe /io/result env", options);
        expect_clean(r);
        const Result got = read_probe_result(io.path / "result");
        EXPECT_EQ(got["result"], std::to_string(c.result));
        std::vector<std::string> want = kDefaultEnvEntries;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(got.all("entry"), want);
        // Captured through the shell into the working files; the variable
        // outside the kept names is read and passed over.
        EXPECT_TRUE(syslog_has(r,
                               "shellcmd:/tmp/bin/cat /proc/avalanche/env > "
                               "/tmp/avalanche_env_file"));
        EXPECT_TRUE(syslog_has(r, "shellcmd:/tmp/bin/cat /proc/ver/software > /tmp/ver_software"));
        EXPECT_TRUE(syslog_has(r, "pvar:bootdelay pval:1"));
        const json* captured = file_record(r, "/tmp/avalanche_env_file");
        ASSERT_NE(captured, nullptr);
        EXPECT_GT((*captured)["size"].get<int>(), 300);
    }
}

TEST(DeviceEnvironment, HardwareVersionFromTheKernelFile) {
    struct Case {
        const char* hwver;
        int result;
        const char* hw;  // the bytes, when result is 0
        const char* logged;
    };
    const Case cases[] = {
        {"", 0, "52.0.1.3.18.0.0.1", "hw_version: 52.0.1.3.18.0.0.1"},
        {"300.-1.x7.1..2.3.4.5", 0, "44.255.0.1.2.3.4.5", "hw_version: 44.255.0.1.2.3.4.5"},
        {"52.0.1.3.18.0.0", -1, nullptr, "hwver read fail2"},
        {"52.0.1.3.18.0.0.1.9", -1, nullptr, "read hwver fail1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hwver);
        TempDir io;
        const auto options = c.hwver[0] != '\0'
                                 ? profile(io.path, "device.ini",
                                           std::string("[versions]\nhwver = ") + c.hwver + "\n")
                                 : std::vector<std::string>{};
        const DeviceRun r = on_device(io.path, "/probe/probe /io/result hwver", options);
        expect_clean(r);
        const Result got = read_probe_result(io.path / "result");
        EXPECT_EQ(got["result"], std::to_string(c.result));
        if (c.hw != nullptr) {
            EXPECT_EQ(got["hw"], c.hw);
        }
        EXPECT_TRUE(syslog_has(r, "shellcmd:/tmp/bin/cat /proc/misc/hwver > /tmp/ver_hardware"));
        EXPECT_TRUE(syslog_has(r, c.logged)) << r.report["syslog"].dump(1);
    }
}

// The writer changes the simulated boot environment, and the change is still
// there when the device starts again (a kept device).
TEST(DeviceEnvironment, SetEnvChangesTheBootEnvironment) {
    TempDir io;
    const std::string device = (io.path / "device").string();
    DeviceRun r = on_device(io.path, "/probe/probe /io/result set SW_OEM 3", {"--device", device});
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io.path / "result")["result"], "0");
    EXPECT_EQ(r.report["env"]["before"]["SW_OEM"], "0");
    EXPECT_EQ(r.report["env"]["after"]["SW_OEM"], "3");
    EXPECT_EQ(r.report["env"]["after"]["SW_protect"], "0");
    EXPECT_TRUE(syslog_has(r, "shellcmd:echo \"SW_OEM 3\" >/proc/avalanche/env "));

    r = on_device(io.path, "/probe/probe /io/result env", {"--device", device});
    expect_clean(r);
    const std::vector<std::string> entries = read_probe_result(io.path / "result").all("entry");
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[1], "SW_OEM 3");

    // A kernel that refuses the write: -1, logged, nothing changed.
    TempDir io2;
    r = on_device(io2.path, "/probe/probe /io/result set SW_OEM 3",
                  profile(io2.path, "device.ini", "[faults]\nenv_write_refused = 1\n"));
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io2.path / "result")["result"], "-1");
    EXPECT_EQ(r.report["env"]["after"]["SW_OEM"], "0");
    EXPECT_TRUE(syslog_has(r, "shellcmd failed!"));
}

// A second reader in the same run (the newer upgrade tool that the check
// hands over to reads the environment again) must see the whole boot
// environment after the check's writes, also when a write made it longer:
// the capture copies it with busybox cat, which reads no further than the
// length the kernel knows.
TEST(DeviceEnvironment, WholeEnvironmentReadAfterAWriteInTheSameRun) {
    TempDir io;
    const DeviceRun r = on_device(
        io.path, "/probe/probe /io/set set SW_OEM 1234567 && /probe/probe /io/result env");
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io.path / "set")["result"], "0");
    std::vector<std::string> want = kDefaultEnvEntries;
    want[1] = "SW_OEM 1234567";
    want.insert(want.end(),
                {"RomVersion 52.0.5.210", "Mtd6Version 52.0.5.210", "Mtd5Version 52.0.5.210",
                 "Mtd0Version 52.0.1.2", "Mtd1Version 52.0.5.210"});
    EXPECT_EQ(read_probe_result(io.path / "result").all("entry"), want);
}

TEST(DeviceMtd, ProbeOpensEveryFlashPartition) {
    TempDir io;
    std::string command;
    for (int n = 0; n <= 10; ++n) {
        command +=
            "/probe/probe /io/mtd" + std::to_string(n) + " mtd " + std::to_string(n) + " && ";
    }
    const DeviceRun r = on_device(io.path, command + "true");
    expect_clean(r);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(read_probe_result(io.path / ("mtd" + std::to_string(n)))["result"], "0") << n;
    }
    EXPECT_EQ(read_probe_result(io.path / "mtd10")["result"], "-1");  // the device has ten
    // Opened and closed again: nothing erased or written.
    for (const auto& p : r.report["partitions"]) {
        EXPECT_EQ(p["erased_blocks"], 0);
        EXPECT_EQ(p["written_bytes"], 0);
    }
}

namespace {

// A manifest like the example's, in dir with its payload files, with the
// [rom] values given instead of the example's and further partitions.
fs::path write_manifest(const fs::path& dir, const std::string& rom_values,
                        const std::string& more_partitions = "") {
    fs::copy_file(std::string(ROMPACK_EXAMPLES) + "/kernel.bin", dir / "kernel.bin");
    fs::copy_file(std::string(ROMPACK_EXAMPLES) + "/rootfs.bin", dir / "rootfs.bin");
    const std::string text = "[rom]\nrom_type = 0\nprocess_type = 0\ndevice_id = 52\n" +
                             rom_values +
                             "rom_version = 52.0.6.0\nmatch_id = 2\nscramble_key = 29\n"
                             "[partition.1]\nkind = flash\nid = 1\nversion = 52.0.6.0\n"
                             "process_type = 0\ndata_type = 0\nfile = kernel.bin\n"
                             "[partition.2]\nkind = flash\nid = 2\nversion = 52.0.6.0\n"
                             "process_type = 0\ndata_type = 0\nfile = rootfs.bin\n" +
                             more_partitions;
    const fs::path manifest = dir / "pack.ini";
    write_file(manifest, text);
    return manifest;
}

// Builds the pack with the real tool into dir/pack.rom.
bool build_pack(const fs::path& manifest, const fs::path& dir) {
    std::string output;
    const int status = run(
        {ROMPACK_BIN, "build", manifest.string(), "-o", (dir / "pack.rom").string()}, dir, &output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

}  // namespace

// The whole check on packs built by the tool, against the default device and
// its variants. The check burns nothing: every partition's flash stays as it
// was, and only the boot-environment writes of the protection rules happen.
TEST(DeviceCheck, PacksFromTheToolOnDevices) {
    struct Case {
        const char* name;
        const char* rom_values;  // nullptr: examples/example.ini itself
        const char* profile;     // a file of profiles/, a profile's text, or ""
        int result;
        std::vector<std::string> burn;                               // per header, when judged
        std::vector<std::pair<std::string, std::string>> env_after;  // changed variables
    };
    const std::string unmarked = "oem_id = 0\nmid_version = 0\nsw_protect = 0\n";
    const Case cases[] = {
        {"the example on the default device", nullptr, "", 0, {"0 1", "1 1"}, {}},
        {"the example on a protected device", nullptr, "protected.ini", -76, {"0 1", "1 1"}, {}},
        {"the example on family 55 hardware", nullptr, "family55.ini", -95, {"0 1", "1 1"}, {}},
        {"the example already installed", nullptr, "same-rom-version.ini", -86, {"0 1", "1 1"}, {}},
        {"a protected ROM of the device's OEM on the protected device",
         "oem_id = 7\nmid_version = 0\nsw_protect = 1\n",
         "protected.ini",
         0,
         {"0 1", "1 1"},
         {}},
        {"a protected ROM on the unprotected device",
         "oem_id = 7\nmid_version = 0\nsw_protect = 1\n",
         "",
         -75,
         {"0 1", "1 1"},
         {}},
        {"a marked ROM binds the unprotected device to its OEM",
         "oem_id = 7\nmid_version = 1\nsw_protect = 0\n",
         "",
         0,
         {"0 1", "1 1"},
         {{"SW_OEM", "7"}, {"MID_VERSION", "1"}, {"SW_protect", "1"}}},
        {"an unmarked ROM of another OEM on the unprotected device",
         "oem_id = 9\nmid_version = 0\nsw_protect = 0\n",
         "",
         0,
         {"0 1", "1 1"},
         {{"SW_OEM", "9"}}},
        {"the root file system installed already",
         unmarked.c_str(),
         "[env]\nMtd2Version = 52.0.6.0\n",
         11,
         {"0 1", "1 0"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir io;
        fs::path manifest = std::string(ROMPACK_EXAMPLES) + "/example.ini";
        if (c.rom_values != nullptr) {
            manifest = write_manifest(io.path, c.rom_values);
        }
        ASSERT_TRUE(build_pack(manifest, io.path));
        std::vector<std::string> options;
        if (std::strchr(c.profile, '[') != nullptr) {
            options = profile(io.path, "device.ini", c.profile);
        } else if (c.profile[0] != '\0') {
            options = named_profile(c.profile);
        }
        const DeviceRun r =
            on_device(io.path, "/probe/probe /io/result check /io/pack.rom", options);
        expect_clean(r);
        const Result got = read_probe_result(io.path / "result");
        EXPECT_EQ(got["result"], std::to_string(c.result)) << r.report["syslog"].dump(1);
        EXPECT_EQ(got.all("burn"), c.burn);
        EXPECT_EQ(got["mtd_config"], "0");

        json want_env = r.report["env"]["before"];
        for (const auto& [name, value] : c.env_after) {
            want_env[name] = value;
        }
        EXPECT_EQ(r.report["env"]["after"], want_env);
        for (const auto& p : r.report["partitions"]) {
            EXPECT_EQ(p["sha256_after"], p["sha256_before"]) << p["index"];
        }
    }
}

// File payloads: the tool, the layout and the configuration modification are
// placed with their contents and modes; an older, longer /config/config_modify
// is cut to the payload; an existing /tmp/upgrader_tool is kept.
TEST(DeviceCheck, PayloadFilesArePlaced) {
    TempDir io;
    write_file(io.path / "tool.bin", "#!/bin/sh\necho new tool\n");
    write_file(io.path / "layout.conf", "[mtd]\nmtd1 = 0x90020000,0x901a0000\n");
    write_file(io.path / "modify.txt", "set a=1\n");
    const std::string files =
        "[partition.3]\nkind = tool\nid = 255\nversion = 1.0.0.90\nprocess_type = 0\n"
        "data_type = 0\nfile = tool.bin\n"
        "[partition.4]\nkind = layout\nid = 255\nversion = 1.0.0.1\nprocess_type = 0\n"
        "data_type = 0\nfile = layout.conf\n"
        "[partition.5]\nkind = config\nid = 256\nversion = 1.0.0.1\nprocess_type = 0\n"
        "data_type = 0\nfile = modify.txt\n";
    ASSERT_TRUE(build_pack(
        write_manifest(io.path, "oem_id = 0\nmid_version = 0\nsw_protect = 0\n", files), io.path));
    const std::string copy_out =
        " && cp /tmp/upgrader_tool /tmp/mtd.conf /config/config_modify /io/ && "
        "stat -c %a /tmp/upgrader_tool > /io/tool_mode";

    const DeviceRun r =
        on_device(io.path, "/probe/probe /io/result check /io/pack.rom" + copy_out,
                  profile(io.path, "device.ini",
                          "[files]\nfile2 = /config/config_modify\n"
                          "file2_text = an older and much longer configuration modification\\n\n"));
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["result"], "11");
    EXPECT_EQ(got.all("burn"), (std::vector<std::string>{"0 1", "1 1", "2 0", "3 0", "4 0"}));
    EXPECT_EQ(got["mtd_config"], "1");
    EXPECT_EQ(got["upgrader_tool_version"], "100005a");
    EXPECT_EQ(read_file(io.path / "upgrader_tool"), read_file(io.path / "tool.bin"));
    EXPECT_EQ(read_file(io.path / "tool_mode"), "755\n");
    EXPECT_EQ(read_file(io.path / "mtd.conf"), read_file(io.path / "layout.conf"));
    EXPECT_EQ(read_file(io.path / "config_modify"), "set a=1\n");
    EXPECT_TRUE(syslog_has(r, "shellcmd:/tmp/bin/touch /tmp/upgrader_tool"));
    EXPECT_TRUE(syslog_has(r, "MTD CONFIG ppartition_addr->partition_type:2"));

    // A tool placed before: kept, its version noted all the same.
    const DeviceRun again = on_device(
        io.path, "/probe/probe /io/result check /io/pack.rom && cp /tmp/upgrader_tool /io/kept",
        profile(io.path, "device2.ini",
                "[files]\nfile2 = /tmp/upgrader_tool\nfile2_text = old tool\\n\n"));
    expect_clean(again);
    const Result kept = read_probe_result(io.path / "result");
    EXPECT_EQ(kept["result"], "11");
    EXPECT_EQ(kept["upgrader_tool_version"], "100005a");
    EXPECT_EQ(read_file(io.path / "kept"), "old tool\n");
}

// Links planted at every fixed path the check writes as root (the kernel-text
// captures in /tmp, the payload files) are removed, never written through:
// their target, outside /tmp, keeps its text, and each path ends as a
// regular file with what belongs there.
TEST(DeviceCheck, PlantedLinksAreNotFollowed) {
    TempDir io;
    write_file(io.path / "layout.conf", "[mtd]\nmtd1 = 0x90020000,0x901a0000\n");
    write_file(io.path / "modify.txt", "set a=1\n");
    const std::string files =
        "[partition.3]\nkind = layout\nid = 255\nversion = 1.0.0.1\nprocess_type = 0\n"
        "data_type = 0\nfile = layout.conf\n"
        "[partition.4]\nkind = config\nid = 256\nversion = 1.0.0.1\nprocess_type = 0\n"
        "data_type = 0\nfile = modify.txt\n";
    ASSERT_TRUE(build_pack(
        write_manifest(io.path, "oem_id = 0\nmid_version = 0\nsw_protect = 0\n", files), io.path));
    const std::string paths =
        "/tmp/avalanche_env_file /tmp/ver_software /tmp/ver_hardware /tmp/mtd.conf "
        "/config/config_modify";
    const DeviceRun r = on_device(
        io.path, "echo precious > /config/victim && for p in " + paths +
                     "; do ln -s /config/victim $p; done && "
                     "/probe/probe /io/result check /io/pack.rom && "
                     "cp /config/victim /io/victim && for p in " +
                     paths + "; do [ -f $p ] && [ ! -L $p ] && echo $p; done > /io/regular");
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["result"], "11");
    EXPECT_EQ(got["mtd_config"], "1");
    EXPECT_EQ(read_file(io.path / "victim"), "precious\n");
    EXPECT_EQ(read_file(io.path / "regular"),
              "/tmp/avalanche_env_file\n/tmp/ver_software\n/tmp/ver_hardware\n/tmp/mtd.conf\n"
              "/config/config_modify\n");
    EXPECT_TRUE(
        syslog_has(r, "shellcmd:/tmp/bin/cat /proc/avalanche/env > /tmp/avalanche_env_file"));
}
