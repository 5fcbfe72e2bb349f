// The ROM pack check on packs built here and broken in exactly one place,
// against a device of our own: its hardware version, its boot environment
// (parsed by the real reader from a file), its boot-environment writes
// (recorded) and its /dev/mtdN probe. Payload files are written for real in
// the test's private /tmp, through the real shell and touch.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "rompack/pack_rules.h"
#include "rompack/rompack_check.h"
#include "support/capture.h"
#include "support/process.h"
#include "tests/rompack/test_pack.h"

namespace {

using testpack::version;
using testsupport::capture_stdout;
using testsupport::read_file;

// ---- The device ----

struct Device {
    unsigned char hw[8] = {52, 0, 1, 3, 18, 0, 0, 0};  // match value 18 & 0xF = 2
    int hw_fail_call = 0;  // the n-th read of the hardware version fails (0: none)
    int hw_calls = 0;
    int env_result = 0;  // read_env gives this instead when not 0
    // No Mtd1Version or Mtd2Version line is here, so the default partitions have no installed
    // version to match and are selected. mtd1 spans 0x90200000 - 0x90020000 = 0x1E0000 bytes and
    // mtd9 only 0x400; the tests on region size rely on both.
    std::string boot_env =
        "SW_OEM 7\nSW_protect 0\nMID_VERSION 0\n"
        "mtd1 0x90020000,0x90200000\nmtd2 0x90200000,0x90800000\nmtd9 0x90800000,0x90800400\n";
    std::string versions = "[Version]\nRomVersion = 1.0.0.0\n";
    // Partition numbers for which fake_probe answers -1, as if their device node could not be
    // opened.
    std::set<unsigned> mtd_missing;
    std::vector<std::string> writes;  // "NAME=VALUE" in order
    std::string dir;
    // This path and the next are fixed ones outside the test's own folder, so files at them
    // outlive a test and SetUp has to remove them.
    std::string tool = "/tmp/upgrader_tool";
    std::string mtd_conf = "/tmp/mtd.conf";
    // Empty until SetUp points it into the test's temporary folder.
    std::string config_modify;
};
// The hooks below are plain function pointers with no context argument, so they reach the running
// test's device through this pointer. It is valid only between SetUp and TearDown.
Device* g_device = nullptr;

int fake_hw(unsigned char* hw) {
    // Counted before the comparison, so calls number from 1 and the default hw_fail_call of 0
    // never matches.
    ++g_device->hw_calls;
    if (g_device->hw_calls == g_device->hw_fail_call) {
        return -1;
    }
    std::memcpy(hw, g_device->hw, 8);
    return 0;
}

// Stands in for the environment read: it writes the device's two texts to files and lets the real
// parsers fill the table, so the tests cover the parsing too. A non-zero env_result returns first
// and leaves the table untouched.
int fake_read_env(env_info* table) {
    if (g_device->env_result != 0) {
        return g_device->env_result;
    }
    const std::string env = g_device->dir + "/env";
    const std::string app = g_device->dir + "/app.conf";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the parser opens it. A named stream would still hold the text in its buffer.
    std::ofstream(env) << g_device->boot_env;
    std::ofstream(app) << g_device->versions;
    int count = 0;
    const int result = env_parse_boot_file(env.c_str(), table, &count);
    if (result != 0) {
        return result;
    }
    // The one file serves as all three version files. count carries on from the boot environment's
    // entries, so this call has to come after the parse.
    env_read_version_files(table, &count, app.c_str(), app.c_str(), app.c_str());
    return 0;
}

// Records the write and reports success, but does not change boot_env, so a later run in the same
// test still sees the old environment.
int fake_set_env(const char* name, const char* value) {
    g_device->writes.push_back(std::string(name) + "=" + value);
    return 0;
}

int fake_probe(unsigned n) {
    return g_device->mtd_missing.count(n) != 0 ? -1 : 0;
}

// Fixture that runs the whole check against device_. A test adjusts the device and a pack, calls
// run(), then looks at the result, the log, the flags, the recorded writes and the files placed.
class Check : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        device_.dir = tmp_.path.string();
        device_.config_modify = device_.dir + "/config_modify";
        g_device = &device_;
        // These two are globals set by the check and would carry over from an earlier test in the
        // same process; several tests assert their exact values.
        mtd_config = 0;
        upgrader_tool_version = 0;
        // A tool file already at its path is kept and not rewritten, so one left by an earlier
        // test would change the outcome of the next.
        unlink("/tmp/upgrader_tool");
        unlink("/tmp/mtd.conf");
        // The program's start-up copies the shell tools to /tmp/bin.
        mkdir("/tmp/bin", 0755);
        // With -f the link is made again for each test, which also restores it after
        // MissingTouchStillWritesEveryPayloadFile has deleted it.
        std::system("ln -sf \"$(command -v touch)\" /tmp/bin/touch");
    }
    void TearDown() override { g_device = nullptr; }

    // Runs the check once with the fake hooks and returns its code. env_, header_ and parts_ are
    // not reset, so a second run in one test starts with what the first left there; the recorded
    // writes and the hardware call count add up too.
    int run(const std::vector<unsigned char>& bytes, size_t len) {
        // Filled anew for each run because it holds c_str() pointers: they would dangle if a test
        // changed one of the device's paths between runs.
        ops_ = {fake_hw,
                fake_read_env,
                fake_set_env,
                fake_probe,
                device_.tool.c_str(),
                device_.mtd_conf.c_str(),
                device_.config_modify.c_str(),
                nullptr};
        // -7 is a value the check does not give, so an entry that still holds it was never
        // written.
        for (int& f : burn_flags_) {
            f = -7;
        }
        int result = 0;
        // Each run replaces the log, so logged() speaks only of the latest one.
        log_ = capture_stdout([&] {
            result = upgrader_rompack_check_on(&ops_, bytes.data(), len, env_, &header_, parts_,
                                               burn_flags_);
        });
        return result;
    }
    int run(const std::vector<unsigned char>& bytes) { return run(bytes, bytes.size()); }
    bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
    // The first n flags; asking for one more than the pack has partitions shows whether the check
    // wrote past them.
    std::vector<int> flags(size_t n) const { return {burn_flags_, burn_flags_ + n}; }

    testsupport::TempDir tmp_{"checktest"};
    Device device_;
    Rompack_Device ops_{};
    env_info env_[kEnvTableSize];
    Rom_Header header_;
    Partition_Header parts_[kMaxPartitions];
    int burn_flags_[kMaxPartitions];
    std::string log_;
};

