/*
 * Turns a profile-style manifest into the checked fields a pack is built from. The text is loaded
 * once into memory and wrapped in a lookup function; the parsing code sees only that function, so
 * a file and a string go through the same checks. The rom section is parsed first, then the
 * numbered partition sections in order until one is absent. The section readers share one error
 * string: the first fault fills it and later reads return nothing, so a caller may read several
 * keys and test for failure once before using the values.
 */
#include "tools/rompack/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "environment/inifile.h"

namespace rompack_tool {

namespace {

constexpr const char* kRomSection = "rom";
// Any one of these makes a numbered section count as present. A key that parse_partition reads but
// this list lacks would let a section holding only that key pass for absent.
constexpr const char* kPartitionKeys[] = {"kind",         "id",        "version",
                                          "process_type", "data_type", "file"};

std::string quoted(const std::string& section, const std::string& key, const std::string& value) {
    return "[" + section + "] " + key + " = \"" + value + "\"";
}

// Reads keys of one section and records the first fault as one line.
class SectionReader {
  public:
    // The error string is the reader's state: it has to be empty at the start, or every read
    // returns nothing. lookup and error are held by reference and must outlive the reader.
    SectionReader(const ProfileLookup& lookup, std::string section, std::string& error)
        : lookup_(lookup), section_(std::move(section)), error_(error) {}

    bool failed() const { return !error_.empty(); }

    std::optional<std::string> text(const char* key) {
        if (failed()) {
            return std::nullopt;
        }
        auto value = lookup_(section_, key);
        if (!value) {
            fail("[" + section_ + "] " + key + ": missing");
        }
        return value;
    }

    std::optional<uint32_t> number(const char* key, uint32_t max = UINT32_MAX) {
        auto value = text(key);
        if (!value) {
            return std::nullopt;
        }
        auto n = parse_number(*value);
        if (!n || *n > max) {
            fail(quoted(section_, key, *value) + ": not a number from 0 to " + std::to_string(max));
            return std::nullopt;
        }
        return n;
    }

    std::optional<uint32_t> version(const char* key) {
        auto value = text(key);
        if (!value) {
            return std::nullopt;
        }
        auto v = parse_version(*value);
        if (!v) {
            fail(quoted(section_, key, *value) +
                 ": not a version a.b.c.d (four numbers from 0 to 255)");
        }
        return v;
    }

    // Keeps the first line and drops later ones, so the message names the earliest fault in
    // reading order.
    void fail(std::string line) {
        if (error_.empty()) {
            error_ = std::move(line);
        }
    }

    const std::string& section() const { return section_; }

