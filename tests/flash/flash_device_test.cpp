// The flash code on the simulated device: the probe (probe.cpp, the program's
// own modules) runs inside `devsim run` against the simulated MTD devices,
// and the report's timeline (erase, write, relocate and their failures),
// partition digests and regions, files and syslog are the evidence.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/devsim_run.h"
#include "support/pattern.h"
#include "support/process.h"
#include "tools/hostutil/hex.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testsupport::pattern;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string sha256(const std::vector<uint8_t>& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), bytes.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return hostutil::hex_encode(digest, sizeof digest);
}

// What a partition of `region` bytes holds after `payload` was burnt into it.
std::string burnt_digest(const std::vector<uint8_t>& payload, size_t region) {
    std::vector<uint8_t> v = payload;
    v.resize(region, 0xFF);
    return sha256(v);
}

using DeviceRun = testsupport::DevsimRun;
using Result = testsupport::ProbeResult;
using testsupport::expect_clean;
using testsupport::file_record;
using testsupport::read_probe_result;

// One device run with `io` bound at /io and the probe at /probe/probe; the
// command runs under the device's shell after the start-up copy of /bin.
DeviceRun on_device(const fs::path& io, const std::string& command,
                    const std::vector<std::string>& options = {}) {
    return testsupport::run_probe(DEVSIM_BIN, PROBE_BIN, io, command, options);
}

std::vector<std::string> profile(const fs::path& dir, const std::string& text) {
    const fs::path p = dir / "device.ini";
    write_file(p, text);
    return {"--profile", p.string()};
}

// Timeline events of one kind (and partition, unless -1).
std::vector<json> events(const DeviceRun& r, const std::string& kind, int partition = -1) {
    std::vector<json> v;
    for (const auto& e : r.report["timeline"]) {
        if (e["kind"] == kind && (partition < 0 || e["partition"] == partition)) {
            v.push_back(e);
        }
    }
    return v;
}

std::vector<json> flash_events(const DeviceRun& r, int partition) {
    std::vector<json> v;
    for (const auto& e : r.report["timeline"]) {
        const std::string k = e["kind"];
        if ((k == "erase" || k == "write" || k.find("_failed") != std::string::npos) &&
            e["partition"] == partition) {
            v.push_back(e);
        }
    }
    return v;
}

const json& partition(const DeviceRun& r, int i) {
    return r.report["partitions"][static_cast<size_t>(i)];
}

bool stdout_has(const DeviceRun& r, const std::string& text) {
    for (const auto& l : r.report["stdout"]) {
        if (l.get<std::string>().find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Times of the syslog records holding text.
std::vector<double> syslog_times(const DeviceRun& r, const std::string& text) {
    std::vector<double> v;
    for (const auto& rec : r.report["syslog"]) {
        if (rec["text"].get<std::string>().find(text) != std::string::npos) {
            v.push_back(rec["t"].get<double>());
        }
    }
    return v;
}

// The default device's map as /tmp/mtd.conf, with some values replaced
// (an empty value leaves the key out).
std::string layout_text(const std::vector<std::pair<int, std::string>>& changes) {
    std::vector<std::string> v = {"0x90000000,0x90020000", "0x90020000,0x901a0000",
                                  "0x901a0000,0x905a0000", "0x905a0000,0x905b0000",
                                  "0x905b0000,0x90630000", "0x90630000,0x906b0000",
                                  "0x906b0000,0x907b0000", "0x907b0000,0x907d0000",
                                  "0x907d0000,0x907f0000", "0x907f0000,0x90800000"};
    for (const auto& [i, value] : changes) {
        v[static_cast<size_t>(i)] = value;
    }
    std::string text = "[mtd]\n";
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].empty()) {
            text += "mtd" + std::to_string(i) + " = " + v[i] + "\n";
        }
    }
    return text;
}

}  // namespace

