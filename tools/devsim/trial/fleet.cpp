/*
 * Turns a fleet file into a flat list of device kinds, and parses the outcomes they are expected
 * to have. read_fleet drives it: the ini reader checks the text against the Reader's grammar,
 * sections_of copies the sections, and kinds judges each key and expands the alternatives into
 * combinations. The steps share the caller's error string, and the first false ends the read. The
 * caller's fleet is replaced after every step has succeeded, not before.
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
#include <memory>
#include <set>

#include "tools/devsim/model/profile_check.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/support/ini.h"

namespace devsim::trial {

namespace {

using ini::trim;

// Gives at least one element, for empty text too, and keeps empty pieces: "a | b" gives a and b,
// "a||b" gives a, an empty string and b. The caller decides whether an empty piece is an error.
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

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        // The cast is needed because isalnum is undefined for a negative char, which a byte above
        // 127 can be.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Works on the text of the path: ".." is folded without following symbolic links, and the file
// need not exist. If the current directory cannot be had, the path comes back as it was given.
std::string fs_absolute(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

using ini::Entry;

// A section of the fleet: a kind, or a matrix of kinds.
struct Section {
    int line;
    std::string name;  // device.x / matrix.x
    bool matrix;
    std::vector<Entry> entries;
};

class Reader {
  public:
    Reader(const std::string& path, std::string& error) : path_(path), error_(error) {
        const size_t slash = path.rfind('/');
        // The directory that relative paths in the fleet start from: "a/f.ini" gives "a", "f.ini"
        // gives ".", and "/f.ini" keeps its "/" instead of becoming empty.
        dir_ = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    }

    // Returns false in every case, so that a caller can set the error and leave in one statement.
    bool fail(int line, const std::string& what) {
        error_ = ini::line_error(grammar(), path_, line, what);
        return false;
    }
    bool fail_at(const Section& s, const Entry& e, const std::string& what) {
        return fail(e.line, ini::entry_name(s.name, e.key, e.value) + ": " + what);
    }

    // The fleet's grammar: [device.NAME] and [matrix.NAME] sections, each
    // once; ';' comments after a blank too.
    static ini::Grammar grammar() {
        ini::Grammar g;
        g.kind = "fleet";
        g.noun = "a fleet file";
        g.max_bytes = 4 << 20;
        g.inline_comments = true;
        // The set of names sits behind a shared pointer, so copies of this check see the same
        // names. Each call of grammar() starts with an empty set, so one read does not see the
        // names of another.
        g.check_section = [names = std::make_shared<std::set<std::string>>()](
                              const std::string& name) -> std::string {
            if (name.rfind("device.", 0) != 0 && name.rfind("matrix.", 0) != 0) {
                return "unknown section (give [device.NAME] or [matrix.NAME])";
            }
            // "device." and "matrix." are both 7 characters long, so one offset serves both.
            if (!valid_name(name.substr(7))) {
                return "a NAME of letters, digits, '-', '_' and '.' (at most 64)";
            }
            if (!names->insert(name).second) {
                return "given twice";
            }
            return "";
        };
        return g;
    }

    bool sections_of(const ini::Document& doc, std::vector<Section>& sections) {
        for (const ini::Section& s : doc.sections) {
            sections.push_back({s.line, s.name, s.name.rfind("matrix.", 0) == 0, s.entries});
        }
        if (sections.empty()) {
            return fail(doc.lines, "no [device.NAME] or [matrix.NAME] section: no kind of device");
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
        // The split is at the first dot, so a key may hold dots itself: "env.a.b" is key "a.b" of
        // section "env".
        const std::string section = e.key.substr(0, dot), key = e.key.substr(dot + 1);
        if (!is_profile_section(section)) {
            return fail_at(s, e, "unknown section [" + section + "] of a profile");
        }
        if (!is_profile_key(section, key)) {
            return fail_at(s, e, "unknown key " + key + " of a profile's [" + section + "]");
        }
        return true;
    }

    // An empty value is accepted and stays empty. value and out may be the same string, as kinds
    // passes them, so out must not be written before the last use of value.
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
        // Read and judged now, before any device runs: a profile that is no
        // profile (a FIFO, a binary file, a huge one) stops the trial here.
        std::string why;
        // A profile named by several kinds is judged once. The set holds the path as joined here,
        // not the absolute one, and a path enters it after passing.
        if (!checked_.count(path) && !check_profile_shape(path, why)) {
            return fail_at(s, e, why);
        }
        checked_.insert(path);
        out = fs_absolute(path);
        return true;
    }

    // Handles the two keys that hold for a whole section and never multiply it. Any other key
    // passes through with true and leaves k alone.
    bool single(const Section& s, const Entry& e, Kind& k) {
        if (e.key == "count") {
            // strtoll reports an overflow through errno but does not clear it on success, so an
            // old error would otherwise reject a good number. The test of *end refuses "12x",
            // where parsing stops at the x.
            errno = 0;
            char* end = nullptr;
            const long long n = std::strtoll(e.value.c_str(), &end, 10);
            if (e.value.empty() || *end != '\0' || errno != 0 || n < 1 || n > kMaxCount) {
                return fail_at(
                    s, e, "expected a number of devices from 1 to " + std::to_string(kMaxCount));
            }
            k.count = n;
        } else if (e.key == "expect") {
            Expectation x;
            if (!parse_expectation(e.value, x)) {
                return fail_at(s, e,
                               "expected upgraded, refused, failed, stranded, no upgrade or error, "
                               "optionally with a code (refused -95)");
            }
            k.expect = x;
        }
        return true;
    }

    // Works in two passes per section: the first judges every entry and gathers the varying ones,
    // the second makes the combinations. So count and expect reach every kind of the section
    // wherever they stand in it.
    bool kinds(const std::vector<Section>& sections, std::vector<Kind>& out) {
        for (const Section& s : sections) {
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
                // Outside a matrix the value is taken whole, and a '|' in it is an ordinary
                // character.
                std::vector<std::string> values = {e.value};
                if (s.matrix) {
                    values = split_alternatives(e.value);
                    // Tested on the raw value, since splitting empty text gives one empty piece,
                    // which would be reported below as an empty alternative.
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
                // Copied before the paths below are made absolute, so that a kind's name shows the
                // alternative as written.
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
                // Keeps a pointer to the entry, so sections must stay unchanged while varying is
                // in use.
                varying.push_back({&e, values, shown});
            }
            if (s.matrix && varying.empty()) {
                return fail(s.line, "[" + s.name +
                                        "]: a matrix of 0 combinations (no profile or "
                                        "SECTION.KEY to combine)");
            }
            // Starts at 1, so a section without varying keys still makes one kind.
            size_t combinations = 1;
            for (const Varying& v : varying) {
                combinations *= v.values.size();
                // Tested after each factor, so a huge product is stopped early. With 9990 kinds
                // already made, a matrix of 4 by 3 would bring 10002 and is refused.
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
                    // A key with one alternative is the same in every kind of the section, so it
                    // is left out of the name.
                    if (var.values.size() > 1) {
                        label +=
                            (label.empty() ? "" : ",") + var.entry->key + "=" + var.shown[pick[v]];
                    }
                }
                k.name = s.name + (label.empty() ? "" : "[" + label + "]");
                k.index = out.size();
                out.push_back(std::move(k));
                // Counts like an odometer from the last key: with 2 and 3 alternatives the picks
                // run 0,0 then 0,1 then 0,2 then 1,0. A wheel that runs over returns to 0 and
                // carries to the key before it.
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
    // The caller's string, which must outlive the Reader.
    std::string& error_;
    std::set<std::string> checked_;  // profiles judged already
};

}  // namespace

const std::vector<std::string>& verdicts() {
    static const std::vector<std::string> v = {"upgraded", "refused",    "failed",
                                               "stranded", "no upgrade", "error"};
    return v;
}

std::string Expectation::text() const {
    return verdict + (code ? " " + std::to_string(*code) : "");
}

bool parse_expectation(const std::string& text, Expectation& out) {
    const std::string t = trim(text);
    for (const std::string& v : verdicts()) {
        // Whole verdicts are compared, since "no upgrade" holds a blank itself. A verdict must be
        // followed by the end or a blank: "refused -95" matches, "refused-95" does not.
        if (t.compare(0, v.size(), v) != 0 || (t.size() > v.size() && t[v.size()] != ' ')) {
            continue;
        }
        const std::string rest = trim(t.substr(v.size()));
        Expectation x{v, std::nullopt};
        if (!rest.empty()) {
            errno = 0;
            char* end = nullptr;
            const long n = std::strtol(rest.c_str(), &end, 10);
            // long can be wider than int, so the range is tested before the cast below.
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
    ini::Document doc;
    if (!ini::read_file(path, Reader::grammar(), doc, error)) {
        return false;
    }
    Reader r(path, error);
    std::vector<Section> sections;
    Fleet f;
    if (!r.sections_of(doc, sections) || !r.kinds(sections, f.kinds)) {
        return false;
    }
    f.path = path;
    // The digest is taken from the text that was parsed, not from a second read, so it belongs to
    // these kinds even if the file changes meanwhile.
    f.sha256 = sha256_hex(doc.text.data(), doc.text.size());
    out = std::move(f);
    return true;
}

}  // namespace devsim::trial
