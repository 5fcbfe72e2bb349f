// The boot-environment and version parsers (environment/): the captured boot
// environment, the software-version line, the decimal reading of an entry, the
// region reading of an mtd value, and the text form of a packed version.
// Besides no crash, it must hold that:
// - the table gets exactly the entries a plain reading of the line rules
//   gives, in order (names, and the texts of text entries), never more than 30;
// - every name and text is terminated inside its field;
// - an mtd entry's region is what env_parse_region reads from its value;
// - the software version is taken exactly when its first line holds a comma,
//   and is the text before it (cut to 99 characters);
// - "%d.%d.%d.%d" of a packed version reads back to the same word.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "fuzz/fuzz_support.h"
#include "rompack/rom_format.h"

namespace {

struct Expected {
    std::string name;
    std::string value;  // the line's value text
    bool region;
};

bool kept_text(const std::string& n) {
    return n == "MID_VERSION" || n == "SW_OEM" || n == "SW_protect" || n == "Mtd2Version";
}
bool mtd_name(const std::string& n) {
    return n.size() == 4 && n.compare(0, 3, "mtd") == 0 && n[3] >= '0' && n[3] <= '9';
}

// The line rules of the boot environment, read plainly.
std::vector<Expected> expected_entries(const std::string& text) {
    std::vector<Expected> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        if (out.size() >= static_cast<size_t>(kEnvTableSize) || line.size() >= 150) {
            continue;
        }
        const size_t sep = line.find_first_of(" \t");
        if (sep == std::string::npos || sep >= 50 || line.size() - sep - 1 >= 100) {
            continue;
        }
        const std::string name = line.substr(0, sep);
        const std::string value = line.substr(sep + 1);
        // A NUL ends the texts as the reader's C strings see them.
        const std::string c_name = name.substr(0, std::strlen(name.c_str()));
        const std::string c_value = value.substr(0, std::strlen(value.c_str()));
        if (kept_text(c_name)) {
            out.push_back({c_name, c_value, false});
        } else if (mtd_name(c_name) &&
                   c_value.find_first_not_of(" \t\n\r\v\f") != std::string::npos) {
            out.push_back({c_name, c_value, true});
        }
    }
    return out;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    static const std::string file = fuzz::scratch_dir() + "/env";
    write_file(file, data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    env_info table[kEnvTableSize] = {};
    int count = 0;
    FUZZ_REQUIRE(env_parse_boot_file(file.c_str(), table, &count) == 0, "a plain file refused");
    const std::vector<Expected> want = expected_entries(text);
    FUZZ_REQUIRE(count == static_cast<int>(want.size()), "%d entries, a plain reading gives %zu",
                 count, want.size());
    for (int i = 0; i < count; ++i) {
        const env_info& e = table[i];
        FUZZ_REQUIRE(strnlen(e.name, sizeof e.name) < sizeof e.name, "name %d unterminated", i);
        FUZZ_REQUIRE(want[static_cast<size_t>(i)].name == e.name, "entry %d is %s, not %s", i,
                     e.name, want[static_cast<size_t>(i)].name.c_str());
        if (want[static_cast<size_t>(i)].region) {
            uint32_t start = 1;
            uint32_t end = 1;
            FUZZ_REQUIRE(
                env_parse_region(want[static_cast<size_t>(i)].value.c_str(), &start, &end) == 0,
                "region of entry %d", i);
            FUZZ_REQUIRE(e.region().start_addr == start && e.region().end_addr == end,
                         "region of entry %d differs", i);
        } else {
            FUZZ_REQUIRE(strnlen(e.value, sizeof e.value) < sizeof e.value, "value %d", i);
            FUZZ_REQUIRE(want[static_cast<size_t>(i)].value == e.value, "value of entry %d", i);
            (void)env_text_int(table, e.name);
        }
    }

    // The same bytes as a software-version capture.
    env_info sw[kEnvTableSize] = {};
    int sw_count = 0;
    const int sw_result = env_parse_software_file(file.c_str(), sw, &sw_count);
    std::string first(text.substr(0, 148));
    first = first.substr(0, std::strlen(first.c_str()));
    first = first.substr(
        0, first.find('\n') == std::string::npos ? first.size() : first.find('\n') + 1);
    const size_t comma = first.find(',');
    FUZZ_REQUIRE((sw_result == 0) == (comma != std::string::npos), "software result %d", sw_result);
    if (sw_result == 0) {
        FUZZ_REQUIRE(sw_count == 1 && std::strcmp(sw[0].name, "Mtd1Version") == 0, "entry");
        FUZZ_REQUIRE(first.substr(0, std::min<size_t>(comma, 99)) == sw[0].value,
                     "software version text");
    }

    // A packed version's text reads back to the word.
    if (size >= 4) {
        const uint32_t word = load_le32(data);
        char version[kVersionTextSize];
        rom_version_text(word, version, sizeof version);
        unsigned a = 0, b = 0, c = 0, d = 0;
        FUZZ_REQUIRE(std::sscanf(version, "%u.%u.%u.%u", &a, &b, &c, &d) == 4 &&
                         (a << 24 | b << 16 | c << 8 | d) == word,
                     "%s for %x", version, word);
    }
    return 0;
}