// Two partitions in one burn: every block of each region erased before its
// first write, the payload written from offset 0 in whole blocks and a final
// short write, the digests, and the progress the burn reported.
TEST(DeviceBurn, EraseThenWriteEachPartition) {
    TempDir io;
    const auto p5 = pattern(0x12345, 5);
    const auto p7 = pattern(0x20000, 7);
    std::vector<uint8_t> pack(64, 0);
    pack.insert(pack.end(), p5.begin(), p5.end());
    pack.insert(pack.end(), p7.begin(), p7.end());
    write_bytes(io.path / "pack", pack);
    const DeviceRun r =
        on_device(io.path, "/probe/probe /io/result burn /io/pack 5:64:0x12345 7:0x12385:0x20000");
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["env"], "0");
    EXPECT_EQ(got["result"], "0") << r.report["stdout"].dump(1);
    EXPECT_EQ(got["progress"], "15,17,20,22,25,28,30,33,36,57,67,78,88,100");

    const std::vector<json> five = flash_events(r, 5);
    ASSERT_EQ(five.size(), 10u) << json(five).dump(1);
    for (size_t e = 0; e < 8; ++e) {
        EXPECT_EQ(five[e]["kind"], "erase");
        EXPECT_EQ(five[e]["offset"], e * 0x10000);
        EXPECT_EQ(five[e]["length"], 0x10000);
    }
    EXPECT_EQ(five[8]["kind"], "write");
    EXPECT_EQ(five[8]["offset"], 0);
    EXPECT_EQ(five[8]["bytes"], 0x10000);
    EXPECT_EQ(five[9]["offset"], 0x10000);
    EXPECT_EQ(five[9]["bytes"], 0x2345);
    EXPECT_EQ(partition(r, 5)["sha256_after"], burnt_digest(p5, 0x80000));
    EXPECT_EQ(partition(r, 5)["nor_violations"], 0);

    const std::vector<json> seven = flash_events(r, 7);
    ASSERT_EQ(seven.size(), 4u);
    EXPECT_EQ(seven[1]["kind"], "erase");
    EXPECT_EQ(seven[2]["kind"], "write");
    EXPECT_EQ(seven[3]["offset"], 0x10000);
    EXPECT_EQ(seven[3]["bytes"], 0x10000);
    EXPECT_EQ(partition(r, 7)["sha256_after"], sha256(p7));
    // The first partition was done before the second was started.
    EXPECT_LT(five.back()["t"].get<double>(), seven.front()["t"].get<double>());
    for (int i : {0, 1, 2, 3, 4, 6, 8, 9}) {
        EXPECT_EQ(partition(r, i)["sha256_after"], partition(r, i)["sha256_before"]) << i;
    }
    EXPECT_TRUE(stdout_has(r, "mtd5 start_addr:90630000 end_addr:906b0000"));
}

// The boot environment records 0x28000 bytes for a partition the kernel
// makes 0x30000 long: the region is not whole erase blocks, so its tail
// would be programmed over bytes never erased. Refused before the first
// erase, the partition as it was.
TEST(DeviceBurn, RegionEndingInsideABlockIsRefusedUntouched) {
    TempDir io;
    const auto old = pattern(0x30000, 2);
    write_bytes(io.path / "mtd7.img", old);
    const auto payload = pattern(0x18000, 8);
    write_bytes(io.path / "pack", payload);
    const DeviceRun r = on_device(io.path, "/probe/probe /io/result burn /io/pack 7:0:0x18000",
                                  profile(io.path,
                                          "[flash]\nmtd7 = 0x907b0000,0x907e0000\n"
                                          "mtd7_image = mtd7.img\n"
                                          "[env]\nmtd7 = 0x907b0000,0x907d8000\n"));
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io.path / "result")["result"], "-82");
    EXPECT_TRUE(events(r, "erase", 7).empty());
    EXPECT_TRUE(stdout_has(r, "mtd7: region of 28000 bytes is not whole erase blocks of 10000"));
    EXPECT_EQ(partition(r, 7)["sha256_after"], partition(r, 7)["sha256_before"]);
}

