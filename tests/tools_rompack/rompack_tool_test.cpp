// The pack tool against real files: manifests and payloads in a fresh
// temporary folder, the real binary run as a child for every command-line
// case, and the packs it writes read back with the device's own format code
// and with an independent descrambler written from the format's definition.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/rl_log.h"
#include "rompack/rom_format.h"
#include "rompack/rompack_check.h"
#include "support/process.h"
#include "tools/rompack/manifest.h"
#include "tools/rompack/pack.h"

namespace fs = std::filesystem;
using namespace rompack_tool;
using Bytes = std::vector<unsigned char>;

namespace {

// The shared format code logs as on the device; the tool silences it too.
const int kQuietLog = (rl_log_reset_level(-1), 0);

using testsupport::read_file;
using testsupport::TempDir;

// A file that cannot be read comes back as empty bytes, not as an error, so callers notice it
// through their size or content checks.
Bytes read_bytes(const fs::path& p) {
    const std::string text = read_file(p);
    return Bytes(text.begin(), text.end());
}

// Truncates first, so a shorter pack written over a longer one leaves no old tail behind; the
// extract cases rewrite the same file this way.
void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the real tool with its output in files of `dir`.
ToolRun run_tool(const fs::path& dir, const std::vector<std::string>& args) {
    // The two names are fixed, so each run in a folder overwrites the output of the one before.
    // The texts are read into the ToolRun before returning, which lets a test hold several results
    // at once.
    const fs::path out = dir / "tool.stdout";
    const fs::path err = dir / "tool.stderr";
    std::vector<std::string> argv{ROMPACK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    // The status is the exit code, 128 plus the signal number if the tool was killed, or -1 if it
    // could not be started or waited for. A crash therefore cannot pass for the expected 1 or 2.
    r.status = testsupport::run(argv, out, err);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Deterministic payload bytes.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes b(size);
    uint32_t x = seed;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after a short period.
        c = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// A manifest as ordered sections of ordered keys, editable per case.
struct ManifestText {
    // Vectors of pairs keep the order in which sections and keys were added, which a map would
    // not: sorted by name, partition.10 would come before partition.2.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

    // Replaces the value in place if the key exists, appends the key to a known section, or adds a
    // new section at the end. This is how the cases with 16 and 17 partitions grow the base
    // manifest.
    void set(const std::string& section, const std::string& key, const std::string& value) {
        for (auto& [name, keys] : sections) {
            if (name == section) {
                for (auto& [k, v] : keys) {
                    if (k == key) {
                        v = value;
                        return;
                    }
                }
                keys.emplace_back(key, value);
                return;
            }
        }
        sections.push_back({section, {{key, value}}});
    }
    // Does nothing when the section or key is absent, so a misspelt name in a case leaves the
    // manifest valid and shows up as a build that unexpectedly succeeds.
    void erase(const std::string& section, const std::string& key) {
        for (auto& [name, keys] : sections) {
            if (name == section) {
                std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
            }
        }
    }
    // Later sections keep their numbers: erasing partition.2 leaves 1 and 3, which is the gap one
    // of the bad manifests needs. Only the last partition can go without making a gap.
    void erase_section(const std::string& section) {
        std::erase_if(sections, [&](const auto& s) { return s.first == section; });
    }
    // Writes names and values as they are, with no quoting or checking, so that a case can put
    // malformed values in front of the real parser.
    std::string text() const {
        std::string t = "; test manifest\n";
        for (const auto& [name, keys] : sections) {
            t += "[" + name + "]\n";
            for (const auto& [k, v] : keys) {
                t += k + " = " + v + "\n";
            }
            t += "\n";
        }
        return t;
    }
};

struct PartFile {
    const char* name;
    size_t size;
};
// Sizes on and off a word boundary. After a table ending at 140 + 3 * 44 = 272, the 3001 bytes end
// at 3273, so the next payload starts at 3276; its 4096 bytes end at 7372, where the third starts
// with no padding.
constexpr PartFile kFiles[] = {{"kernel.bin", 3001}, {"rootfs.bin", 4096}, {"modify.txt", 10}};

// A valid manifest that the cases change one thing at a time. Some values sit on an edge on
// purpose: 255 is the lowest id for a file payload and the highest version component, the match
// list mixes spaces with hex, and one path goes through a subfolder and back without leaving the
// manifest's folder.
ManifestText base_manifest() {
    ManifestText m;
    m.sections = {
        {"rom",
         {{"rom_type", "3"},
          {"process_type", "0"},
          {"device_id", "52"},
          {"oem_id", "7"},
          {"rom_version", "2.10.6.4"},
          {"match_id", "2, 3,0x0f"},
          {"mid_version", "0"},
          {"sw_protect", "0"},
          {"scramble_key", "29"}}},
        {"partition.1",
         {{"kind", "flash"},
          {"id", "1"},
          {"version", "2.10.6.4"},
          {"process_type", "0"},
          {"data_type", "5"},
          {"file", "kernel.bin"}}},
        {"partition.2",
         {{"kind", "flash"},
          {"id", "0"},
          {"version", "1.2.3.255"},
          {"process_type", "1"},
          {"data_type", "0"},
          {"file", "sub/../rootfs.bin"}}},
        {"partition.3",
         {{"kind", "config"},
          {"id", "255"},
          {"version", "0.0.0.1"},
          {"process_type", "0"},
          {"data_type", "0"},
          {"file", "modify.txt"}}},
    };
    return m;
}

// A folder with the base payload files and a manifest.
struct Workspace {
    TempDir dir;
    fs::path manifest;
    fs::path pack;
    std::vector<Bytes> payloads;

    // Writes the payload files before the manifest, and always the same three, whatever the
    // manifest names. A case that needs another file adds it to the folder afterwards.
    explicit Workspace(const ManifestText& m = base_manifest()) {
        // The path sub/../rootfs.bin in the base manifest passes through this folder, and the
        // kernel resolves such a path only if the folder exists.
        fs::create_directory(dir.path / "sub");
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            // Seeds 1, 2 and 3 give each payload different bytes, so an extract that returned the
            // wrong partition would be noticed. The copies kept here are what extracted files are
            // compared with.
            payloads.push_back(pattern(kFiles[i].size, static_cast<uint32_t>(i + 1)));
            write_bytes(dir.path / kFiles[i].name, payloads.back());
        }
        manifest = dir.path / "pack.ini";
        pack = dir.path / "out.rom";
        write_manifest(m);
    }
    // Replaces only the manifest and leaves the payload files alone, so a test can edit the folder
    // first and write the matching manifest last.
    void write_manifest(const ManifestText& m) const {
        std::ofstream(manifest, std::ios::trunc) << m.text();
    }
};

// Builds through the library (same code as the binary's build command).
Bytes build_with_library(const Workspace& w) {
    std::string error;
    auto manifest = read_manifest(w.manifest, error);
    EXPECT_TRUE(manifest) << error;
    // gtest's ASSERT macros return without a value and so cannot be used in a function that
    // returns Bytes. The failure is recorded by EXPECT and the empty result lets the caller stop
    // with its own ASSERT.
    if (!manifest) {
        return {};
    }
    auto payloads = load_payloads(*manifest, error);
    EXPECT_TRUE(payloads) << error;
    std::vector<std::string> warnings;
    auto pack = build_pack(*manifest, *payloads, warnings, error);
    EXPECT_TRUE(pack) << error;
    // Any warning fails the test here, so manifests that are meant to warn go through the real
    // binary instead.
    EXPECT_TRUE(warnings.empty());
    return pack ? *pack : Bytes{};
}

// The format's definition, independently of rompack/: stored block =
// inverse substitution of the plain block rotated right by key mod len; the
// device substitutes with (167 x + 92) mod 256 and rotates left. Returns the
// plain header record of a pack with H >= 128.
Bytes reference_descramble(const Bytes& pack) {
    // Copies the 12 bytes before the header body and the 128 of the body, so the pack must hold at
    // least 140 bytes. Everything below works on this copy; the pack itself stays scrambled.
    Bytes rec(pack.begin(), pack.begin() + 140);
    const uint32_t h = load_le32(&rec[4]);
    // The scrambled block starts at byte 12 and is H - 36 bytes long. With H = 128 that is 92
    // bytes, up to 0x68, where the tail magic stands unscrambled.
    const size_t len = h - 36;
    // Put the shadow words back into the block.
    const size_t clear_at[3] = {0x14, 0x24, 0x28};
    // Pairs with clear_at by index, and the order is not ascending: the word for 0x24 is kept at
    // 0x74 and the one for 0x28 at 0x70. Sorting this list would swap the ROM size and its
    // checksum.
    const size_t shadow_at[3] = {0x6C, 0x74, 0x70};
    for (int i = 0; i < 3; ++i) {
        // Must come before the substitution. These three places hold clear values in the stored
        // pack, so their scrambled bytes have to be back in the block before it is turned and
        // substituted as a whole.
        std::memcpy(&rec[clear_at[i]], &pack[shadow_at[i]], 4);
    }
    Bytes block(len);
    for (size_t i = 0; i < len; ++i) {
        // Modulo 256 as the definition has it: a stored 0 becomes 92, and a stored 1 becomes 259 %
        // 256 = 3. The factor is odd, so no two stored bytes give the same plain byte.
        block[i] = static_cast<unsigned char>((167 * rec[12 + i] + 92) % 256);
    }
    // The key is taken modulo the block length. For key 29 and 92 bytes the turn is 29, so the
    // first plain byte comes from block[29] and plain byte 63 from block[0].
    const size_t n = rec[0x7C] % len;
    for (size_t i = 0; i < len; ++i) {
        rec[12 + i] = block[(i + n) % len];
    }
    return rec;
}

// Reads four bytes in the pack's little-endian order at any offset. There is no range check: the
// caller must know that at + 4 lies within the bytes.
uint32_t word_at(const Bytes& b, size_t at) {
    return load_le32(b.data() + at);
}

void put_word(Bytes& b, size_t at, uint32_t w) {
    store_le32(b.data() + at, w);
}

// Re-seals the outer checksums after a change deeper in the pack, so that
// only the one rule under test is broken.
void reseal_header(Bytes& p) {
    // The checksum word at 8 covers the H / 4 words that follow it from byte 12. It is stored so
    // that a sum over the word itself and those words gives 0, which the round-trip test checks.
    put_word(p, 8, 0);
    put_word(p, 8, word_checksum(p.data() + 12, word_at(p, 4) / 4));
}
void reseal_rom(Bytes& p) {
    // H and the ROM size are taken from the pack as it stands, so a case that shortens the pack
    // must lower the size at 0x24 before calling this, or the sum would run past the bytes.
    const uint32_t h = word_at(p, 4);
    const uint32_t rom_size = word_at(p, 0x24);
    put_word(p, 0x28, word_checksum(p.data() + 12 + h, rom_size / 4));
    // The ROM checksum just written lies inside the range of the header checksum, so the header
    // has to be sealed after it.
    reseal_header(p);
}
void reseal_partition(Bytes& p, size_t at) {
    put_word(p, at + 8, 0);
    // Eight words from at + 12 reach the end of the 44-byte partition header. The magic and header
    // size before the checksum word are not covered by it, only by the ROM checksum.
    put_word(p, at + 8, word_checksum(p.data() + at + 12, 8));
    // Seals from the inside out: the partition header is part of the ROM area, whose checksum is
    // part of the header. In the other order the outer sums would be stale again.
    reseal_rom(p);
}

// A device of the default profile for the device's own check: hardware
// 52.0.1.3.18.0.0.1, every flash region large, no installed versions, every
// /dev/mtdN present. Payload files go to the test's folder.
int fake_hardware(unsigned char* hw) {
    const unsigned char v[8] = {52, 0, 1, 3, 18, 0, 0, 1};
    std::memcpy(hw, v, sizeof v);
    return 0;
}
int fake_env(env_info* table) {
    for (int n = 0; n < 10; ++n) {
        std::snprintf(table[n].name, sizeof table[n].name, "mtd%d", n);
        // Regions of 1 MiB laid end to end: mtd0 is 0 to 0x100000, mtd1 follows up to 0x200000,
        // and so on to mtd9. The largest base payload is 4096 bytes, so no case is refused for
        // lack of room.
        table[n].set_region(0x00100000u * n, 0x00100000u * (n + 1));
    }
    return 0;
}
// Accepts each setting and drops it, so one check leaves nothing behind that could change the
// verdict of the next.
int fake_set_env(const char*, const char*) {
    return 0;
}
int fake_probe(unsigned) {
    return 0;
}

// What upgrader_rompack_check returns for the pack on that device.
int device_check(const Bytes& pack, const fs::path& dir) {
    // The device table below holds bare pointers into these three strings, so they need names that
    // live until the check returns; c_str() of a temporary would dangle.
    const std::string tool = (dir / "upgrader_tool").string();
    const std::string conf = (dir / "mtd.conf").string();
    const std::string modify = (dir / "config_modify").string();
    const Rompack_Device device{fake_hardware, fake_env,     fake_set_env,   fake_probe,
                                tool.c_str(),  conf.c_str(), modify.c_str(), nullptr};
    env_info env[kEnvTableSize];
    Rom_Header header;
    // Room for 16 partition headers, the most a pack may have; a count of 17 is refused with -79.
    Partition_Header parts[16];
    int burn[16] = {};
    return upgrader_rompack_check_on(&device, pack.data(), pack.size(), env, &header, parts, burn);
}

constexpr size_t kTable = 140;  // first partition header, H = 128
constexpr size_t kPart2 = kTable + 44;

}  // namespace

// Follows one pack through build, inspect and extract with the real binary, then checks the stored
// bytes directly, so a mistake shared by the tool's writer and reader would still be caught.
TEST(RompackTool, BuildInspectExtractRoundTrip) {
    Workspace w;
    ToolRun b = run_tool(w.dir.path, {"build", w.manifest.string(), "-o", w.pack.string()});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    const Bytes pack = read_bytes(w.pack);
    ASSERT_GE(pack.size(), 140u);
    EXPECT_EQ(pack.size() % 4, 0u);

    ToolRun i = run_tool(w.dir.path, {"inspect", w.pack.string(), "--json"});
    ASSERT_EQ(i.status, 0) << i.out << i.err;
    auto j = nlohmann::json::parse(i.out);
    EXPECT_EQ(j["result"]["code"], 0);
    EXPECT_EQ(j["length"], pack.size());
    EXPECT_EQ(j["header"]["rom_version"], "2.10.6.4");
    ASSERT_EQ(j["partitions"].size(), 3u);

    // Payloads: byte-exact out again, each starting on a word boundary, in
    // manifest order after the table.
    uint64_t previous_end = kTable + 3 * 44;
    for (size_t k = 0; k < 3; ++k) {
        const auto& e = j["partitions"][k];
        const uint64_t offset = e["partition_offset"];
        EXPECT_EQ(offset % 4, 0u) << k;
        EXPECT_GE(offset, previous_end);
        // Together with the two checks above, this leaves one possible offset: the next multiple
        // of 4, after at most three bytes of padding. For the base files the offsets are 272, 3276
        // and 7372.
        EXPECT_LT(offset, previous_end + 4);
        previous_end = offset + w.payloads[k].size();
        EXPECT_EQ(e["partition_size"], w.payloads[k].size());
        EXPECT_EQ(e["checks"]["payload_checksum"], true);

        fs::path out = w.dir.path / ("payload" + std::to_string(k + 1));
        ToolRun x = run_tool(
            w.dir.path, {"extract", w.pack.string(), std::to_string(k + 1), "-o", out.string()});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(read_bytes(out), w.payloads[k]) << k;
    }
    EXPECT_EQ(j["partitions"][0]["kind"], "flash");
    EXPECT_EQ(j["partitions"][2]["kind"], "config");
    EXPECT_EQ(j["partitions"][2]["partition_type"], 3);

    // All four checksum rules, with the device's shared functions over the
    // pack as stored.
    EXPECT_EQ(word_checksum(pack.data() + 8, 128 / 4 + 1), 0u);
    const uint32_t rom_size = word_at(pack, 0x24);
    // The ROM size counts everything after the header, padding included, so it must agree with the
    // length of the file.
    EXPECT_EQ(rom_size, pack.size() - kTable);
    EXPECT_EQ(word_checksum(pack.data() + kTable, rom_size / 4), word_at(pack, 0x28));
    for (size_t k = 0; k < 3; ++k) {
        const size_t at = kTable + 44 * k;
        EXPECT_EQ(word_at(pack, at), kPartitionMagic);
        EXPECT_EQ(word_checksum(pack.data() + at + 8, 9), 0u) << k;
        const uint32_t off = word_at(pack, at + 0x28);
        const uint32_t size = word_at(pack, at + 0x20);
        // Only whole words count: 3001 / 4 = 750 words cover 3000 bytes, and the last byte of that
        // payload is covered by the ROM checksum alone.
        EXPECT_EQ(word_checksum(pack.data() + off, size / 4), word_at(pack, at + 0x24)) << k;
    }

    // The descrambled header is the manifest, read both by the device's code
    // and by the format's definition.
    Rom_Header rec{};
    ASSERT_EQ(rom_header_read(pack.data(), &rec), 0);
    const Bytes ref = reference_descramble(pack);
    // Runs the same checks over both results. The struct is viewed as plain bytes, which works
    // because its fields lie at the offsets they have in the pack.
    for (const Bytes& plain : {ref, Bytes(reinterpret_cast<unsigned char*>(&rec),
                                          reinterpret_cast<unsigned char*>(&rec) + 140)}) {
        EXPECT_EQ(word_at(plain, 0x0C), 3u);           // rom_type
        EXPECT_EQ(word_at(plain, 0x10), 0u);           // process_type
        EXPECT_EQ(word_at(plain, 0x18), 52u);          // device_id
        EXPECT_EQ(word_at(plain, 0x1C), 7u);           // oem_id
        EXPECT_EQ(word_at(plain, 0x20), 0x020A0604u);  // rom_version
        // The manifest's "2, 3,0x0f" fills three slots; the unused ones hold 0xFF.
        const unsigned char match[16] = {2,    3,    15,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(std::memcmp(&plain[0x2C], match, 16), 0);
        EXPECT_EQ(word_at(plain, 0x3C), 0u);  // mid_version
        EXPECT_EQ(word_at(plain, 0x40), 0u);  // sw_protect
    }
    // The plain block holds the clear values at the three shadowed places.
    EXPECT_EQ(word_at(ref, 0x14), 3u);
    EXPECT_EQ(word_at(ref, 0x24), rom_size);
    EXPECT_EQ(word_at(ref, 0x28), word_at(pack, 0x28));
    EXPECT_EQ(word_at(pack, 0x14), 3u);  // clear partition_num
    EXPECT_EQ(word_at(pack, 0x68), kRomMagic);
    EXPECT_EQ(pack[0x7C], 29);
    // And it is really stored scrambled.
    EXPECT_NE(word_at(pack, 0x18), 52u);
}

// The manifest is opened and read once, however many keys it has (the
// kernel reports every open and close of the file to the watch; the closes
// keep consecutive opens from being merged into one event).
TEST(RompackManifest, IsReadOnce) {
    // The files are written here, before the watch exists, so the open that creates the manifest
    // is not counted.
    Workspace w;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, w.manifest.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    std::string error;
    const auto manifest = read_manifest(w.manifest, error);
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(manifest->partitions.size(), 3u);
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    // The watch is non-blocking, so read fails once the queue is empty and the loop ends, with no
    // wait for further events.
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            opens += (e->mask & IN_OPEN) != 0 ? 1 : 0;
            // Events vary in length: a fixed part followed by len bytes of name. Stepping by the
            // fixed size alone would misread the next event whenever a name is present.
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_EQ(opens, 1);
}

TEST(RompackTool, ExampleManifestBuildsAValidPack) {
    TempDir dir;
    const fs::path pack = dir.path / "example.rom";
    ToolRun b = run_tool(
        dir.path, {"build", std::string(ROMPACK_EXAMPLES) + "/example.ini", "-o", pack.string()});
    ASSERT_EQ(b.status, 0) << b.err;
    ToolRun i = run_tool(dir.path, {"inspect", pack.string(), "--json"});
    ASSERT_EQ(i.status, 0) << i.out;
    auto j = nlohmann::json::parse(i.out);
    EXPECT_EQ(j["result"]["name"], "OK");
    // Fits the default device: family 52, match value 18 & 15 = 2, and a ROM
    // version that family 52 hardware of revision 1 accepts (c >= 6).
    EXPECT_EQ(j["header"]["device_id"], 52);
    EXPECT_EQ(j["header"]["match_id"][0], 2);
    const uint32_t version = *parse_version(j["header"]["rom_version"].get<std::string>());
    EXPECT_GE((version >> 8) & 0xFF, 6u);
    EXPECT_EQ(j["header"]["sw_protect"], 0);
    EXPECT_EQ(j["header"]["mid_version"], 0);
    EXPECT_LT(j["length"].get<uint64_t>(), 64u * 1024);
}

TEST(RompackBuild, EveryKeyAndHeaderSizeReadsBack) {
    struct Case {
        unsigned key;
        unsigned header_size;
    };
    // With H = 128 the block has 92 bytes, so keys 0 and 92 both turn it by 0, 93 turns it by 1
    // and 255 by 71. The last two cases are headers below 128, which are stored in clear; 56 is
    // the smallest, ending at byte 68, right after sw_protect at 0x40.
    const Case cases[] = {{0, 128}, {92, 128}, {93, 128}, {255, 128}, {29, 120}, {7, 56}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + " H " + std::to_string(c.header_size));
        ManifestText m = base_manifest();
        m.set("rom", "scramble_key", std::to_string(c.key));
        m.set("rom", "header_size", std::to_string(c.header_size));
        Workspace w(m);
        const Bytes pack = build_with_library(w);
        ASSERT_FALSE(pack.empty());
        PackView v = examine_pack(pack.data(), pack.size());
        EXPECT_EQ(v.code, 0) << v.detail;
        EXPECT_EQ(v.header.rom_header_size, c.header_size);
        EXPECT_EQ(v.header.device_id, 52u);
        EXPECT_EQ(v.header.oem_id, 7u);
        EXPECT_EQ(v.header.rom_version, 0x020A0604u);
        EXPECT_EQ(v.header.match_id[2], 15);
        // The table follows the header directly and moves with its size: at 140 for H = 128, 132
        // for 120 and 68 for 56.
        const size_t table = 12 + c.header_size;
        ASSERT_EQ(v.partitions.size(), 3u);
        EXPECT_EQ(v.partitions[0].at, table);
        for (const auto& p : v.partitions) {
            EXPECT_EQ(p.record.partition_offset % 4, 0u);
            EXPECT_EQ(p.payload_checksum, Check::ok);
        }
        EXPECT_EQ(word_checksum(pack.data() + 8, c.header_size / 4 + 1), 0u);
        if (c.header_size < 128) {
            EXPECT_EQ(word_at(pack, 0x18), 52u);  // stored in clear
        } else {
            Bytes ref = reference_descramble(pack);
            EXPECT_EQ(word_at(ref, 0x18), 52u);
            EXPECT_EQ(word_at(ref, 0x20), 0x020A0604u);
        }
    }
}

TEST(RompackTool, BadManifestsGiveOneLineAndNoPack) {
    struct Case {
        const char* name;
        // Gets the manifest to change and the folder, so that a case can also create the file its
        // manifest names.
        std::function<void(ManifestText&, const fs::path&)> edit;
        // The folder's name ends in random characters, so a message with a path in it is checked
        // by two cases: one for the text before those characters and one for the text after.
        const char* line;  // expected part of the one line
    };
    const Case cases[] = {
        {"missing key", [](ManifestText& m, auto&) { m.erase("rom", "rom_version"); },
         "[rom] rom_version: missing"},
        {"bad version text", [](ManifestText& m, auto&) { m.set("rom", "rom_version", "2.10.6"); },
         "[rom] rom_version = \"2.10.6\": not a version a.b.c.d"},
        {"version component above 255",
         [](ManifestText& m, auto&) { m.set("partition.2", "version", "1.2.256.4"); },
         "[partition.2] version = \"1.2.256.4\": not a version"},
        {"too many match ids",
         [](ManifestText& m, auto&) {
             m.set("rom", "match_id", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1");
         },
         "[rom] match_id = \"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1\": more than 16 values"},
        {"match id not a byte", [](ManifestText& m, auto&) { m.set("rom", "match_id", "2,,3"); },
         "[rom] match_id = \"2,,3\": each value must be a number from 0 to 255"},
        {"unknown kind", [](ManifestText& m, auto&) { m.set("partition.1", "kind", "blob"); },
         "[partition.1] kind = \"blob\": unknown kind"},
        {"missing file",
         [](ManifestText& m, auto&) { m.set("partition.3", "file", "nothere.bin"); },
         "[partition.3] file = \"nothere.bin\": /tmp/upgrader-test-"},
        {"missing file named",
         [](ManifestText& m, auto&) { m.set("partition.3", "file", "nothere.bin"); },
         "/nothere.bin: no such file"},
        {"file leaves the folder",
         [](ManifestText& m, auto&) { m.set("partition.1", "file", "sub/../../kernel.bin"); },
         "[partition.1] file = \"sub/../../kernel.bin\": leaves the manifest's folder"},
        {"absolute file",
         [](ManifestText& m, auto&) { m.set("partition.1", "file", "/etc/passwd"); },
         "[partition.1] file = \"/etc/passwd\": must name a file relative"},
        {"file above 4 GiB",
         [](ManifestText& m, const fs::path& dir) {
             { std::ofstream(dir / "huge.bin"); }
             // resize_file needs an existing file, hence the empty stream above. The size is
             // 4294967296 + 1, one byte past the limit, and takes next to no disk space.
             fs::resize_file(dir / "huge.bin", (uint64_t{1} << 32) + 1);  // sparse
             m.set("partition.2", "file", "huge.bin");
         },
         "[partition.2] file = \"huge.bin\": /tmp/upgrader-test-"},
        {"file above 4 GiB, size named",
         [](ManifestText& m, const fs::path& dir) {
             { std::ofstream(dir / "huge.bin"); }
             fs::resize_file(dir / "huge.bin", (uint64_t{1} << 32) + 1);
             m.set("partition.2", "file", "huge.bin");
         },
         "/huge.bin: 4294967297 bytes: above a pack's 4 GiB limit"},
        {"file is a folder", [](ManifestText& m, auto&) { m.set("partition.1", "file", "sub"); },
         "not a regular file"},
        {"flash id 10", [](ManifestText& m, auto&) { m.set("partition.1", "id", "10"); },
         "[partition.1] id = \"10\": a flash partition's id must be 0 to 9"},
        {"file payload id 254", [](ManifestText& m, auto&) { m.set("partition.3", "id", "254"); },
         "[partition.3] id = \"254\": a file payload's id must be 255 or more"},
        {"number with garbage", [](ManifestText& m, auto&) { m.set("rom", "oem_id", "7x"); },
         "[rom] oem_id = \"7x\": not a number"},
        {"key above a byte", [](ManifestText& m, auto&) { m.set("rom", "scramble_key", "256"); },
         "[rom] scramble_key = \"256\": not a number from 0 to 255"},
        {"header size 132", [](ManifestText& m, auto&) { m.set("rom", "header_size", "132"); },
         "[rom] header_size = \"132\": must be 128, or a multiple of 4 from 56 to 124"},
        {"gap in the partitions", [](ManifestText& m, auto&) { m.erase_section("partition.2"); },
         "[partition.3]: follows a missing [partition.2]"},
        {"partition key missing",
         [](ManifestText& m, auto&) { m.erase("partition.2", "data_type"); },
         "[partition.2] data_type: missing"},
        {"seventeen partitions",
         [](ManifestText& m, auto&) {
             // Adds 14 sections to the base three. Id 300 is outside the flash range, so they can
             // share it and one small file, and only their number is at fault.
             for (int n = 4; n <= 17; ++n) {
                 const std::string s = "partition." + std::to_string(n);
                 m.set(s, "kind", "other");
                 m.set(s, "id", "300");
                 m.set(s, "version", "1.0.0.0");
                 m.set(s, "process_type", "0");
                 m.set(s, "data_type", "0");
                 m.set(s, "file", "modify.txt");
             }
         },
         "[partition.17]: more than 16 partitions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestText m = base_manifest();
        // A fresh folder for each case, so a pack left by one case cannot satisfy or upset the
        // check for a missing pack in another.
        Workspace w;
        c.edit(m, w.dir.path);
        w.write_manifest(m);
        ToolRun r = run_tool(w.dir.path, {"build", w.manifest.string(), "-o", w.pack.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(w.manifest.string() + ": "), 9u) << r.err;  // "rompack: <manifest>: "
        // Exactly one newline, and the next check puts it at the end: the error is a single
        // complete line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_FALSE(fs::exists(w.pack));
    }
    // Sixteen partitions are the most, and fine.
    ManifestText m = base_manifest();
    for (int n = 4; n <= 16; ++n) {
        const std::string s = "partition." + std::to_string(n);
        m.set(s, "kind", "other");
        m.set(s, "id", "300");
        m.set(s, "version", "1.0.0.0");
        m.set(s, "process_type", "0");
        m.set(s, "data_type", "0");
        m.set(s, "file", "modify.txt");
    }
    Workspace w(m);
    ToolRun r = run_tool(w.dir.path, {"build", w.manifest.string(), "-o", w.pack.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes pack = read_bytes(w.pack);
    // Read back from the pack, so the count shows that all 16 headers were written and not merely
    // that the tool exited with 0.
    EXPECT_EQ(examine_pack(pack.data(), pack.size()).partitions.size(), 16u);

    TempDir empty;
    ToolRun missing =
        run_tool(empty.path, {"build", (empty.path / "none.ini").string(), "-o", "x.rom"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read the manifest"), std::string::npos) << missing.err;

    // The pack is renamed into place: over a FIFO (or, as root, /dev/null)
    // it would replace the node with a regular file.
    const fs::path fifo = w.dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ToolRun over = run_tool(w.dir.path, {"build", w.manifest.string(), "-o", fifo.string()});
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find(fifo.string() + " is not a regular file"), std::string::npos)
        << over.err;
    // The refusal must also leave the node in place, which the exit status alone would not show.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// Breaks one rule at a time and expects the same code from examine_pack, from the device's own
// check and from the tool's two output forms.
TEST(RompackInspect, PackBrokenInOnePlaceNamesTheDeviceCode) {
    Workspace w;
    const Bytes good = build_with_library(w);
    ASSERT_FALSE(good.empty());
    const uint32_t payload1 = word_at(good, kTable + 0x28);
    struct Case {
        const char* name;
        // Damages a copy of the valid pack and reseals just the layers outside the damage. With
        // too little resealing an outer checksum would report first; with too much, the damage
        // would be sealed in as valid.
        std::function<void(Bytes&)> brk;
        int code;
        const char* result;
    };
    // Ordered from the outermost rule inwards. The tail magic and the partition count are changed
    // without resealing and still give their own codes, so both are judged before the header
    // checksum.
    const Case cases[] = {
        {"ROM magic", [](Bytes& p) { p[0] ^= 1; }, -100, "UPD_MSG_ARG_ADDR_ERR"},
        {"no first word", [](Bytes& p) { p.resize(3); }, -100, "UPD_MSG_ARG_ADDR_ERR"},
        {"tail magic", [](Bytes& p) { p[0x68] ^= 0x10; }, -99, "UPD_MSG_ROM_HEADER_RROM_ERR"},
        {"partition_num 17", [](Bytes& p) { put_word(p, 0x14, 17); }, -79, "UPD_MSG_PART_NUM_ERR"},
        {"header checksum one bit", [](Bytes& p) { p[8] ^= 0x80; }, -98,
         "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
        {"scrambled field", [](Bytes& p) { p[0x1C] ^= 4; }, -98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
        {"shorter than the record", [](Bytes& p) { p.resize(139); }, -98,
         "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
        {"header size 200", [](Bytes& p) { put_word(p, 4, 200); }, -98,
         "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
        {"a partition byte", [](Bytes& p) { p[kPart2 + 0x10] ^= 1; }, -97,
         "UPD_MSG_ROM_CHECKSUM_ERR"},
        {"truncated by a word", [](Bytes& p) { p.resize(p.size() - 4); }, -97,
         "UPD_MSG_ROM_CHECKSUM_ERR"},
        {"rom_size past the end",
         [](Bytes& p) {
             // Claims one word more than the pack has. Only the header is resealed, since
             // recomputing the ROM checksum would itself read that extra word.
             put_word(p, 0x24, word_at(p, 0x24) + 4);
             reseal_header(p);
         },
         -97, "UPD_MSG_ROM_CHECKSUM_ERR"},
        {"partition magic",
         [](Bytes& p) {
             // The magic is outside the partition header's own checksum, so resealing the ROM area
             // and the header is enough.
             p[kPart2] ^= 1;
             reseal_rom(p);
         },
         -93, "UPD_MSG_PART_HEADER_RPAT_ERR"},
        {"partition header past the end",
         [](Bytes& p) {
             // Leaves 160 bytes: the header and 20 of the first partition header's 44. The ROM
             // size is lowered to 20 before resealing, so the ROM checksum holds and the short
             // table is what gets reported.
             p.resize(kTable + 20);
             put_word(p, 0x24, 20);
             reseal_rom(p);
         },
         -93, "UPD_MSG_PART_HEADER_RPAT_ERR"},
        {"partition header size past the end",
         [](Bytes& p) {
             put_word(p, kPart2 + 4, 0x7FFFFFF0);
             reseal_partition(p, kPart2);
         },
         -93, "UPD_MSG_PART_HEADER_RPAT_ERR"},
        {"partition header checksum",
         [](Bytes& p) {
             // Changes the stored checksum itself, so this must not use reseal_partition, which
             // would write a correct one again.
             p[kPart2 + 8] ^= 1;
             reseal_rom(p);
         },
         -92, "UPD_MSG_PART_HEADER_CHECKSUM_ERR"},
        {"payload byte",
         [payload1](Bytes& p) {
             // Byte 100 is well inside the 3001 bytes of the first payload. Its checksum in the
             // partition header stays as it was, while the outer ones are made to match.
             p[payload1 + 100] ^= 0x40;
             reseal_rom(p);
         },
         -91, "UPD_MSG_PART_CHECKSUM_ERR"},
        {"payload past the end",
         [](Bytes& p) {
             // Adding the 4096-byte size to this offset in 32 bits wraps round to 0xF00 = 3840,
             // which lies inside the pack, so a range check has to allow for overflow to refuse
             // it.
             put_word(p, kPart2 + 0x28, 0xFFFFFF00);
             reseal_partition(p, kPart2);
         },
         -91, "UPD_MSG_PART_CHECKSUM_ERR"},
        {"flash id 10",
         [](Bytes& p) {
             // Flash ids run from 0 to 9, so 10 is the first value outside them while the entry is
             // still marked as a flash partition.
             put_word(p, kTable + 0x18, 10);
             reseal_partition(p, kTable);
         },
         -90, "UPD_MSG_PARTITION_ID_ERROR"},
        {"flash partition with a file type",
         [](Bytes& p) {
             // The id stays 1, a flash id, and only the type changes, so the two fields contradict
             // each other.
             put_word(p, kTable + 0x0C, 1);
             reseal_partition(p, kTable);
         },
         -89, "UPD_MSG_PARTITION_TYPE_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes broken = good;
        c.brk(broken);
        // Exactly the pack's length on the heap: a read past it is a fault.
        PackView v = examine_pack(broken.data(), broken.size());
        EXPECT_EQ(v.code, c.code) << v.detail;
        // The device's own check refuses it with the same code.
        EXPECT_EQ(device_check(broken, w.dir.path), c.code);

        const fs::path file = w.dir.path / "broken.rom";
        write_bytes(file, broken);
        ToolRun r = run_tool(w.dir.path, {"inspect", file.string(), "--json"});
        // Status 2 means the pack was read and found bad; the cases for wrong arguments and failed
        // builds end with 1. The JSON must be complete even then.
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["result"]["code"], c.code);
        EXPECT_EQ(j["result"]["name"], c.result);
        ToolRun t = run_tool(w.dir.path, {"inspect", file.string()});
        EXPECT_EQ(t.status, 2);
        EXPECT_NE(
            t.out.find(std::string("result: ") + c.result + " (" + std::to_string(c.code) + "): "),
            std::string::npos)
            << t.out;
    }
}

// Shows that an untouched pack gets 0 from both checks, so a refusal in the random rounds below
// comes from the change made there.
TEST(RompackInspect, SoundPackPassesTheDeviceCheck) {
    ManifestText m = base_manifest();
    m.erase_section("partition.3");  // no file payload: nothing placed in the file system
    Workspace w(m);
    const Bytes pack = build_with_library(w);
    ASSERT_FALSE(pack.empty());
    EXPECT_EQ(examine_pack(pack.data(), pack.size()).code, 0);
    EXPECT_EQ(device_check(pack, w.dir.path), 0);
}

// Hostile packs: random words of the table and payloads, resealed so that the
// deeper rules are reached, or random truncations. Inspect never reads past
// the pack (the sanitizer would stop it) and names the code that the
// device's own check returns.
TEST(RompackInspect, HostilePacksGetTheDevicesVerdict) {
    ManifestText m = base_manifest();
    m.erase_section("partition.3");
    Workspace w(m);
    const Bytes good = build_with_library(w);
    ASSERT_FALSE(good.empty());
    // A fixed seed makes each round the same in every run, so the round number in a failure
    // message is enough to repeat it.
    uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // Drops the low bits, which repeat quickly and would make the small remainders taken below
        // follow a pattern. Results stay below 2^24.
        return x >> 8;
    };
    for (int round = 0; round < 2000; ++round) {
        Bytes p = good;
        const bool truncate = next() % 4 == 0;
        if (truncate) {
            // Any length from 0 to one byte less than the whole pack, so cuts also fall inside
            // words and inside the header.
            p.resize(next() % p.size());
        } else {
            // Half of the changes land in the partition table.
            const size_t words = next() % 2 == 0 ? 2 * 44 / 4 : (p.size() - kTable) / 4;
            // Two headers of 44 bytes are 22 words. The changed word is always aligned and past
            // the ROM header, whose fields are left to the truncations and the single-fault cases.
            const size_t at = kTable + (next() % words) * 4;
            // Values likely to reach an edge: arbitrary, small enough for ids and types, all ones,
            // near the pack's size, and exactly its length. Braced initialisers are evaluated left
            // to right, so the sequence of random numbers stays the same.
            const uint32_t choices[] = {next(), next() % 64, 0xFFFFFFFFu, next() % 8192,
                                        static_cast<uint32_t>(p.size())};
            put_word(p, at, choices[next() % 5]);
            // Chooses how deep the damage is hidden. Sealing both partition headers lets the id,
            // type and payload rules see it, sealing only the ROM area stops at the partition
            // header, and no sealing leaves it to the ROM checksum.
            switch (next() % 3) {
                case 0:
                    reseal_partition(p, kTable);
                    reseal_partition(p, kPart2);
                    break;
                case 1:
                    reseal_rom(p);
                    break;
                default:
                    break;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const PackView v = examine_pack(p.data(), p.size());
        const int device = device_check(p, w.dir.path);
        // When examine_pack finds a fault the codes must be equal. When it finds none, the
        // device's check may still answer 11 instead of 0, so that result is accepted too.
        if (v.code != 0) {
            EXPECT_EQ(device, v.code) << v.detail;
        } else {
            EXPECT_TRUE(device == 0 || device == 11) << device;
        }
    }
}

TEST(RompackTool, ExtractRefusesWhatThePackDoesNotHold) {
    Workspace w;
    Bytes pack = build_with_library(w);
    write_bytes(w.pack, pack);
    const fs::path out = w.dir.path / "out.bin";
    struct Case {
        const char* index;
        const char* line;
    };
    // 0 and x fail the general range of 1 to 16, whatever the pack holds; 4 is within it and fails
    // only against this pack's three partitions.
    const Case cases[] = {{"0", "partition number \"0\": must be 1 to 16"},
                          {"x", "partition number \"x\": must be 1 to 16"},
                          {"4", "the pack has 3 partitions; there is no partition 4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ToolRun r = run_tool(w.dir.path, {"extract", w.pack.string(), c.index, "-o", out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }

    // A payload that points past the end is refused, not read.
    Bytes hostile = pack;
    // A size of 256 MiB at a valid offset. The checksums are sealed again, so the headers are
    // consistent and the range is the only fault.
    put_word(hostile, kPart2 + 0x20, 0x10000000);
    reseal_partition(hostile, kPart2);
    write_bytes(w.pack, hostile);
    ToolRun r = run_tool(w.dir.path, {"extract", w.pack.string(), "2", "-o", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("payload 2 ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lies past the pack's " + std::to_string(pack.size()) + " bytes"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(out));

    // A truncated table: partition 3's header is gone.
    Bytes cut(pack.begin(), pack.begin() + kTable + 2 * 44 + 8);
    // The cut pack has 140 + 88 + 8 = 236 bytes, so 8 of the third header's 44 remain. The ROM
    // checksum no longer fits either, yet the message must be about the header that was asked for.
    write_bytes(w.pack, cut);
    r = run_tool(w.dir.path, {"extract", w.pack.string(), "3", "-o", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("partition header 3 lies past the pack's end"), std::string::npos)
        << r.err;

    // A payload whose bytes changed still comes out, with a warning.
    Bytes changed = pack;
    // Not resealed: extract still writes the payload and exits with 0, where inspect would refuse
    // the pack. This allows a damaged pack to be taken apart.
    changed[word_at(pack, kTable + 0x28)] ^= 1;
    write_bytes(w.pack, changed);
    r = run_tool(w.dir.path, {"extract", w.pack.string(), "1", "-o", out.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("does not match its checksum"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(out).size(), w.payloads[0].size());
}

TEST(RompackTool, TwoPayloadsForOneFlashPartitionAreBuiltWithAWarning) {
    ManifestText m = base_manifest();
    // Points the second payload at flash partition 1, which the first already writes.
    m.set("partition.2", "id", "1");
    Workspace w(m);
    ToolRun r = run_tool(w.dir.path, {"build", w.manifest.string(), "-o", w.pack.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares the whole text, so a second warning or any other output fails the test as well.
    EXPECT_EQ(r.err,
              "rompack: warning: [partition.1] and [partition.2] both write flash partition 1; "
              "the later one wins\n");
}

TEST(RompackTool, PackAboveSharedMemoryLimitIsBuiltWithAWarning) {
    Workspace w;
    // Replaces the payload after the workspace has made it. The file alone is exactly 8 MiB, so
    // the headers and the other two payloads take the pack over the limit.
    write_bytes(w.dir.path / "rootfs.bin", Bytes(8u * 1024 * 1024, 0x5A));
    ToolRun r = run_tool(w.dir.path, {"build", w.manifest.string(), "-o", w.pack.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rompack: warning: the pack is "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("above the 8 MiB that the shared-memory mode carries"), std::string::npos);
    ToolRun i = run_tool(w.dir.path, {"inspect", w.pack.string()});
    // The size limit concerns one way of carrying the pack, not its format, so inspect must still
    // accept it.
    EXPECT_EQ(i.status, 0) << i.out;
}
