/*
 * Checks the shape of a profile against one table of known sections and keys, without judging what
 * the values mean. The file's lines and the command-line settings are gathered into one map from
 * section to key, where each entry remembers its origin, so that a later error can point to a line
 * or to a setting. Settings go in after the file and replace its entries, and the numbering rules
 * run last, on the combined result. The first problem found ends the check with a one-line error.
 */
#include "tools/devsim/model/profile_check.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "tools/hostutil/file.h"

namespace devsim {

namespace {

// A numbered family of keys: prefix N suffix, N from first to last.
struct Numbered {
    // Both are measured with strlen, so neither may be null; a family without a suffix uses "".
    const char* prefix;
    const char* suffix;
    int first, last;
    bool without_gaps;  // the device takes them in order: N may not skip
};

struct Section {
    std::set<std::string> keys;
    std::vector<Numbered> numbered;
};

// The table is built on the first call and then shared. A key missing here is rejected even if
// other code reads it, so a new profile key needs an entry.
const std::map<std::string, Section>& known() {
    static const std::map<std::string, Section> sections = {
        {"flash",
         {{"size", "erase_block", "cpu_base"},
          {{"mtd", "", 0, 9, false},
           {"mtd", "_image", 0, 9, false},
           {"mtd", "_erase_block", 0, 9, false}}}},
        {"env",
         {{"MID_VERSION", "SW_OEM", "SW_protect", "Mtd2Version", "mtd0", "mtd1", "mtd2", "mtd3",
           "mtd4", "mtd5", "mtd6", "mtd7", "mtd8", "mtd9"},
          {{"extra", "", 1, 16, false}}}},
        {"versions",
         {{"hwver", "software", "version_files", "RomVersion", "Mtd6Version", "Mtd5Version",
           "Mtd0Version"},
          {}}},
        {"files",
         {{"defaults"},
          {{"file", "", 1, 16, false},
           {"file", "_text", 1, 16, false},
           {"file", "_source", 1, 16, false}}}},
        {"keys", {{}, {{"key", "", 1, 64, true}}}},
        {"semaphores", {{}, {{"sem", "", 1, 16, true}}}},
        {"faults",
         {{"erase_fail", "write_fail", "write_corrupt", "power_cut_after_bytes",
           "power_cut_after_blocks", "power_cut_after_ops", "watchdog_refuse", "led_refuse",
           "misc_missing", "input_missing", "killapps_status", "env_write_refused",
           "relocation_supported", "reboot_does_nothing"},
          {}}},
        {"boot", {{"needs"}, {}}},
        {"timing", {{"erase_ms_per_block", "write_us_per_kib"}, {}}},
    };
    return sections;
}

std::string trim(const std::string& s) {
    // The \r in the set lets files with CRLF line ends pass, since getline removes only the \n. A
    // text of blanks alone gives an empty string.
    const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The N of prefix N suffix (decimal, no leading zero), or -1.
int number_of(const std::string& key, const Numbered& n) {
    // The length test demands at least one character between prefix and suffix, which also keeps
    // the subtractions below from wrapping around.
    const size_t p = std::strlen(n.prefix), s = std::strlen(n.suffix);
    if (key.size() <= p + s || key.compare(0, p, n.prefix) != 0 ||
        key.compare(key.size() - s, s, n.suffix) != 0) {
        return -1;
    }
    const std::string digits = key.substr(p, key.size() - p - s);
    // At most three digits keeps stoi far from overflow. The suffix "" matches every key, so the
    // digit test is what separates families: "mtd3_image" leaves "3_image" under mtdN and gives
    // -1, but leaves "3" under mtdN_image and gives 3. Refusing "03" gives each number a single
    // spelling, so a key can be rebuilt from its number.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(digits);
}

}  // namespace

namespace {

bool is_known_key(const std::string& section, const std::string& key) {
    // The section must already be known, because at() throws for one that is not; callers test
    // that first.
    const Section& s = known().at(section);
    bool ok = s.keys.count(key) != 0;
    for (const Numbered& n : s.numbered) {
        const int i = number_of(key, n);
        // The -1 for a key outside the family fails this range test, as no family starts below 0.
        ok |= i >= n.first && i <= n.last;
    }
    return ok;
}

// Where a key was given: a line of the file, or a setting.
struct Seen {
    int line;  // 0 for a setting
    std::string value;
    std::string setting;  // the setting's name when line is 0
};
using SeenKeys = std::map<std::string, std::map<std::string, Seen>>;  // section -> key

// Reads the file's lines into seen; false + error on a line of the wrong shape.
bool read_shape(const std::string& path, SeenKeys& seen, std::string& error) {
    std::string all;
    // The limit of 1 << 20 bytes is the 1 MiB named in the too_large message, so the two change
    // together.
    switch (hostutil::read_regular_file(path, 1 << 20, all)) {
        case hostutil::RegularRead::ok:
            break;
        case hostutil::RegularRead::unreadable:
            error = "profile " + path + ": cannot read it (" + std::strerror(errno) + ")";
            return false;
        case hostutil::RegularRead::not_regular:
            error = "profile " + path + ": not a regular file";
            return false;
        case hostutil::RegularRead::too_large:
            error = "profile " + path + ": larger than 1 MiB, not a profile";
            return false;
    }
    const auto fail = [&](int line, const std::string& what) {
        error = "profile " + path + ": line " + std::to_string(line) + ": " + what;
        return false;
    };
    std::string section;
    std::istringstream lines(all);
    std::string raw;
    int line = 0;
    while (std::getline(lines, raw)) {
        ++line;
        if (raw.find('\0') != std::string::npos) {
            return fail(line, "a NUL byte: not a profile (a binary file?)");
        }
        const std::string l = trim(raw);
        if (l.empty() || l[0] == ';') {
            continue;
        }
        if (l[0] == '[') {
            // A lone "[" fails here as well, so the substr below has at least two characters to
            // work with. An empty "[]" passes and is then refused as an unknown section.
            if (l.back() != ']') {
                return fail(line, "'" + l + "': a section header must end with ]");
            }
            section = trim(l.substr(1, l.size() - 2));
            if (!known().count(section)) {
                return fail(line, "[" + section + "]: unknown section");
            }
            continue;
        }
        // The first = splits the line, so a value may itself contain =, and it may be empty. A ;
        // after the value stays part of it, as comments are recognised only at the start of a
        // line.
        const size_t eq = l.find('=');
        if (eq == std::string::npos) {
            return fail(line, "'" + l.substr(0, 60) +
                                  "': expected key = value, a [section] or a ; comment");
        }
        const std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (section.empty()) {
            return fail(line, key + " = '" + value + "': a key before any [section]");
        }
        const std::string named = "[" + section + "] " + key + " = '" + value + "'";
        if (!is_known_key(section, key)) {
            return fail(line, named + ": unknown key");
        }
        // Entries are kept by section name, so a section opened twice is treated as one and a key
        // repeated in its second part is still caught.
        if (seen[section].count(key)) {
            return fail(line, named + ": given twice (also on line " +
                                  std::to_string(seen[section][key].line) + ")");
        }
        seen[section][key] = {line, value, ""};
    }
    return true;
}

// Adds the settings above the file's keys; false + error for an unknown
// section or key, or a key set twice.
bool add_settings(const ProfileSettings& settings, SeenKeys& seen, std::string& error) {
    // Holds only what the settings have named, so that a repeated setting is an error while one
    // that replaces a key of the file is not.
    std::set<std::pair<std::string, std::string>> set;
    for (const ProfileSetting& s : settings) {
        const std::string name = setting_name(s);
        if (!known().count(s.section)) {
            error = name + ": [" + s.section + "]: unknown section";
            return false;
        }
        if (!is_known_key(s.section, s.key)) {
            error = name + ": [" + s.section + "] " + s.key + ": unknown key";
            return false;
        }
        if (!set.insert({s.section, s.key}).second) {
            error = name + ": " + s.section + "." + s.key + " set twice";
            return false;
        }
        // Overwrites the file's entry, line number included, so a later numbering error names the
        // setting and not the line it replaced.
        seen[s.section][s.key] = {0, s.value, name};
    }
    return true;
}

// Numbered keys taken in order may not skip a number; a fileN_text or
// fileN_source needs its fileN.
bool check_numbering(const std::string& path, SeenKeys& seen, std::string& error) {
    const auto fail = [&](const Seen& at, const std::string& what) {
        error = at.line == 0
                    ? at.setting + ": " + what
                    : "profile " + path + ": line " + std::to_string(at.line) + ": " + what;
        return false;
    };
    for (const auto& [name, s] : known()) {
        for (const Numbered& n : s.numbered) {
            if (!n.without_gaps) {
                continue;
            }
            // Starting one below the first number leaves the loop below with nothing to do when
            // the family has no keys.
            int last = n.first - 1;
            for (const auto& [key, at] : seen[name]) {
                const int i = number_of(key, n);
                if (i > last) {
                    last = i;
                }
            }
            // With key1, key2 and key5 given, last is 5 and the loop stops at 3: the error is
            // placed at key5 and says that key3 is missing. The entry for last exists, since last
            // was taken from a key in the map.
            for (int i = n.first; i < last; ++i) {
                const std::string key = n.prefix + std::to_string(i) + n.suffix;
                if (!seen[name].count(key)) {
                    const std::string next = n.prefix + std::to_string(last) + n.suffix;
                    const Seen& at = seen[name][next];
                    return fail(at, "[" + name + "] " + next + " = '" + at.value + "': no " + key +
                                        " before it (number them from " + std::to_string(n.first) +
                                        " without gaps)");
                }
            }
        }
    }
    for (const auto& [key, at] : seen["files"]) {
        for (const char* suffix : {"_text", "_source"}) {
            // Only the prefix and suffix matter to number_of; the range was already enforced when
            // the key was accepted. Other keys, such as a plain file1, give -1 and are passed
            // over.
            const int i = number_of(key, Numbered{"file", suffix, 1, 16, false});
            if (i > 0 && !seen["files"].count("file" + std::to_string(i))) {
                return fail(at, "[files] " + key + " = '" + at.value + "': no file" +
                                    std::to_string(i) + " names its device path");
            }
        }
    }
    return true;
}

}  // namespace

bool is_profile_section(const std::string& section) {
    return known().count(section) != 0;
}

bool is_profile_key(const std::string& section, const std::string& key) {
    // The section test has to come first, since is_known_key throws for an unknown section.
    return is_profile_section(section) && is_known_key(section, key);
}

std::string setting_name(const ProfileSetting& s) {
    return "--set " + s.section + "." + s.key + "=" + s.value;
}

bool check_profile_shape(const std::string& path, std::string& error) {
    return check_profile_shape(path, {}, error);
}

bool check_profile_shape(const std::string& path, const ProfileSettings& settings,
                         std::string& error) {
    SeenKeys seen;
    // The order matters: settings must follow the file to replace its keys, and numbering must see
    // both, so a file with key1 and key3 passes when a setting supplies key2. The file is judged
    // in full first, so a bad line in it fails even if a setting names the same key.
    return (path.empty() || read_shape(path, seen, error)) && add_settings(settings, seen, error) &&
           check_numbering(path, seen, error);
}

}  // namespace devsim