// A kernel-only burn on the device: partition 1 only, with W = 21.
TEST(DeviceBurn, KernelOnlyBurnsPartitionOne) {
    TempDir io;
    const auto p1 = pattern(0x20000, 1);
    std::vector<uint8_t> pack(p1);
    pack.insert(pack.end(), p1.begin(), p1.end());
    write_bytes(io.path / "pack", pack);
    const DeviceRun r = on_device(
        io.path,
        "/probe/probe /io/result burn /io/pack --kernel-only 1:0:0x20000 5:0x20000:0x20000");
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["result"], "0");
    // 24 blocks of mtd1 erased: 15 + e * 21 / 24, then two writes from 36.
    std::string want;
    for (int e = 0; e < 24; ++e) {
        want += std::to_string(15 + e * 21 / 24) + ",";
    }
    want += "36,46,100";
    EXPECT_EQ(got["progress"], want);
    EXPECT_TRUE(flash_events(r, 5).empty());
    EXPECT_EQ(partition(r, 1)["sha256_after"], burnt_digest(p1, 0x180000));
    EXPECT_TRUE(stdout_has(r, "ppartition_addr->partition_id:5"));
}

// A device whose erase block is 131072 bytes: the size line, and the erase
// steps by the reported size.
TEST(DeviceMtd, EraseStepsBy131072) {
    TempDir io;
    const DeviceRun r = on_device(io.path, "/probe/probe /io/result erase 5 0 2",
                                  profile(io.path,
                                          "[flash]\nerase_block = 0x20000\n"
                                          "mtd3 = 0x905a0000,0x905c0000\n"
                                          "mtd4 = 0x905c0000,0x90640000\n"
                                          "mtd5 = 0x90640000,0x906c0000\n"
                                          "mtd6 = 0x906c0000,0x907c0000\n"
                                          "mtd7 = 0x907c0000,0x907e0000\n"
                                          "mtd8 = 0x907e0000,0x90800000\n"
                                          "mtd9 = 0x907e0000,0x90800000\n"));
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io.path / "result")["result"], "0");
    const auto erases = events(r, "erase", 5);
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_EQ(erases[0]["offset"], 0);
    EXPECT_EQ(erases[1]["offset"], 0x20000);
    EXPECT_EQ(erases[1]["length"], 0x20000);
    EXPECT_TRUE(stdout_has(r, "------------FLASH_BLOCK_SIZE------ERROR---------------"));
}

// A file one byte short or long is refused before the device is touched; the
// right size erases and writes one block.
TEST(DeviceMtd, WriteTakesOnlyAFileOfTheExactSize) {
    TempDir io;
    write_bytes(io.path / "short", pattern(65535, 1));
    write_bytes(io.path / "long", pattern(65537, 2));
    const auto block = pattern(65536, 3);
    write_bytes(io.path / "block", block);
    const DeviceRun r = on_device(io.path,
                                  "/probe/probe /io/r1 write 3 65536 /io/short && "
                                  "/probe/probe /io/r2 write 3 65536 /io/long && "
                                  "/probe/probe /io/r3 write 3 65536 /io/block");
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io.path / "r1")["result"], "-1");
    EXPECT_EQ(read_probe_result(io.path / "r2")["result"], "-1");
    EXPECT_EQ(read_probe_result(io.path / "r3")["result"], "0");
    EXPECT_TRUE(stdout_has(r, "/io/short size error"));
    EXPECT_TRUE(stdout_has(r, "/io/long size error"));
    const auto three = flash_events(r, 3);  // only the good write touched it
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0]["kind"], "erase");
    EXPECT_EQ(three[1]["kind"], "write");
    EXPECT_EQ(three[1]["bytes"], 65536);
    EXPECT_EQ(partition(r, 3)["sha256_after"], sha256(block));
}