// ---- A sound pack ----

TEST_F(Check, SoundPackSelectsEveryPartition) {
    EXPECT_EQ(run(testpack::default_pack().build()), 0) << log_;
    // The default pack has two partitions, so the third entry must still hold the -7 put there by
    // run().
    EXPECT_EQ(flags(3), (std::vector<int>{1, 1, -7}));
    EXPECT_EQ(header_.device_id, 52u);
    // The size is not a multiple of four (1001 = 4 * 250 + 1), so the payload's odd last byte is
    // part of the sound case.
    EXPECT_EQ(parts_[1].partition_size, 1001u);
    // An unprotected device given an unmarked ROM gets the ROM's OEM id stored, even though the
    // device already holds the same 7.
    EXPECT_EQ(device_.writes, (std::vector<std::string>{"SW_OEM=7"}));
    EXPECT_TRUE(logged("Mtd1Version env isnot exist!\n"));
    EXPECT_TRUE(logged("mtd1 start_addr:90020000 end_addr:90200000\n"));
    // A full pass reads the hardware version twice, which is why the table of refusals can fail
    // either the first read or the second.
    EXPECT_EQ(device_.hw_calls, 2);
    EXPECT_TRUE(logged("RomVersion name:RomVersion value:1.0.0.0\n"));
}

// Each pointer is null in turn while the others are good, so each has to be tested by the function
// itself.
TEST_F(Check, NullArgumentsTouchNothing) {
    const auto bytes = testpack::default_pack().build();
    // A fill that no real header has, so any write to the header before the refusal would show in
    // magic_num below.
    std::memset(&header_, 0x5A, sizeof header_);
    ops_ = kRompackDevice;
    EXPECT_EQ(upgrader_rompack_check(nullptr, bytes.size(), env_, &header_, parts_, burn_flags_),
              -1);
    EXPECT_EQ(
        upgrader_rompack_check(bytes.data(), bytes.size(), nullptr, &header_, parts_, burn_flags_),
        -1);
    EXPECT_EQ(
        upgrader_rompack_check(bytes.data(), bytes.size(), env_, nullptr, parts_, burn_flags_), -1);
    EXPECT_EQ(
        upgrader_rompack_check(bytes.data(), bytes.size(), env_, &header_, nullptr, burn_flags_),
        -1);
    EXPECT_EQ(upgrader_rompack_check(bytes.data(), bytes.size(), env_, &header_, parts_, nullptr),
              -1);
    EXPECT_EQ(header_.magic_num, 0x5A5A5A5Au);
}

TEST_F(Check, WrongMagicLeavesEverythingAsItWas) {
    auto bytes = testpack::default_pack().build();
    // One flipped bit in the first byte of the magic word is enough for the refusal.
    bytes[0] ^= 0x01;
    std::memset(env_, 0x5A, sizeof env_);
    std::memset(&header_, 0x5A, sizeof header_);
    EXPECT_EQ(run(bytes), -100);
    // Samples a byte deep in the table: the environment must not be cleared or read before the
    // magic word has been accepted.
    EXPECT_EQ(static_cast<unsigned char>(env_[29].value[99]), 0x5A);
    EXPECT_EQ(header_.scramble_key, 0x5A);
    EXPECT_TRUE(logged("UPD_MSG_ARG_ADDR_ERR\n"));
}

// ---- Every refusal, one place broken ----

struct Refusal {
    // Also becomes the test's name suffix through the lambda at the end of the table, so it must
    // be unique and use only letters, digits and underscores.
    const char* what;
    // Expected return value; where update_msg_text knows a text for it, that text must be in the
    // log as well.
    int code;
    // An empty function in any of the three fields means nothing is changed at that stage.
    std::function<void(testpack::Pack&)> pack;               // before building
    // Runs on the finished pack without resealing it, so a changed byte also breaks each checksum
    // that covers it.
    std::function<void(std::vector<unsigned char>&)> bytes;  // after building
    std::function<void(Device&)> device;
};

class Refusals : public Check, public ::testing::WithParamInterface<Refusal> {};

// Applies the row's changes in the order pack, bytes, device, then runs the check once. The pack
// starts from the default each time, so only the row's own changes can cause the refusal.
TEST_P(Refusals, GiveTheirCode) {
    const Refusal& r = GetParam();
    testpack::Pack pack = testpack::default_pack();
    if (r.pack) {
        r.pack(pack);
    }
    auto bytes = pack.build();
    if (r.bytes) {
        r.bytes(bytes);
    }
    if (r.device) {
        r.device(device_);
    }
    EXPECT_EQ(run(bytes), r.code) << log_;
    // Some codes may have no message; for those only the return value is compared.
    if (const char* text = update_msg_text(r.code)) {
        EXPECT_TRUE(logged(text)) << log_;
    }
}

// Replaces the whole boot environment with the given protection state. The mtd1 and mtd2 lines are
// kept because the default pack's partitions need them; the mtd9 line is dropped.
void protect_device(Device& d, const char* oem, const char* protect, const char* mid) {
    d.boot_env = std::string("SW_OEM ") + oem + "\nSW_protect " + protect + "\nMID_VERSION " + mid +
                 "\nmtd1 0x90020000,0x90200000\nmtd2 0x90200000,0x90800000\n";
}