  private:
    const ProfileLookup& lookup_;
    std::string section_;
    std::string& error_;
};

// Splits the list at commas. Slots beyond the given values keep kUnusedMatchId, so "3, 7" sets the
// first two and leaves the rest unused. An empty item, as in "3,,7" or after a trailing comma, is
// a fault because parse_number refuses empty text.
bool parse_match_ids(SectionReader& r, RomFields& rom) {
    auto value = r.text("match_id");
    if (!value) {
        return false;
    }
    rom.match_id.fill(kUnusedMatchId);
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t comma = value->find(',', start);
        std::string item = value->substr(start, comma == std::string::npos ? comma : comma - start);
        // Blanks around each value are allowed.
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
        auto n = parse_number(item);
        if (!n || *n > 255) {
            r.fail(quoted(r.section(), "match_id", *value) +
                   ": each value must be a number from 0 to 255");
            return false;
        }
        // Tested before the store, so that count is below kMatchIds when it is used as an index.
        if (count == kMatchIds) {
            r.fail(quoted(r.section(), "match_id", *value) + ": more than " +
                   std::to_string(kMatchIds) + " values");
            return false;
        }
        rom.match_id[count++] = static_cast<unsigned char>(*n);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return true;
}

std::optional<RomFields> parse_rom(const ProfileLookup& lookup, std::string& error) {
    SectionReader r(lookup, kRomSection, error);
    RomFields rom;
    auto rom_type = r.number("rom_type");
    auto process_type = r.number("process_type");
    auto device_id = r.number("device_id");
    auto oem_id = r.number("oem_id");
    auto rom_version = r.version("rom_version");
    if (!r.failed()) {
        parse_match_ids(r, rom);
    }
    auto mid_version = r.number("mid_version");
    auto sw_protect = r.number("sw_protect");
    auto key = r.number("scramble_key", 255);
    // One check covers all the reads above, match_id included; the optionals may be dereferenced
    // only after it.
    if (r.failed()) {
        return std::nullopt;
    }
    rom.rom_type = *rom_type;
    rom.process_type = *process_type;
    rom.device_id = *device_id;
    rom.oem_id = *oem_id;
    rom.rom_version = *rom_version;
    rom.mid_version = *mid_version;
    rom.sw_protect = *sw_protect;
    rom.scramble_key = static_cast<unsigned char>(*key);

    // header_size may be left out, and rom then keeps its default, so the lookup is asked
    // directly: the reader would record a missing key as a fault. Of given values, 56, 60 and 124
    // pass, 58 is no multiple of 4 and 132 is too long.
    if (auto h = lookup(kRomSection, "header_size")) {
        auto n = parse_number(*h);
        // 128 is the current format, whose identity block is scrambled. Shorter
        // headers are stored in clear; 56 is the least that still holds every
        // field above. Longer ones would put the key byte or the shadow words
        // inside the scrambled block, which the device refuses.
        if (!n || !(*n == 128 || (*n >= 56 && *n <= 124 && *n % 4 == 0))) {
            r.fail(quoted(kRomSection, "header_size", *h) +
                   ": must be 128, or a multiple of 4 from 56 to 124");
            return std::nullopt;
        }
        rom.header_size = *n;
    }
    return rom;
}

// A lookup can only ask for a key, so a section is known by its keys: an empty one, or one with
// only unlisted keys, counts as absent.
bool section_present(const ProfileLookup& lookup, const std::string& section) {
    for (const char* key : kPartitionKeys) {
        if (lookup(section, key)) {
            return true;
        }
    }
    return false;
}

std::optional<PartitionKind> parse_kind(const std::string& text) {
    // Compares with kind_name, so that parsing and printing share one spelling. A new kind must be
    // added to this list as well, or its name is refused.
    for (auto k : {PartitionKind::flash, PartitionKind::tool, PartitionKind::layout,
                   PartitionKind::config, PartitionKind::other}) {
        if (text == kind_name(k)) {
            return k;
        }
    }
    return std::nullopt;
}

// The partition type the device expects for each kind (0 for flash; the file
// payload types 1 to 3; any other value is carried and ignored).
uint32_t partition_type_of(PartitionKind kind) {
    switch (kind) {
        case PartitionKind::flash:
            return 0;
        case PartitionKind::tool:
            return 1;
        case PartitionKind::layout:
            return 2;
        case PartitionKind::config:
            return 3;
        case PartitionKind::other:
            return 0;
    }
    return 0;
}

std::optional<PartitionEntry> parse_partition(const ProfileLookup& lookup,
                                              const std::string& section,
                                              const std::filesystem::path& base,
                                              std::string& error) {
    SectionReader r(lookup, section, error);
    PartitionEntry p;
    p.section = section;
    auto kind_text = r.text("kind");
    std::optional<PartitionKind> kind;
    if (kind_text) {
        kind = parse_kind(*kind_text);
        if (!kind) {
            r.fail(quoted(section, "kind", *kind_text) +
                   ": unknown kind (flash, tool, layout, config or other)");
        }
    }
    // The same key is read twice: the text is quoted in messages as the manifest wrote it, for
    // example "0x0A" rather than 10.
    auto id_text = r.text("id");
    auto id = r.number("id");
    auto version = r.version("version");
    auto process_type = r.number("process_type");
    auto data_type = r.number("data_type");
    auto file = r.text("file");
    if (r.failed()) {
        return std::nullopt;
    }
    // Flash partitions and file payloads have separate id ranges; 10 to 254 are refused for every
    // kind.
    if (*kind == PartitionKind::flash && *id > 9) {
        r.fail(quoted(section, "id", *id_text) + ": a flash partition's id must be 0 to 9");
        return std::nullopt;
    }
    if (*kind != PartitionKind::flash && *id < 255) {
        r.fail(quoted(section, "id", *id_text) + ": a file payload's id must be 255 or more");
        return std::nullopt;
    }
    std::filesystem::path rel(*file);
    if (file->empty() || rel.is_absolute()) {
        r.fail(quoted(section, "file", *file) +
               ": must name a file relative to the manifest's folder");
        return std::nullopt;
    }
    // Normalizing leaves a remaining ".." only at the front, so looking at the first component is
    // enough: "a/../b.bin" becomes "b.bin" and passes, "a/../../b.bin" becomes "../b.bin" and is
    // refused.
    std::filesystem::path norm = rel.lexically_normal();
    if (norm.empty() || *norm.begin() == "..") {
        r.fail(quoted(section, "file", *file) + ": leaves the manifest's folder");
        return std::nullopt;
    }
    p.kind = *kind;
    p.partition_type = partition_type_of(*kind);
    p.id = *id;
    p.version = *version;
    p.process_type = *process_type;
    p.data_type = *data_type;
    p.file_text = *file;
    p.file = base / norm;
    return p;
}

}  // namespace

const char* kind_name(PartitionKind kind) {
    switch (kind) {
        case PartitionKind::flash:
            return "flash";
        case PartitionKind::tool:
            return "tool";
        case PartitionKind::layout:
            return "layout";
        case PartitionKind::config:
            return "config";
        case PartitionKind::other:
            return "other";
    }
    return "?";
}

// Accepts decimal or 0x-prefixed digits and nothing else: no sign, blank or suffix. A leading zero
// does not mean octal, so "010" is 10. A bare "0x" is too short for the prefix test and fails as
// decimal at the x.
std::optional<uint32_t> parse_number(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t n = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        n = n * base + d;
        // Checked after each digit: n is at most UINT32_MAX before the step, so the 64-bit product
        // cannot overflow. "4294967296" is refused at its last digit.
        if (n > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(n);
}

std::optional<uint32_t> parse_version(const std::string& text) {
    uint32_t v = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = text.find('.', start);
        // The first three components need a dot after them and the fourth must have none: "1.2.3"
        // fails at the third, "1.2.3.4.5" at the fourth.
        if ((part < 3) != (dot != std::string::npos)) {
            return std::nullopt;
        }
        std::string item = text.substr(start, part < 3 ? dot - start : std::string::npos);
        // Decimal components only: "1.0x2.3.4" is a typo, not a version.
        if (item.empty() || item.size() > 3 ||
            item.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        // Cannot throw: the item is one to three digits by now.
        uint32_t n = static_cast<uint32_t>(std::stoul(item));
        if (n > 255) {
            return std::nullopt;
        }
        v = (v << 8) | n;
        start = dot + 1;
    }
    return v;
}

std::optional<Manifest> parse_manifest(const ProfileLookup& lookup,
                                       const std::filesystem::path& base, std::string& error) {
    // A leftover message would make the section readers fail at once without reading.
    error.clear();
    Manifest m;
    auto rom = parse_rom(lookup, error);
    if (!rom) {
        return std::nullopt;
    }
    m.rom = *rom;
    int n = 1;
    // n ends as the number of the first absent section, or as kMaxPartitions + 1 when the list is
    // full. With no section at all the list stays empty, which is no fault here.
    for (; n <= kMaxPartitions; ++n) {
        std::string section = "partition." + std::to_string(n);
        if (!section_present(lookup, section)) {
            break;
        }
        auto p = parse_partition(lookup, section, base, error);
        if (!p) {
            return std::nullopt;
        }
        m.partitions.push_back(std::move(*p));
    }
    // A numbered section after the end of the list is one too many or stands
    // after a gap: either way the pack would not be what the manifest shows.
    const std::string extra = "partition." + std::to_string(kMaxPartitions + 1);
    if (n > kMaxPartitions) {
        if (section_present(lookup, extra)) {
            error = "[" + extra + "]: more than " + std::to_string(kMaxPartitions) + " partitions";
            return std::nullopt;
        }
        return m;
    }
    // With sections 1, 2 and 4, n is 3 and the search finds 4, which is reported instead of being
    // silently dropped. One number past the maximum is searched too.
    for (int later = n + 1; later <= kMaxPartitions + 1; ++later) {
        std::string section = "partition." + std::to_string(later);
        if (section_present(lookup, section)) {
            error = "[" + section + "]: follows a missing [partition." + std::to_string(n) +
                    "]; partitions are numbered from 1 without a gap";
            return std::nullopt;
        }
    }
    return m;
}

namespace {

// A profile text loaded once (as the device's reader loads it: at most
// kIniBufferSize - 1 characters) and the one value buffer every lookup uses.
struct LoadedProfile {
    std::vector<char> text;
    std::vector<char> value;
};

// Returns null when the file cannot be loaded; read_manifest then turns errno into the message.
std::shared_ptr<LoadedProfile> load_profile(const std::filesystem::path& file) {
    auto loaded = std::make_shared<LoadedProfile>();
    loaded->text.resize(kIniBufferSize);
    int length = 0;
    if (load_ini_file(file.c_str(), loaded->text.data(), &length) != 1) {
        return nullptr;
    }
    loaded->text.resize(static_cast<size_t>(length) + 1);
    // A value is never longer than the text it stands in, so this size
    // never cuts one.
    loaded->value.resize(loaded->text.size());
    return loaded;
}

// The returned function owns a share of the profile, so the text lives as long as any copy of it.
// Copies share the value buffer too, so two lookups must not run at the same time.
ProfileLookup loaded_lookup(std::shared_ptr<LoadedProfile> loaded) {
    return
        [loaded](const std::string& section, const std::string& key) -> std::optional<std::string> {
            if (loaded == nullptr) {
                return std::nullopt;
            }
            if (profile_string_from_text(section.c_str(), key.c_str(), loaded->value.data(),
                                         static_cast<int>(loaded->value.size()), nullptr,
                                         loaded->text.data()) != 1) {
                return std::nullopt;
            }
            // Copied out, because the next lookup overwrites the buffer.
            return std::string(loaded->value.data());
        };
}

}  // namespace

// An unreadable file gives a lookup that finds no key and reports no error; read_manifest is the
// way to get the reason.
ProfileLookup profile_file_lookup(const std::filesystem::path& file) {
    return loaded_lookup(load_profile(file));
}

ProfileLookup profile_text_lookup(const std::string& text) {
    auto loaded = std::make_shared<LoadedProfile>();
    // As the reader would see the same text in a file: cut at the buffer's
    // capacity, and at its first NUL.
    const size_t length = std::min(text.size(), static_cast<size_t>(kIniBufferSize) - 1);
    loaded->text.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    loaded->text.push_back('\0');
    loaded->value.resize(loaded->text.size());
    return loaded_lookup(std::move(loaded));
}

std::optional<Manifest> read_manifest(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        error = "cannot read the manifest: it is a folder";
        return std::nullopt;
    }
    // Read once; every key is then looked up in memory. The profile reader
    // cannot tell a missing file from a missing key, so the open is judged here.
    errno = 0;
    auto loaded = load_profile(file);
    if (loaded == nullptr) {
        // errno was cleared before the load, so 0 here means that the failure set no reason; EIO
        // then stands in for one.
        error = "cannot read the manifest: " + std::string(std::strerror(errno != 0 ? errno : EIO));
        return std::nullopt;
    }
    std::filesystem::path base = file.parent_path();
    // A manifest given as a bare name has no parent path; its payloads are sought in the current
    // folder.
    if (base.empty()) {
        base = ".";
    }
    return parse_manifest(loaded_lookup(std::move(loaded)), base, error);
}

}  // namespace rompack_tool