// The kernel moves partitions: both blocks saved (full size) before the first
// move, the moves with the right regions, then the blocks written back into
// the moved partitions, byte-identical.
TEST(DeviceLayout, MovesPartitionsThreeAndFourAndWritesTheBlocksBack) {
    TempDir io;
    const auto env_block = pattern(0x10000, 3);
    const auto config_block = pattern(0x80000, 4);
    write_bytes(io.path / "mtd3.img", env_block);
    write_bytes(io.path / "mtd4.img", config_block);
    write_file(io.path / "mtd.conf",
               layout_text({{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}}));
    const DeviceRun r = on_device(
        io.path, "cp /io/mtd.conf /tmp/mtd.conf && /probe/probe /io/result layout --write-back",
        profile(io.path, "[flash]\nmtd3_image = mtd3.img\nmtd4_image = mtd4.img\n"));
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["result"], "0") << r.report["stdout"].dump(1);
    EXPECT_EQ(got["kernel_support"], "1");
    EXPECT_EQ(got["env_mtd_write"], "1");
    EXPECT_EQ(got["config_mtd_write"], "1");
    EXPECT_EQ(got["mtd3"], "90620000,90630000");
    EXPECT_EQ(got["mtd4"], "905a0000,90620000");
    EXPECT_EQ(got["umount"], "0");
    EXPECT_EQ(got["write4"], "0");
    EXPECT_EQ(got["write3"], "0");

    const auto moves = events(r, "relocate");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0]["partition"], 3);
    EXPECT_EQ(moves[0]["to"], json::array({0x620000, 0x630000}));
    EXPECT_EQ(moves[1]["partition"], 4);
    EXPECT_EQ(moves[1]["to"], json::array({0x5a0000, 0x620000}));
    const auto saves3 = syslog_times(r, "shellcmd:/tmp/bin/cat /dev/mtdblock/3 > /tmp/mtdblock3");
    const auto saves4 = syslog_times(r, "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > /tmp/mtdblock4");
    ASSERT_EQ(saves3.size(), 1u);
    ASSERT_EQ(saves4.size(), 1u);
    EXPECT_LT(saves4[0], moves[0]["t"].get<double>());
    ASSERT_NE(file_record(r, "/tmp/mtdblock3"), nullptr);
    EXPECT_EQ((*file_record(r, "/tmp/mtdblock3"))["size"], 65536);
    EXPECT_EQ((*file_record(r, "/tmp/mtdblock4"))["size"], 524288);

    EXPECT_EQ(partition(r, 3)["start"], 0x620000);
    EXPECT_EQ(partition(r, 4)["start"], 0x5a0000);
    EXPECT_TRUE(partition(r, 4).contains("moved_from"));
    EXPECT_EQ(partition(r, 3)["sha256_after"], sha256(env_block));
    EXPECT_EQ(partition(r, 4)["sha256_after"], sha256(config_block));
    // The write-back of the configuration block: its eight blocks erased,
    // then written, in the moved region.
    const auto four = flash_events(r, 4);
    ASSERT_EQ(four.size(), 16u) << json(four).dump(1);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(four[i]["kind"], "erase");
        EXPECT_EQ(four[i + 8]["kind"], "write");
        EXPECT_EQ(four[i + 8]["offset"], i * 0x10000);
    }
    EXPECT_EQ(partition(r, 4)["nor_violations"], 0);
}