// Each row must pass every check made before its own, or another code comes back. Values sit next
// to a limit where there is one: 17 partitions against the 16 allowed, or a payload of 0x1E0001
// bytes for mtd1's region of 0x1E0000. In the match row 0x13 & 0xF gives 3, which the default pack
// does not list, while the device's usual 2 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"magic", -100, {}, [](auto& b) { b[3] = 0; }, {}},
        Refusal{"tail_magic", -99, {}, [](auto& b) { b[0x68] ^= 0x10; }, {}},
        Refusal{"partition_num_17", -79, {}, [](auto& b) { b[0x14] = 17; }, {}},
        Refusal{"header_checksum_one_bit", -98, {}, [](auto& b) { b[8] ^= 0x01; }, {}},
        Refusal{"scrambled_byte", -98, {}, [](auto& b) { b[0x30] ^= 0x80; }, {}},
        Refusal{"rom_checksum_payload_byte", -97, {}, [](auto& b) { b[b.size() - 400] ^= 1; }, {}},
        Refusal{"hw_revision",
                -74,
                [](auto& p) { p.h.rom_version = version(2, 0, 5, 199); },
                {},
                [](Device& d) { d.hw[7] = 1; }},
        Refusal{"hw_read_first", -87, {}, {}, [](Device& d) { d.hw_fail_call = 1; }},
        Refusal{"read_env", -88, {}, {}, [](Device& d) { d.env_result = -88; }},
        Refusal{"read_env_capture", -1, {}, {}, [](Device& d) { d.env_result = -1; }},
        Refusal{"partition_magic", -93, [](auto& p) { p.parts[1].magic = 0x52504155; }, {}, {}},
        Refusal{"partition_header_checksum",
                -92,
                [](auto& p) { p.parts[0].break_header_checksum = true; },
                {},
                {}},
        Refusal{"payload_checksum", -91, [](auto& p) { p.parts[1].checksum = 0x1234; }, {}, {}},
        Refusal{"partition_id_10", -90, [](auto& p) { p.parts[0].h.partition_id = 10; }, {}, {}},
        Refusal{"partition_id_254", -90, [](auto& p) { p.parts[0].h.partition_id = 254; }, {}, {}},
        Refusal{
            "flash_partition_type", -89, [](auto& p) { p.parts[0].h.partition_type = 1; }, {}, {}},
        Refusal{"mtd_entry_missing", -85, [](auto& p) { p.parts[0].h.partition_id = 5; }, {}, {}},
        Refusal{"region_one_byte_short",
                -84,
                [](auto& p) { p.parts[0].data.resize(0x90200000 - 0x90020000 + 1); },
                {},
                {}},
        Refusal{"region_empty",
                -84,
                [](auto& p) { p.parts[0].data.clear(); },
                {},
                [](Device& d) {
                    // Start equals end, so the region has 0 bytes. The payload is empty too and
                    // would fit by size alone, so this row shows that an empty region is refused
                    // in its own right.
                    d.boot_env = "mtd1 0x90020000,0x90020000\nmtd2 0x90200000,0x90800000\n";
                }},
        Refusal{"mtd_open", -83, {}, {}, [](Device& d) { d.mtd_missing.insert(2); }},
        Refusal{"hw_read_second", -87, {}, {}, [](Device& d) { d.hw_fail_call = 2; }},
        Refusal{"family_52_pack_on_55", -95, {}, {}, [](Device& d) { d.hw[0] = 55; }},
        Refusal{"mid_oem",
                -78,
                [](auto& p) {
                    // Marks the ROM as the device is marked, so the OEM ids are compared: 8 in the
                    // pack against 7 on the device gives -78.
                    p.h.mid_version = 1;
                    p.h.oem_id = 8;
                },
                {},
                [](Device& d) { protect_device(d, "7", "0", "1"); }},
        Refusal{"protect_header",
                -77,
                [](auto& p) { p.h.rom_header_size = 120; },
                {},
                [](Device& d) { protect_device(d, "7", "1", "0"); }},
        Refusal{"protect_rom", -76, {}, {}, [](Device& d) { protect_device(d, "7", "1", "0"); }},
        Refusal{"unprotect_rom", -75, [](auto& p) { p.h.sw_protect = 1; }, {}, {}},
        Refusal{"match", -94, {}, {}, [](Device& d) { d.hw[4] = 0x13; }},
        Refusal{"rom_version_same",
                -86,
                {},
                {},
                [](Device& d) { d.versions = "[Version]\nRomVersion = 2.0.6.0\n"; }}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Fields that point past the pack ----

struct PastEnd {
    const char* what;
    int code;
    std::function<void(testpack::Pack&)> pack;
    // Resealing afterwards brings the checksums back in line, so the range is what is wrong and
    // not a stale sum.
    std::function<void(std::vector<unsigned char>&)> bytes;  // after building, then resealed
    long length;  // above 0: the pack's length; 0 or below: the built length plus this
    // Part of the message that names the range, which tells one overrun from another that has the
    // same code.
    const char* log;
};

// Separate from Refusals because these rows also choose the pack's length and look for the range
// in the log.
class Ranges : public Check, public ::testing::WithParamInterface<PastEnd> {};

// Builds the pack, cuts it to the row's length and expects the refusal to name both the range and
// the pack's length.
TEST_P(Ranges, AreRefusedBeforeTheyAreRead) {
    const PastEnd& r = GetParam();
    testpack::Pack pack = testpack::default_pack();
    if (r.pack) {
        r.pack(pack);
    }
    auto built = pack.build();
    if (r.bytes) {
        r.bytes(built);
        testpack::reseal(built);
    }
    // A row's positive length must not exceed the built size, because the copy below takes that
    // many bytes from the built pack.
    const size_t len = r.length > 0 ? static_cast<size_t>(r.length) : built.size() + r.length;
    // Exactly len bytes on the heap: AddressSanitizer catches any read past them.
    std::vector<unsigned char> bytes(built.begin(), built.begin() + len);
    EXPECT_EQ(run(bytes), r.code) << log_;
    EXPECT_TRUE(logged(r.log)) << log_;
    EXPECT_TRUE(logged("length 0x" +
                       [&] {
                           // The log prints the length in hexadecimal without leading zeros, so a
                           // pack of 139 bytes is looked up as 0x8b.
                           char t[16];
                           std::snprintf(t, sizeof t, "%zx", len);
                           return std::string(t);
                       }()))
        << log_;
}

