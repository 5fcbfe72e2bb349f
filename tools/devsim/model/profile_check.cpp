/*
 * Judges the names in a profile, not whether their values make sense. One static table of sections
 * and keys drives the work: the ini reader consults it through the grammar's callbacks, and the
 * settings are checked against it directly. File entries and settings are merged into one SeenKeys
 * map that remembers where each key came from, so a later error can point at a line or at a
 * setting. The numbering rules run last, on the merged map, because they depend on which keys are
 * present together.
 */
#include "tools/devsim/model/profile_check.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tools/devsim/support/ini.h"

namespace devsim {

namespace {

// A numbered family of keys: prefix N suffix, N from first to last.
struct Numbered {
    const char* prefix;
    const char* suffix;
    // Both ends are inclusive: with 0 and 9, mtd9 belongs to the family and mtd10 does not.
    int first, last;
    bool without_gaps;  // the device takes them in order: N may not skip
};

// A key belongs to the section if it is listed in keys or fits one of the numbered families.
struct Section {
    std::set<std::string> keys;
    std::vector<Numbered> numbered;
};

// Built on the first call and shared from then on. A new profile key has to be entered here, or
// is_known_key turns it down.
const std::map<std::string, Section>& known() {
    static const std::map<std::string, Section> sections = {
        {"flash",
         {{"size", "erase_block", "cpu_base", "program_unit"},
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
           "power_cut_after_blocks", "power_cut_after_ops", "power_cut_at", "torn_seed",
           "watchdog_refuse", "led_refuse", "misc_missing", "input_missing", "killapps_status",
           "env_write_refused", "relocation_supported", "reboot_does_nothing"},
          {}}},
        {"boot", {{"needs"}, {}}},
        {"timing", {{"erase_ms_per_block", "write_us_per_kib"}, {}}},
    };
    return sections;
}

// The N of prefix N suffix (decimal, no leading zero), or -1.
int number_of(const std::string& key, const Numbered& n) {
    const size_t p = std::strlen(n.prefix), s = std::strlen(n.suffix);
    // The length test comes first: it leaves at least one character for the number and keeps
    // key.size() - s from wrapping below zero.
    if (key.size() <= p + s || key.compare(0, p, n.prefix) != 0 ||
        key.compare(key.size() - s, s, n.suffix) != 0) {
        return -1;
    }
    // For mtd3_image with the suffix _image this leaves "3". With the empty suffix it leaves
    // "3_image", which is refused below, so the two families do not mix.
    const std::string digits = key.substr(p, key.size() - p - s);
    // Three digits at most keep std::stoi within int. Refusing leading zeros gives each number one
    // spelling, so key01 cannot stand beside key1.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(digits);
}

}  // namespace

namespace {

bool is_known_key(const std::string& section, const std::string& key) {
    // at() throws for an unknown section, so the section has to be checked first, as add_settings
    // and is_profile_key do.
    const Section& s = known().at(section);
    bool ok = s.keys.count(key) != 0;
    for (const Numbered& n : s.numbered) {
        // A key outside the family gives -1, which is below every first in the table and so fails
        // the range test.
        const int i = number_of(key, n);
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

// The profile's grammar: every section and key one the simulator knows.
const ini::Grammar& profile_grammar() {
    static const ini::Grammar g = [] {
        ini::Grammar out;
        out.kind = "profile";
        out.noun = "a profile";
        out.max_bytes = 1 << 20;
        out.check_section = [](const std::string& name) {
            // An empty string means the name is accepted; other text is the reason for refusing
            // it.
            return known().count(name) != 0 ? std::string() : std::string("unknown section");
        };
        out.check_key = [](const std::string& section, const std::string& key) {
            return is_known_key(section, key) ? std::string() : std::string("unknown key");
        };
        return out;
    }();
    return g;
}

// Reads the file's keys into seen; false + error on a line of the wrong shape.
bool read_shape(const std::string& path, SeenKeys& seen, std::string& error) {
    ini::Document doc;
    if (!ini::read_file(path, profile_grammar(), doc, error)) {
        return false;
    }
    for (const ini::Section& s : doc.sections) {
        for (const ini::Entry& e : s.entries) {
            seen[s.name][e.key] = {e.line, e.value, ""};
        }
    }
    return true;
}

// Adds the settings above the file's keys; false + error for an unknown
// section or key, or a key set twice.
bool add_settings(const ProfileSettings& settings, SeenKeys& seen, std::string& error) {
    // Holds only the settings' own keys, so overriding a key of the file is not taken for a
    // duplicate.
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
        // Replaces the file's record whole, line number included, so a later complaint about this
        // key names the setting.
        seen[s.section][s.key] = {0, s.value, name};
    }
    return true;
}

// Numbered keys taken in order may not skip a number; a fileN_text or
// fileN_source needs its fileN.
bool check_numbering(const std::string& path, SeenKeys& seen, std::string& error) {
    // Always returns false, so a caller can report and leave in one statement.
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
            // Starting one below first means a family with no keys skips the gap search.
            int last = n.first - 1;
            for (const auto& [key, at] : seen[name]) {
                const int i = number_of(key, n);
                if (i > last) {
                    last = i;
                }
            }
            // With key1, key2 and key4, last is 4 and the search stops at 3: the error is reported
            // at key4 and says key3 is missing.
            for (int i = n.first; i < last; ++i) {
                const std::string key = n.prefix + std::to_string(i) + n.suffix;
                if (!seen[name].count(key)) {
                    const std::string next = n.prefix + std::to_string(last) + n.suffix;
                    // number_of accepts only the plain spelling, so next matches the key that was
                    // found and this lookup adds nothing to the map.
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
            // file2_text gives 2 for _text and -1 for _source, so it is held against file2 once.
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
    // The section test must stay on the left: it keeps is_known_key from throwing on an unknown
    // section.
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
    // The order matters: settings must overwrite file entries, and a setting may fill a gap. A
    // file with key1 and key3 passes once keys.key2 is set. The first failing step ends the chain,
    // so error keeps its message.
    return (path.empty() || read_shape(path, seen, error)) && add_settings(settings, seen, error) &&
           check_numbering(path, seen, error);
}

}  // namespace devsim