// Without kernel support, or with a layout file the rules refuse, nothing is
// saved and nothing moves.
TEST(DeviceLayout, NothingMovesWithoutSupportOrWithABadLayout) {
    struct Case {
        const char* what;
        std::string layout;
        const char* profile;
        const char* result;
        const char* kernel_only;
    };
    const Case cases[] = {
        {"no kernel support", layout_text({{4, "0x90100000,0x90180000"}}),
         "[faults]\nrelocation_supported = 0\n", "0", "1"},
        {"no mtd9", layout_text({{4, "0x90100000,0x90180000"}, {9, ""}}), "", "-1", "0"},
        {"past the window", layout_text({{9, "0x907f0000,0x90810000"}}), "", "-1", "0"},
        {"misaligned", layout_text({{4, "0x905b8000,0x90630000"}}), "", "-1", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir io;
        write_file(io.path / "mtd.conf", c.layout);
        const auto options =
            c.profile[0] != '\0' ? profile(io.path, c.profile) : std::vector<std::string>{};
        const DeviceRun r = on_device(
            io.path, "cp /io/mtd.conf /tmp/mtd.conf && /probe/probe /io/result layout", options);
        expect_clean(r);
        const Result got = read_probe_result(io.path / "result");
        EXPECT_EQ(got["result"], c.result);
        EXPECT_EQ(got["upgrader_kernel_only"], c.kernel_only);
        // The probe of /dev/mtd0 answers as the kernel can.
        EXPECT_EQ(got["kernel_support"], c.profile[0] != '\0' ? "0" : "1");
        EXPECT_EQ(got["env_mtd_write"], "0");
        EXPECT_EQ(got["config_mtd_write"], "0");
        EXPECT_TRUE(events(r, "relocate").empty());
        EXPECT_TRUE(events(r, "relocate_refused").empty());
        EXPECT_EQ(file_record(r, "/tmp/mtdblock3"), nullptr);
        EXPECT_EQ(file_record(r, "/tmp/mtdblock4"), nullptr);
    }
}

// The burn's failures from the device: each code, the partition after it not
// touched.
TEST(DeviceFaults, BurnFailures) {
    struct Case {
        const char* what;
        const char* profile;
        const char* before;  // shell commands before the probe
        const char* result;
        const char* logged;
        const char* event;  // the model's record of the failure, or ""
    };
    const Case cases[] = {
        {"erase fails", "[faults]\nerase_fail = 5,2\n", "", "-82", "UPD_MSG_FLASH_ERASE_ERR",
         "erase_failed"},
        {"write fails", "[faults]\nwrite_fail = 5,1\n", "", "-81", "UPD_MSG_FLASH_WRITE_ERR",
         "write_failed"},
        // The boot environment loses mtd5 (a variable written alone is cleared).
        {"no mtd5 entry", "", "echo mtd5 > /proc/avalanche/env && ", "-85", "mtd5 isnot exist!",
         ""},
        // The simulator has no fault for a device that does not open: take
        // the node away.
        {"/dev/mtd5 does not open", "", "umount /dev/mtd5 && rm /dev/mtd5 && ", "-83",
         "/dev/mtd5 open failed!", ""},
    };
    const auto p5 = pattern(0x30000, 5);
    std::vector<uint8_t> pack = p5;
    pack.insert(pack.end(), p5.begin(), p5.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir io;
        write_bytes(io.path / "pack", pack);
        const auto options =
            c.profile[0] != '\0' ? profile(io.path, c.profile) : std::vector<std::string>{};
        const DeviceRun r =
            on_device(io.path,
                      std::string(c.before) +
                          "/probe/probe /io/result burn /io/pack 5:0:0x30000 6:0x30000:0x30000",
                      options);
        expect_clean(r);
        EXPECT_EQ(read_probe_result(io.path / "result")["result"], c.result);
        EXPECT_TRUE(stdout_has(r, c.logged)) << r.report["stdout"].dump(1);
        if (c.event[0] != '\0') {
            EXPECT_EQ(events(r, c.event, 5).size(), 1u);
        }
        EXPECT_TRUE(flash_events(r, 6).empty());
        EXPECT_EQ(partition(r, 6)["sha256_after"], partition(r, 6)["sha256_before"]);
    }
}

// A kernel that said it can move partitions but refuses the move: -1, the
// partition stays.
TEST(DeviceFaults, RefusedMove) {
    TempDir io;
    write_file(io.path / "mtd.conf",
               layout_text({{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}}));
    const DeviceRun r = on_device(
        io.path, "cp /io/mtd.conf /tmp/mtd.conf && /probe/probe /io/result layout --support 1",
        profile(io.path, "[faults]\nrelocation_supported = 0\n"));
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["result"], "-1");
    EXPECT_EQ(events(r, "relocate_refused", 3).size(), 1u);
    EXPECT_EQ(partition(r, 3)["start"], 0x5a0000);
    EXPECT_EQ(partition(r, 4)["start"], 0x5b0000);
    EXPECT_TRUE(stdout_has(r, "/dev/mtd3 ioctl failed!"));
}