// The ranges follow from the layout. The ROM header record takes 140 bytes (0x8c), so 139 is one
// short. Its checksum runs from 8 to 12 + rom_header_size: a size of 132 ends at 144 (0x90), past
// a pack of 141 bytes that does hold the record. A partition header takes 44 bytes, so number 1
// starts at 140 + 44 = 184 (0xb8). Sizes such as 0x7FFFFFF0 give ends above 0x7FFFFFFF, which a
// signed 32-bit sum could not hold.
INSTANTIATE_TEST_SUITE_P(
    Table, Ranges,
    ::testing::Values(
        PastEnd{"no_magic_word", -100, {}, {}, 3, "rom pack length 0x3 holds no magic word"},
        PastEnd{"header_record", -98, {}, {}, 139, "rom header 0x0..0x8c reaches past"},
        PastEnd{"header_checksum_range",
                -98,
                [](auto& p) { p.h.rom_header_size = 132; },
                {},
                141,
                "rom header checksum range 0x8..0x90 reaches past"},
        PastEnd{"rom_checksum_range",
                -97,
                [](auto& p) { p.rom_size = 0x7FFFFFF0; },
                {},
                0,
                "rom checksum range 0x8c..0x8000007c reaches past"},
        PastEnd{"partition_header_record",
                -93,
                [](auto& p) {
                    // Only one partition is built, with no payload, but the count says 2, so the
                    // second header would lie at 0xb8..0xe4, beyond the data.
                    p.parts.clear();
                    p.parts.push_back(testpack::file_part(7, 0, {}));
                    p.partition_num = 2;
                },
                {},
                0,
                "partition header 1 at 0xb8..0xe4 reaches past"},
        PastEnd{"partition_header_checksum_range",
                -93,
                {},
                [](auto& b) { store_le32(b.data() + 140 + 44 + 4, 0x7FFFFFF0); },
                0,
                "partition header 1 checksum range 0xc0..0x800000b4 reaches past"},
        PastEnd{"payload_size",
                -91,
                [](auto& p) { p.parts[1].size = 1009; },
                {},
                0,
                "partition 1 payload 0x"},
        PastEnd{"payload_offset",
                -91,
                [](auto& p) { p.parts[0].offset = 0xFFFFFFF0; },
                {},
                0,
                "partition 0 payload 0xfffffff0..0x"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Check, HeaderSizeFrom149IsRefused) {
    // 149 is the smallest size this test expects to be refused. The largest value is there for
    // overflow: 0xFFFFFFFF + 12 in 32 bits would wrap to 11 and look like a short range.
    for (uint32_t size : {149u, 164u, 165u, 0xFFFFFFFFu}) {
        auto bytes = testpack::default_pack().build();
        // The size word is at offset 4, just before the checksum range, which starts at 8.
        store_le32(bytes.data() + 4, size);
        EXPECT_EQ(run(bytes), -98) << size;
        EXPECT_TRUE(logged("UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n"));
    }
}

// The two ends of the allowed partition count; 17 is refused in the table above.
TEST_F(Check, NoneOrSixteenPartitionHeaders) {
    testpack::Pack pack = testpack::default_pack();
    pack.parts.clear();
    // With no partitions there is nothing to leave unburnt, so the result is 0 and the headers are
    // the ROM header's 0x8c bytes alone.
    EXPECT_EQ(run(pack.build()), 0) << log_;
    EXPECT_TRUE(logged("headers size:0x8c\n"));
    for (int i = 0; i < 16; ++i) {
        // Payload lengths run from 0 to 15, so an empty payload and every remainder of a division
        // by four are covered.
        pack.parts.push_back(testpack::file_part(7, 0, testpack::pattern(i, i)));
    }
    // In these tests 11 comes back when the pack passes but at least one partition is left
    // unburnt, and 0 when none is left. File parts are not burnt, so all sixteen flags are 0.
    EXPECT_EQ(run(pack.build()), 11) << log_;
    EXPECT_EQ(flags(16), std::vector<int>(16, 0));
}

TEST_F(Check, UnalignedPayloadIsReadSafely) {
    testpack::Pack pack = testpack::default_pack();
    // Puts the payloads one and two bytes off the 4-byte grid, so reading them must not depend on
    // word alignment.
    pack.parts[0].pad = 1;
    pack.parts[1].pad = 2;
    EXPECT_EQ(run(pack.build()), 0) << log_;
}

// ---- Partition selection and the ROM version ----

TEST_F(Check, SameVersionLeavesPartitionUnburnt) {
    // mtd6's installed version comes from the version file, mtd2's from the
    // boot environment, written with a leading zero: a different text.
    testpack::Pack pack = testpack::default_pack();
    pack.parts[0].h.partition_id = 6;
    // mtd6 needs a region of its own line, or the check would end with -85; it borrows mtd1's
    // addresses.
    device_.boot_env += "mtd6 0x90020000,0x90200000\nMtd2Version 02.0.0.2\n";
    device_.versions = "[Version]\nRomVersion = 1.0.0.0\nMtd6Version = 1.0.0.1\n";
    // One partition is skipped and the other selected, and a single skipped one is enough for 11.
    EXPECT_EQ(run(pack.build()), 11) << log_;
    EXPECT_EQ(flags(2), (std::vector<int>{0, 1}));  // 02.0.0.2 differs from 2.0.0.2
    EXPECT_TRUE(logged("UPD_MSG_PART_VERSION_SAME\n"));
    EXPECT_TRUE(logged("mtdn_version:1.0.0.1 version:1.0.0.1\n"));
    EXPECT_TRUE(logged("mtdn_version:02.0.0.2 version:2.0.0.2\n"));
}

TEST_F(Check, ForcedBurnsWhateverTheVersion) {
    // The same version as in the pack, which would normally leave mtd2 unburnt; only the forced
    // process_type makes its flag 1.
    device_.boot_env += "Mtd2Version 2.0.0.2\n";
    testpack::Pack pack = testpack::default_pack();
    pack.parts[1].h.process_type = 1;
    EXPECT_EQ(run(pack.build()), 0) << log_;
    EXPECT_TRUE(logged("mtd2 force upgrade!\n"));
    EXPECT_EQ(flags(2), (std::vector<int>{1, 1}));

    // The whole ROM forced: the installed ROM version is not compared either.
    device_.versions = "[Version]\nRomVersion = 2.0.6.0\n";
    // The partition's own force is taken back, so the second run shows that the ROM's process_type
    // alone selects mtd2.
    pack.parts[1].h.process_type = 0;
    pack.h.process_type = 1;
    EXPECT_EQ(run(pack.build()), 0) << log_;
    EXPECT_TRUE(logged("rom force upgrade!\n"));
    EXPECT_TRUE(logged("rom force upgrader!\n"));
    EXPECT_EQ(flags(2), (std::vector<int>{1, 1}));
}

TEST_F(Check, EverythingInstalledButTheRomVersion) {
    // mtd2's installed version comes from the boot environment and mtd6's from the version file,
    // so both sources have to be consulted to skip both partitions.
    device_.boot_env += "Mtd2Version 2.0.0.2\nmtd6 0x90020000,0x90200000\n";
    device_.versions = "[Version]\nRomVersion = 1.0.0.0\nMtd6Version = 1.0.0.1\n";
    testpack::Pack pack = testpack::default_pack();
    pack.parts[0].h.partition_id = 6;
    EXPECT_EQ(run(pack.build()), 11);
    EXPECT_EQ(flags(2), (std::vector<int>{0, 0}));
    // The same with the installed ROM version: -86, burn_flags filled all the same.
    device_.versions = "[Version]\nRomVersion = 2.0.6.0\nMtd6Version = 1.0.0.1\n";
    // Both reasons hold here, and the matching ROM version wins over the 11 for skipped
    // partitions.
    EXPECT_EQ(run(pack.build()), -86);
    EXPECT_EQ(flags(2), (std::vector<int>{0, 0}));
    EXPECT_TRUE(logged("rom_version_cmp:2.0.6.0 rom_version:2.0.6.0\n"));
}

TEST_F(Check, RegionOfExactlyThePayloadsSizeAndPartitionNine) {
    testpack::Pack pack = testpack::default_pack();
    pack.parts[0].h.partition_id = 9;
    // mtd9 covers 0x90800000 to 0x90800400, so 0x400 bytes fill it exactly: the end address is
    // exclusive and an equal size is accepted. Id 9 is also the neighbour of the refused id 10.
    pack.parts[0].data.resize(0x400);
    EXPECT_EQ(run(pack.build()), 0) << log_;
}

TEST_F(Check, FilePayloadsArePlacedAndCutToLength) {
    const auto tool = testpack::pattern(777, 1);
    const auto layout = testpack::pattern(40, 2);
    const auto modify = testpack::pattern(10, 3);
    testpack::Pack pack = testpack::default_pack();
    // The first argument is the partition type that picks the destination: 1 the tool, 2 the
    // layout, 3 the config_modify file.
    pack.parts.push_back(testpack::file_part(1, version(3, 1, 0, 9), tool));
    pack.parts.push_back(testpack::file_part(2, 0, layout));
    pack.parts.push_back(testpack::file_part(3, 0, modify));
    pack.parts.push_back(testpack::file_part(7, 0, {1, 2, 3}));
    // Older, longer files are cut to the new payload.
    std::ofstream(device_.mtd_conf) << std::string(4000, 'x');
    // Without truncation the read-back below would return the payload followed by the rest of the
    // 4000 old bytes.
    std::ofstream(device_.config_modify) << std::string(4000, 'y');

    EXPECT_EQ(run(pack.build()), 11) << log_;
    // The two flash partitions are selected and the four file parts get 0, which is why the run
    // returns 11 though nothing failed.
    EXPECT_EQ(flags(6), (std::vector<int>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(read_file(device_.tool), std::string(tool.begin(), tool.end()));
    EXPECT_EQ(read_file(device_.mtd_conf), std::string(layout.begin(), layout.end()));
    EXPECT_EQ(read_file(device_.config_modify), std::string(modify.begin(), modify.end()));
    struct stat st;
    ASSERT_EQ(stat(device_.tool.c_str(), &st), 0);
    // The tool must be executable, while the layout is plain data with 0644.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(device_.mtd_conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Set once the layout file has been written in full; the short-write and folder tests expect
    // it to stay 0.
    EXPECT_EQ(mtd_config, 1);
    EXPECT_EQ(upgrader_tool_version, version(3, 1, 0, 9));
    EXPECT_TRUE(logged("shellcmd:/tmp/bin/touch /tmp/upgrader_tool\n"));
    EXPECT_TRUE(logged("MTD CONFIG ppartition_addr->partition_type:2\n"));
    EXPECT_TRUE(logged("CONFIG MODIFY ppartition_addr->partition_type:3\n"));

    // A second run: the tool exists and is not rewritten, its version still taken.
    std::ofstream(device_.tool) << "old";
    // parts[2] is the tool, after the two flash partitions. Its version goes up so that the global
    // can be told from the first run's value.
    pack.parts[2].h.partition_version = version(3, 1, 0, 10);
    EXPECT_EQ(run(pack.build()), 11);
    EXPECT_EQ(read_file(device_.tool), "old");
    EXPECT_EQ(upgrader_tool_version, version(3, 1, 0, 10));
}

TEST_F(Check, ShortLayoutWriteIsNotALayout) {
    // A file-size limit of this process makes the layout file take only its
    // first 64 KiB of a 100 KiB payload (SIGXFSZ ignored: the write falls
    // short instead). The log capture stays far below the limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    limited.rlim_cur = 64 * 1024;
    // By default the signal would end the test process at the limit, before the short write could
    // be seen.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    testpack::Pack pack = testpack::default_pack();
    pack.parts.push_back(testpack::file_part(2, 0, testpack::pattern(100 * 1024, 2)));
    // The result is kept and the limit lifted before anything is asserted, so a failing assertion
    // cannot leave the limit in force for later tests.
    const int result = run(pack.build());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    // A layout that could not be written does not fail the check; only the log and mtd_config show
    // it.
    EXPECT_EQ(result, 11) << log_;
    EXPECT_EQ(mtd_config, 0);
    EXPECT_TRUE(logged(",l3: /tmp/mtd.conf write failed: 65536 of 102400 bytes\n")) << log_;
    EXPECT_NE(access("/tmp/mtd.conf", F_OK), 0) << "a partial layout was left behind";
}

// A link planted at a payload path (they are fixed, and /tmp is open to every
// process) is removed, never written through: its target stays as it was and
// the payload lands in a regular file at the path. The targets lie outside
// /tmp, in the test's private /var.
TEST_F(Check, PlantedLinksAtPayloadPathsAreNotFollowed) {
    const std::string victim = "/var/victim";
    std::ofstream(victim) << "precious";
    // A mode that neither payload file is given, so a chmod that followed the link would show as
    // well as a write.
    chmod(victim.c_str(), 0600);
    for (const std::string* path : {&device_.mtd_conf, &device_.config_modify}) {
        ASSERT_EQ(symlink(victim.c_str(), path->c_str()), 0) << *path;
    }
    const auto layout = testpack::pattern(40, 2);
    const auto modify = testpack::pattern(10, 3);
    testpack::Pack pack = testpack::default_pack();
    pack.parts.push_back(testpack::file_part(2, 0, layout));
    pack.parts.push_back(testpack::file_part(3, 0, modify));
    EXPECT_EQ(run(pack.build()), 11) << log_;
    EXPECT_EQ(read_file(victim), "precious");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string* path : {&device_.mtd_conf, &device_.config_modify}) {
        // lstat looks at the path itself; stat would follow a link that was still there and report
        // the target as a regular file.
        ASSERT_EQ(lstat(path->c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << *path;
    }
    EXPECT_EQ(read_file(device_.mtd_conf), std::string(layout.begin(), layout.end()));
    EXPECT_EQ(read_file(device_.config_modify), std::string(modify.begin(), modify.end()));
    EXPECT_EQ(mtd_config, 1);

    // A link at the tool's path counts as a tool there already: nothing is
    // written, through it or otherwise.
    ASSERT_EQ(symlink(victim.c_str(), device_.tool.c_str()), 0);
    pack.parts.push_back(testpack::file_part(1, version(3, 1, 0, 9), testpack::pattern(50, 4)));
    EXPECT_EQ(run(pack.build()), 11) << log_;
    EXPECT_EQ(read_file(victim), "precious");
    // The link must still be there: it was neither replaced nor followed.
    ASSERT_EQ(lstat(device_.tool.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A folder at a path cannot be replaced: the layout is not written.
    unlink(device_.mtd_conf.c_str());
    ASSERT_EQ(mkdir(device_.mtd_conf.c_str(), 0755), 0);
    // The earlier runs set this to 1, so it is cleared for the assertion below to mean anything.
    mtd_config = 0;
    EXPECT_EQ(run(pack.build()), 11) << log_;
    EXPECT_EQ(mtd_config, 0);
    EXPECT_TRUE(logged(",l3: /tmp/mtd.conf open failed!\n")) << log_;
    // SetUp removes this path with unlink, which cannot remove a folder, so one left here would
    // spoil the following tests.
    rmdir(device_.mtd_conf.c_str());
}

// Without /tmp/bin/touch every payload file is still written, and the touch
// is tried once per file (not three times a second apart).
TEST_F(Check, MissingTouchStillWritesEveryPayloadFile) {
    ASSERT_EQ(unlink("/tmp/bin/touch"), 0);
    const auto tool = testpack::pattern(77, 1);
    const auto layout = testpack::pattern(40, 2);
    testpack::Pack pack = testpack::default_pack();
    pack.parts.push_back(testpack::file_part(1, version(3, 1, 0, 9), tool));
    pack.parts.push_back(testpack::file_part(2, 0, layout));
    EXPECT_EQ(run(pack.build()), 11) << log_;
    EXPECT_EQ(read_file(device_.tool), std::string(tool.begin(), tool.end()));
    EXPECT_EQ(read_file(device_.mtd_conf), std::string(layout.begin(), layout.end()));
    EXPECT_EQ(mtd_config, 1);
    struct stat st;
    ASSERT_EQ(stat(device_.tool.c_str(), &st), 0);
    // The mode is right even though touch never created the file, so it does not depend on that
    // command.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    size_t touches = 0;
    // Counts the logged commands; moving on by one character after each hit keeps the search from
    // finding the same one again.
    for (size_t at = log_.find("shellcmd:/tmp/bin/touch "); at != std::string::npos;
         at = log_.find("shellcmd:/tmp/bin/touch ", at + 1)) {
        ++touches;
    }
    // One for each of the two file parts. Three tries for each would give 6.
    EXPECT_EQ(touches, 2u) << log_;
}

TEST_F(Check, MatchRefusalComesAfterWritesAndFiles) {
    // MID_VERSION is 1 while the default ROM is unmarked, so the run has a MID_VERSION to change
    // before the match rule is reached.
    device_.boot_env = "mtd1 0x90020000,0x90200000\nmtd2 0x90200000,0x90800000\nMID_VERSION 1\n";
    // 0x1F & 0xF gives 0xF, the value the log prints as f, and the pack does not accept it.
    device_.hw[4] = 0x1F;
    testpack::Pack pack = testpack::default_pack();
    pack.h.oem_id = 9;
    pack.parts.push_back(testpack::file_part(3, 0, {1, 2, 3, 4}));
    EXPECT_EQ(run(pack.build()), -94) << log_;
    EXPECT_TRUE(logged("match_id:f\n"));
    // Writes made before the refusal are not undone: the new OEM id and the cleared MID_VERSION
    // stay recorded although the result is -94.
    EXPECT_EQ(device_.writes, (std::vector<std::string>{"SW_OEM=9", "MID_VERSION=0"}));
    EXPECT_EQ(read_file(device_.config_modify), std::string("\1\2\3\4"));
}

TEST_F(Check, UnprotectedDeviceTakesMarkedRom) {
    // No SW_OEM, SW_protect or MID_VERSION line is present, so the device has no protection state
    // and all three names are written, in the order asserted below.
    device_.boot_env = "mtd1 0x90020000,0x90200000\nmtd2 0x90200000,0x90800000\n";
    testpack::Pack pack = testpack::default_pack();
    pack.h.mid_version = 1;
    pack.h.oem_id = 7;
    EXPECT_EQ(run(pack.build()), 0) << log_;
    EXPECT_EQ(device_.writes,
              (std::vector<std::string>{"SW_OEM=7", "MID_VERSION=1", "SW_protect=1"}));
}

TEST_F(Check, OldHeaderSizeOnHalfProtectedDevice) {
    // SW_protect is 2. A header size of 120 is refused only on a device where it is 1, as the
    // protect_header case shows, so this one passes and nothing is written.
    protect_device(device_, "7", "2", "0");
    testpack::Pack pack = testpack::default_pack();
    pack.h.rom_header_size = 120;
    EXPECT_EQ(run(pack.build()), 0) << log_;
    EXPECT_TRUE(device_.writes.empty());
}

// ---- One pass over the pack ----

// The ROM checksum and the payload checksums read the pack once: the
// payloads lie inside the ROM range, so the checksums read exactly that
// range. A payload off the 4-byte grid is summed on its own, and every
// verdict is the one the sums give.
TEST(PackRules, ChecksumsReadThePackOnce) {
    struct Case {
        const char* what;
        uint32_t pad0;   // bytes before the first payload (off the grid when not a multiple of 4)
        uint64_t extra;  // bytes read beyond the ROM range
    };
    const Case cases[] = {{"every payload on the grid", 0, 0}, {"first payload off it", 1, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testpack::Pack pack = testpack::default_pack();
        // Only the first payload is moved off the grid; the others still count within the single
        // pass, so the extra is the 300 bytes of that one payload.
        pack.parts[0].pad = c.pad0;
        pack.parts.push_back(testpack::file_part(2, 0, testpack::pattern(40, 2)));
        // No device takes part in this test, so it does not matter that 4096 bytes would be too
        // many for mtd9's region of 0x400.
        pack.parts.push_back(testpack::flash_part(9, version(9, 0, 0, 1), 4096));
        const auto bytes = pack.build();
        Rom_Header header;
        Partition_Header parts[kMaxPartitions];
        Rompack_Pack_Rules rules;
        int code = -1;
        capture_stdout([&] {
            code = rompack_pack_rules(bytes.data(), bytes.size(), &header, parts, &rules, nullptr);
        });
        EXPECT_EQ(code, 0);
        // The sum reads whole 32-bit words, so the ROM size is rounded down to a multiple of four:
        // 1003 would count as 1000.
        const uint64_t rom_range = 4 * (uint64_t{header.rom_size} / 4);
        EXPECT_EQ(rules.checksum_bytes, rom_range + c.extra);
        EXPECT_EQ(rules.rom_checksum.verdict, ROMPACK_OK);
        EXPECT_EQ(rules.rom_checksum.found, header.rom_checksum);
        // Two default partitions and the two added above.
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(rules.partitions[k].payload_checksum.verdict, ROMPACK_OK) << k;
            EXPECT_EQ(rules.partitions[k].payload_checksum.found, parts[k].partition_checksum) << k;
        }
    }
}

// ---- The device rules as tables ----

TEST(Rules, HardwareRevision) {
    struct Case {
        unsigned char hw0, hw3, hw7;
        uint32_t rom;
        bool accepted;
    };
    const Case cases[] = {
        {55, 0, 1, version(2, 145, 5, 255), false},  {55, 0, 1, version(2, 145, 6, 0), true},
        {55, 0, 1, version(2, 20, 6, 99), false},    {55, 0, 1, version(2, 20, 6, 100), true},
        {55, 0, 1, version(2, 20, 7, 0), true},      {53, 0, 1, version(1, 164, 7, 255), false},
        {53, 0, 1, version(1, 164, 8, 0), true},     {53, 0, 1, version(1, 10, 5, 199), false},
        {53, 0, 1, version(1, 10, 5, 200), true},    {52, 0, 1, version(1, 143, 7, 0), false},
        {59, 0, 1, version(1, 10, 6, 0), true},      {59, 2, 0, version(0, 0, 0, 0), true},
        {59, 0x21, 0, version(1, 143, 7, 0), false}, {59, 0x21, 0, version(1, 143, 8, 0), true},
        {59, 1, 0, version(1, 10, 5, 255), false},   {59, 1, 0, version(1, 10, 6, 0), true},
        {54, 1, 1, version(0, 0, 0, 0), true},       {55, 1, 2, version(0, 0, 0, 0), true},
    };
    for (const Case& c : cases) {
        // Only bytes 0, 3 and 7 differ between rows; the others stay 0.
        const unsigned char hw[8] = {c.hw0, 0, 0, c.hw3, 0, 0, 0, c.hw7};
        EXPECT_EQ(rompack_hw_revision_accepts(hw, c.rom), c.accepted)
            << int{c.hw0} << " " << int{c.hw3} << " " << int{c.hw7} << " " << std::hex << c.rom;
    }
}

TEST(Rules, HardwareFamily) {
    struct Case {
        unsigned char family;
        uint32_t device_id;
        int result;
        const char* log;
    };
    // The rule is not symmetric: a 52 device takes a 55 ROM with a message, but a 55 device
    // refuses a 52 ROM. Families 1 and 53 accept each other. 0x134 has 0x34 (52) as its low byte
    // and is still refused, so the whole device_id is compared. The log prints both numbers in
    // hexadecimal, 55 as 37.
    const Case cases[] = {
        {52, 52, 0, ""},
        {1, 53, 0, "hardware_version is 1\n"},
        {53, 1, 0, "hardware_version is 1\n"},
        {52, 55, 0, "Upgrade family 55 rom on family 52 device."},
        {55, 52, -95, "hardware_version:37 prom_header->device_id:34\n"},
        {52, 0x134, -95, "hardware_version:34 prom_header->device_id:134\n"},
    };
    for (const Case& c : cases) {
        int result = 0;
        const std::string log =
            capture_stdout([&] { result = rompack_hw_family_rule(c.family, c.device_id); });
        EXPECT_EQ(result, c.result) << int{c.family} << " " << c.device_id;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // A row with no text expects silence, which the search above cannot show.
        if (c.log[0] == '\0') {
            EXPECT_TRUE(log.empty());
        }
    }
}

// Global because record_write is passed as a plain function pointer and has nowhere else to keep
// its list.
std::vector<std::string> g_writes;
int record_write(const char* name, const char* value) {
    g_writes.push_back(std::string(name) + "=" + value);
    return 0;
}

TEST(Rules, SoftwareProtection) {
    struct Case {
        // The ROM's side of a row; the next line is the device's side. A mid value other than 0 is
        // what the row comments call marked.
        uint32_t header_size, rom_mid, rom_protect, rom_oem;
        int device_oem, device_mid, device_protect;
        int result;
        // The exact writes in order. Refused rows have none, so a refusal must come before
        // anything is stored.
        std::vector<std::string> writes;
    };
    // To follow one group, take a protected device with an unmarked ROM: it passes only if the ROM
    // has sw_protect 1 and the same OEM id. OEM 7 against 7 gives 0, while OEM 8 against 7, or
    // sw_protect 0, gives -76.
    const Case cases[] = {
        // other header sizes: only a fully protected device refuses
        {120, 1, 1, 7, 7, 0, 1, -77, {}},
        {120, 1, 1, 7, 7, 0, 2, 0, {}},
        {129, 0, 0, 7, 7, 0, 0, 0, {}},
        // device and ROM both marked
        {128, 1, 0, 7, 7, 1, 0, 0, {}},
        {128, 1, 0, 8, 7, 1, 5, -78, {}},
        // unprotected, unmarked device, marked ROM
        {128, 1, 0, 7, 7, 0, 0, 0, {"SW_protect=1", "SW_OEM=7"}},
        {128, 1, 0, 9, 0, 0, 0, 0, {"SW_protect=1", "SW_OEM=9"}},
        {128, 1, 0, 9, 7, 0, 0, -75, {}},
        // unprotected device, unmarked ROM
        {128, 0, 1, 7, 7, 1, 0, -75, {}},
        {128, 0, 0, 9, 7, 1, 0, 0, {"SW_OEM=9"}},
        // protected, unmarked device, marked ROM
        {128, 1, 0, 7, 7, 0, 1, 0, {"SW_protect=0"}},
        {128, 1, 1, 8, 7, 0, 1, -76, {}},
        // protected device, unmarked ROM
        {128, 0, 1, 7, 7, 0, 1, 0, {}},
        {128, 0, 0, 7, 7, 0, 1, -76, {}},
        {128, 0, 1, 8, 7, 3, 1, -76, {}},
    };
    for (const Case& c : cases) {
        Rom_Header h{};
        h.rom_header_size = c.header_size;
        h.mid_version = c.rom_mid;
        h.sw_protect = c.rom_protect;
        h.oem_id = c.rom_oem;
        // Without this a row would be compared with the writes of the rows before it as well.
        g_writes.clear();
        EXPECT_EQ(
            rompack_protect_rule(&h, c.device_oem, c.device_mid, c.device_protect, record_write),
            c.result)
            << c.header_size << " rom " << c.rom_mid << c.rom_protect << c.rom_oem << " device "
            << c.device_oem << c.device_mid << c.device_protect;
        EXPECT_EQ(g_writes, c.writes);
    }
}

TEST(Rules, Match) {
    Rom_Header h{};
    // 0xEE is neither 0 nor a value that four bits can hold, so no slot accepts anything until the
    // test sets one.
    std::memset(h.match_id, 0xEE, sizeof h.match_id);
    // The only match is put in slot 15, so the rule has to search that far.
    h.match_id[15] = 0x0A;
    unsigned char hw[8] = {};
    hw[4] = 0xFA;  // low bits 0xA
    EXPECT_EQ(rompack_match_rule(hw, &h), 0);
    hw[4] = 0x0B;
    std::string log = capture_stdout([&] { EXPECT_EQ(rompack_match_rule(hw, &h), -94); });
    EXPECT_NE(log.find("match_id:b\n"), std::string::npos);
    // 0x10 & 0xF is 0, and with no zero byte in the list it is refused like any other value. Once
    // slot 3 is cleared below, the same hardware is accepted.
    hw[4] = 0x10;  // m = 0: a zero byte accepts it
    EXPECT_EQ(rompack_match_rule(hw, &h), -94);
    h.match_id[3] = 0;
    EXPECT_EQ(rompack_match_rule(hw, &h), 0);
}

}  // namespace
