/*
 * Reads a fleet file into a list of kinds of device, and parses and prints the verdicts expected
 * of them. The text passes through two stages: parse splits it into sections of key and value with
 * their line numbers, checking the form alone, then kinds checks the keys against those of a
 * profile and expands each section. A device section gives one kind, a matrix section one for each
 * combination of its alternatives. The first error ends the reading with a message that names the
 * line, and the caller's Fleet is replaced only when all has succeeded.
 */
#include "tools/devsim/trial/fleet.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tools/devsim/model/profile_check.h"
#include "tools/devsim/support/digests.h"
#include "tools/hostutil/file.h"

namespace devsim::trial {

namespace {

// The '\r' is in the set so that a file with CRLF line ends reads like any other. A string of
// blanks alone gives an empty one.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The line without its comment: ';' at the start or after a blank.
std::string strip_comment(const std::string& line) {
    // A ';' inside a word is part of the value: "a;b" stays whole, while "a ;b" is cut to "a ".
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ';' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Returns one more element than there are bars, empty ones included: "a | b" gives "a" and "b",
// "a|" gives "a" and "". The caller refuses the empty ones, so they must not be dropped here.
std::vector<std::string> split_alternatives(const std::string& value) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t bar = value.find('|', at);
        out.push_back(
            trim(value.substr(at, bar == std::string::npos ? std::string::npos : bar - at)));
        if (bar == std::string::npos) {
            return out;
        }
        at = bar + 1;
    }
}

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Also folds "." and "..", so "/a/./b" becomes "/a/b". The file need not exist, and on an error
// the path is returned as it came.
std::string fs_absolute(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

struct Entry {
    int line;
    std::string key, value;
};

struct Section {
    int line;
    std::string name;  // device.x / matrix.x
    bool matrix;
    std::vector<Entry> entries;
};

// Holds the caller's error string by reference, so it must not outlive it. Each checking method
// returns false once it has written the message there, and the callers pass the false on without
// adding to it.
class Reader {
  public:
    Reader(const std::string& path, std::string& error) : path_(path), error_(error) {
        // The folder that relative paths in the file start from: "." for a bare name, "a" for
        // "a/f", and "/" for "/f", where cutting at the slash would leave nothing.
        const size_t slash = path.rfind('/');
        dir_ = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    }

    // Returns false in every case, so that a check can end with "return fail(...)".
    bool fail(int line, const std::string& what) {
        error_ = "fleet " + path_ + ": line " + std::to_string(line) + ": " + what;
        return false;
    }
    bool fail_at(const Section& s, const Entry& e, const std::string& what) {
        return fail(e.line, "[" + s.name + "] " + e.key + " = '" + e.value + "': " + what);
    }

    bool parse(const std::string& text, std::vector<Section>& sections) {
        std::istringstream in(text);
        std::string raw;
        int line = 0;
        // Holds the full names with their prefix, so device.x and matrix.x can stand side by side
        // while a second device.x is refused.
        std::set<std::string> names;
        while (std::getline(in, raw)) {
            ++line;
            // Must come before the values are used: the C functions that later read numbers and
            // paths stop at a NUL and would see only part of a value.
            if (raw.find('\0') != std::string::npos) {
                return fail(line, "a NUL byte: not a fleet file (a binary file?)");
            }
            const std::string l = trim(strip_comment(raw));
            if (l.empty()) {
                continue;
            }
            if (l[0] == '[') {
                if (l.back() != ']') {
                    return fail(line, "'" + l + "': a section header must end with ]");
                }
                // Drops the brackets and the blanks inside them, so "[ device.a ]" is taken as
                // device.a.
                const std::string name = trim(l.substr(1, l.size() - 2));
                const bool device = name.rfind("device.", 0) == 0;
                const bool matrix = name.rfind("matrix.", 0) == 0;
                if (!device && !matrix) {
                    return fail(line, "[" + name +
                                          "]: unknown section (give [device.NAME] or "
                                          "[matrix.NAME])");
                }
                // Both prefixes are seven characters long, so one substr serves for the two.
                if (!valid_name(name.substr(7))) {
                    return fail(line, "[" + name +
                                          "]: a NAME of letters, digits, '-', '_' and '.' "
                                          "(at most 64)");
                }
                if (!names.insert(name).second) {
                    return fail(line, "[" + name + "]: given twice");
                }
                sections.push_back({line, name, matrix, {}});
                continue;
            }
            const size_t eq = l.find('=');
            if (eq == std::string::npos) {
                return fail(line, "'" + l.substr(0, 60) +
                                      "': expected key = value, a [section] or a ; comment");
            }
            // Splits at the first '=', so the value may contain others: "k = a=b" gives key k and
            // value "a=b". An empty value is accepted at this stage.
            Entry e{line, trim(l.substr(0, eq)), trim(l.substr(eq + 1))};
            if (sections.empty()) {
                return fail(line, e.key + " = '" + e.value + "': a key before any [section]");
            }
            // Looks at the current section only, as the same key is normal in different ones.
            // Later code relies on this: no section holds two counts, expectations or profiles.
            for (const Entry& other : sections.back().entries) {
                if (other.key == e.key) {
                    return fail_at(sections.back(), e,
                                   "given twice (also on line " + std::to_string(other.line) + ")");
                }
            }
            sections.back().entries.push_back(e);
        }
        // An empty file, or one of comments alone, ends here, with the number of the last line
        // read.
        if (sections.empty()) {
            return fail(line, "no [device.NAME] or [matrix.NAME] section: no kind of device");
        }
        return true;
    }

    // A key of a kind: profile, count, expect or SECTION.KEY of a profile.
    bool judge_key(const Section& s, const Entry& e) {
        if (e.key == "profile" || e.key == "count" || e.key == "expect") {
            return true;
        }
        const size_t dot = e.key.find('.');
        if (dot == std::string::npos) {
            return fail_at(s, e,
                           "unknown key (profile, count, expect or SECTION.KEY of a profile)");
        }
        // Splits at the first dot; any further dots belong to the key.
        const std::string section = e.key.substr(0, dot), key = e.key.substr(dot + 1);
        if (!is_profile_section(section)) {
            return fail_at(s, e, "unknown section [" + section + "] of a profile");
        }
        if (!is_profile_key(section, key)) {
            return fail_at(s, e, "unknown key " + key + " of a profile's [" + section + "]");
        }
        return true;
    }

    // The caller passes the same string as value and out, so out may be written only when value is
    // no longer needed; path is built from it first. An empty value is accepted and means that no
    // profile is named. Anything else must be an existing regular file, and leaves as an absolute
    // path.
    bool profile_path(const Section& s, const Entry& e, const std::string& value,
                      std::string& out) {
        if (value.empty()) {
            out.clear();
            return true;
        }
        std::string path = value[0] == '/' ? value : dir_ + "/" + value;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return fail_at(s, e, path + ": " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return fail_at(s, e, path + ": not a regular file");
        }
        out = fs_absolute(path);
        return true;
    }

    // Handles count and expect, which hold one value even in a matrix section, and accepts every
    // other key untouched.
    bool single(const Section& s, const Entry& e, Kind& k) {
        if (e.key == "count") {
            errno = 0;
            char* end = nullptr;
            // *end catches text after the number, as in "10x", and errno a number too large for
            // long long. The empty string has a test of its own because strtoll leaves end at its
            // terminator, which would pass for a complete read.
            const long long n = std::strtoll(e.value.c_str(), &end, 10);
            if (e.value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1000000000LL) {
                return fail_at(s, e, "expected a number of devices from 1 to 1000000000");
            }
            k.count = n;
        } else if (e.key == "expect") {
            Expectation x;
            if (!parse_expectation(e.value, x)) {
                return fail_at(s, e,
                               "expected upgraded, refused, failed, no upgrade or error, "
                               "optionally with a code (refused -95)");
            }
            k.expect = x;
        }
        return true;
    }

    // Appends to out section by section, in file order. On an error out may already hold kinds of
    // earlier sections, so the caller must not use it then.
    bool kinds(const std::vector<Section>& sections, std::vector<Kind>& out) {
        for (const Section& s : sections) {
            // Holds what all combinations of the section share. A count is copied, not divided:
            // count = 3 with four combinations gives each of the four kinds a count of 3.
            Kind base;
            base.section = s.name;
            base.line = s.line;
            // The keys that vary, each with its alternatives, in file order.
            struct Varying {
                const Entry* entry;
                std::vector<std::string> values, shown;  // shown: as the file writes them
            };
            std::vector<Varying> varying;
            for (const Entry& e : s.entries) {
                if (!judge_key(s, e) || !single(s, e, base)) {
                    return false;
                }
                if (e.key == "count" || e.key == "expect") {
                    continue;
                }
                // Outside a matrix the value is one alternative whatever it contains, so a '|' in
                // a device section is an ordinary character.
                std::vector<std::string> values = {e.value};
                if (s.matrix) {
                    values = split_alternatives(e.value);
                    if (e.value.empty()) {
                        return fail_at(s, e, "no alternative: a matrix of 0 combinations");
                    }
                    std::set<std::string> seen;
                    for (const std::string& v : values) {
                        if (v.empty()) {
                            return fail_at(s, e, "an empty alternative");
                        }
                        if (!seen.insert(v).second) {
                            return fail_at(s, e, "the alternative '" + v + "' given twice");
                        }
                    }
                }
                // Copied before the paths below become absolute, so that a kind's name shows the
                // short form from the file and does not depend on where the file lies.
                const std::vector<std::string> shown = values;
                // A host file a key names is found beside the fleet file, as
                // a profile's own are beside the profile.
                const bool host_file =
                    (e.key.rfind("flash.", 0) == 0 && e.key.ends_with("_image")) ||
                    (e.key.rfind("files.", 0) == 0 && e.key.ends_with("_source"));
                if (host_file) {
                    for (std::string& v : values) {
                        if (!v.empty() && v[0] != '/') {
                            v = fs_absolute(dir_ + "/" + v);
                        }
                    }
                }
                if (e.key == "profile") {
                    for (std::string& v : values) {
                        if (!profile_path(s, e, v, v)) {
                            return false;
                        }
                    }
                }
                varying.push_back({&e, values, shown});
            }
            // A device section without such keys is fine: it gives one kind with default settings.
            // In a matrix there would be nothing to combine.
            if (s.matrix && varying.empty()) {
                return fail(s.line, "[" + s.name +
                                        "]: a matrix of 0 combinations (no profile or "
                                        "SECTION.KEY to combine)");
            }
            // Starts at 1, the empty product, so a section with nothing that varies still gives
            // one kind. The limit is tested after each factor, which stops a huge product before
            // it can overflow, and it counts the kinds of earlier sections too.
            size_t combinations = 1;
            for (const Varying& v : varying) {
                combinations *= v.values.size();
                if (out.size() + combinations > kMaxKinds) {
                    return fail(s.line, "[" + s.name + "]: more than " + std::to_string(kMaxKinds) +
                                            " kinds of device in the fleet");
                }
            }
            // Every combination, the first key varying slowest.
            std::vector<size_t> pick(varying.size(), 0);
            for (size_t c = 0; c < combinations; ++c) {
                Kind k = base;
                std::string label;
                for (size_t v = 0; v < varying.size(); ++v) {
                    const Varying& var = varying[v];
                    const std::string& value = var.values[pick[v]];
                    if (var.entry->key == "profile") {
                        k.profile = value;
                    } else {
                        k.settings.emplace_back(var.entry->key, value);
                    }
                    // Only keys with a real choice enter the name. A matrix.m with alternatives 1
                    // and 2 for a.b and a single value for c.d gives "matrix.m[a.b=1]" and
                    // "matrix.m[a.b=2]"; a device section keeps its plain name.
                    if (var.values.size() > 1) {
                        label +=
                            (label.empty() ? "" : ",") + var.entry->key + "=" + var.shown[pick[v]];
                    }
                }
                k.name = s.name + (label.empty() ? "" : "[" + label + "]");
                // Taken before the push, so index is the kind's own position in out.
                k.index = out.size();
                out.push_back(std::move(k));
                // Counts up like an odometer from the last key: with two and three alternatives
                // pick goes 0,0 0,1 0,2 1,0 1,1 1,2. A position that runs over returns to 0 and
                // carries into the one before it; the break ends the carry.
                for (size_t v = varying.size(); v-- > 0;) {
                    if (++pick[v] < varying[v].values.size()) {
                        break;
                    }
                    pick[v] = 0;
                }
            }
        }
        return true;
    }

  private:
    std::string path_, dir_;
    std::string& error_;
};

}  // namespace

const std::vector<std::string>& verdicts() {
    static const std::vector<std::string> v = {"upgraded", "refused", "failed", "no upgrade",
                                               "error"};
    return v;
}

// The form that parse_expectation reads back: "refused -95" with a code, "refused" without.
std::string Expectation::text() const {
    return verdict + (code ? " " + std::to_string(*code) : "");
}

// Accepts a verdict, alone or followed by a blank and a decimal number. On false, out is left as
// it was.
bool parse_expectation(const std::string& text, Expectation& out) {
    const std::string t = trim(text);
    for (const std::string& v : verdicts()) {
        // The verdict must end the text or be followed by a space, so "failedx" is refused.
        // Comparing whole verdicts instead of splitting at the first space is what lets "no
        // upgrade" contain one.
        if (t.compare(0, v.size(), v) != 0 || (t.size() > v.size() && t[v.size()] != ' ')) {
            continue;
        }
        const std::string rest = trim(t.substr(v.size()));
        Expectation x{v, std::nullopt};
        if (!rest.empty()) {
            errno = 0;
            char* end = nullptr;
            // The range is tested before the cast because long can be wider than int; errno covers
            // numbers that do not even fit a long.
            const long n = std::strtol(rest.c_str(), &end, 10);
            if (*end != '\0' || errno != 0 || n < INT_MIN || n > INT_MAX) {
                return false;
            }
            x.code = static_cast<int>(n);
        }
        out = x;
        return true;
    }
    return false;
}

bool read_fleet(const std::string& path, Fleet& out, std::string& error) {
    std::string text;
    // 4 << 20 bytes is the 4 MiB of the message below. The limit keeps a file named by mistake
    // from being read whole.
    switch (hostutil::read_regular_file(path, 4 << 20, text)) {
        case hostutil::RegularRead::ok:
            break;
        case hostutil::RegularRead::unreadable:
            error = "fleet " + path + ": cannot read it (" + std::strerror(errno) + ")";
            return false;
        case hostutil::RegularRead::not_regular:
            error = "fleet " + path + ": not a regular file";
            return false;
        case hostutil::RegularRead::too_large:
            error = "fleet " + path + ": larger than 4 MiB, not a fleet file";
            return false;
    }
    Reader r(path, error);
    std::vector<Section> sections;
    // Filled apart from out, so an error halfway leaves the caller's fleet unchanged.
    Fleet f;
    if (!r.parse(text, sections) || !r.kinds(sections, f.kinds)) {
        return false;
    }
    f.path = path;
    // Taken over the bytes as read, so a change in a comment or in blanks also gives another
    // digest.
    f.sha256 = sha256_hex(text.data(), text.size());
    out = std::move(f);
    return true;
}

}  // namespace devsim::trial