// The configuration partition is larger than the block the write-back takes:
// its copy is no save, so neither block's partition is moved and nothing is
// lost.
TEST(DeviceFaults, FailedBlockSaveMovesNothing) {
    TempDir io;
    write_file(io.path / "mtd.conf",
               layout_text({{3, "0x90620000,0x90630000"}, {4, "0x905a0000,0x90620000"}}));
    const DeviceRun r =
        on_device(io.path, "cp /io/mtd.conf /tmp/mtd.conf && /probe/probe /io/result layout",
                  profile(io.path, "[flash]\nmtd4 = 0x905b0000,0x90640000\n"));
    expect_clean(r);
    const Result got = read_probe_result(io.path / "result");
    EXPECT_EQ(got["result"], "-1");
    EXPECT_EQ(got["config_mtd_write"], "0");
    EXPECT_TRUE(events(r, "relocate").empty());
    EXPECT_EQ(partition(r, 4)["start"], 0x5b0000);
    EXPECT_EQ(syslog_times(r, "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > /tmp/mtdblock4").size(), 5u);
    EXPECT_TRUE(
        stdout_has(r, "mtd3 not moved: boot environment and configuration blocks not saved"));
}

// The second unmount keeps failing: five attempts about a second apart.
TEST(DeviceFaults, FailingUnmount) {
    TempDir io;
    const DeviceRun r = on_device(io.path, "umount /config && /probe/probe /io/result umount");
    expect_clean(r);
    EXPECT_EQ(read_probe_result(io.path / "result")["result"], "-1");
    const auto times = syslog_times(r, "shellcmd:/tmp/bin/umount /etc/; /tmp/bin/umount /config/");
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.9) << i;
    }
    // The fifth failure is followed by its pause too before the result.
    EXPECT_GE(r.report["end"]["at"].get<double>() - times.back(), 0.9);
}

// The power goes in the middle of a burn (while writing, or while erasing);
// the same burn on the kept device after the restart leaves the partition as
// an uninterrupted burn does.
TEST(DeviceFaults, PowerCutThenTheSameBurnAgain) {
    const auto p5 = pattern(0x7c000, 9);
    const std::string burn = "/probe/probe /io/result burn /io/pack 5:0:0x7c000";
    TempDir fresh;
    write_bytes(fresh.path / "pack", p5);
    const DeviceRun clean = on_device(fresh.path, burn);
    expect_clean(clean);
    const std::string uninterrupted = partition(clean, 5)["sha256_after"];
    EXPECT_EQ(uninterrupted, burnt_digest(p5, 0x80000));

    struct Case {
        const char* cut;
        const char* counter;
        int at;
    };
    const Case cases[] = {
        {"power_cut_after_bytes = 300000", "written_bytes", 300000},
        {"power_cut_after_blocks = 3", "erased_blocks", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        TempDir io;
        write_bytes(io.path / "pack", p5);
        write_bytes(io.path / "mtd5.img", pattern(0x80000, 1));  // what the partition held
        const std::string device = (io.path / "device").string();
        write_file(io.path / "cut.ini",
                   std::string("[flash]\nmtd5_image = mtd5.img\n[faults]\n") + c.cut + "\n");
        DeviceRun r = on_device(io.path, burn,
                                {"--device", device, "--profile", (io.path / "cut.ini").string()});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.report["end"]["kind"], "power_cut");
        EXPECT_EQ(partition(r, 5)[c.counter], c.at);
        EXPECT_NE(partition(r, 5)["sha256_after"], uninterrupted);

        write_file(io.path / "plain.ini", "[flash]\nmtd5_image = mtd5.img\n");
        r = on_device(io.path, burn,
                      {"--device", device, "--profile", (io.path / "plain.ini").string()});
        expect_clean(r);
        EXPECT_EQ(read_probe_result(io.path / "result")["result"], "0");
        EXPECT_EQ(partition(r, 5)["nor_violations"], 0);
        EXPECT_EQ(partition(r, 5)["sha256_after"], uninterrupted);
    }
}
