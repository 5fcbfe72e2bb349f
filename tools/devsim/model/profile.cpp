// The device profile, read key by key with the program's own profile reader.
// Every key is looked up in the given file first and then in the built-in
// default profile (default-profile.ini, compiled in), so that a profile only
// names what it changes.
#include "tools/devsim/model/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "base/unique_fd.h"
#include "environment/inifile.h"
#include "tools/devsim/model/profile_check.h"
#include "tools/devsim/support/ini.h"
#include "tools/hostutil/file.h"

namespace devsim {

namespace {

using ini::trim;

// The built-in profile cut once into one text per section name (each section
// of that name, header and body, in their order), so that a built-in key is
// looked up in its own section and not in the whole profile, key after key.
// A section's own text reads as the whole text would for its keys.
const char* builtin_section(const char* section) {
    static const std::map<std::string, std::string> sections = [] {
        std::map<std::string, std::string> out;
        ini::Document doc;
        std::string error;
        // The built-in text is this folder's own file, held to the profile
        // grammar by the tests: it parses.
        ini::parse(kDefaultProfileText, ini::Grammar{}, "(built-in)", doc, error);
        for (const ini::Section& s : doc.sections) {
            out[s.name].append(doc.text, s.begin, s.end - s.begin);
        }
        return out;
    }();
    const auto it = sections.find(section);
    return it == sections.end() ? nullptr : it->second.c_str();
}

// Both texts are read once and every key is looked up in them, as the
// program's reader would find it in the files.
class Reader {
  public:
    // The settings and the error string are held by reference, so both must outlive the Reader,
    // and the settings must not change while it is in use.
    Reader(const char* path, const ProfileSettings& settings, std::string& error)
        : path_(path != nullptr ? path : ""), settings_(settings), error_(error) {
        int length = 0;
        if (!path_.empty()) {
            text_.reset(new char[kIniBufferSize]);
            if (load_ini_file(path_.c_str(), text_.get(), &length) != 1) {
                text_.reset();  // reads as a file not found, key by key
                length = 0;
            }
        }
        // A value is a piece of the text it is read from: no longer than it.
        buf_.resize(
            std::max<size_t>(static_cast<size_t>(length), std::strlen(kDefaultProfileText)) + 1);
    }

    enum class From { either, profile, builtin };
    // The value of section/key: from the settings, else the profile file,
    // else the built-in one. The settings count as the profile's own.
    bool get(const char* section, const char* key, std::string& value, From from = From::either) {
        // A lookup in the built-in text alone must pass over the settings too, since they count as
        // part of the given profile.
        if (from != From::builtin) {
            for (const ProfileSetting& s : settings_) {
                if (s.section == section && s.key == key) {
                    value = s.value;
                    // Remembered so that bad() can name the setting instead of a file. The first
                    // setting that matches wins.
                    setting_ = &s;
                    return true;
                }
            }
        }
        // The order is the precedence: the profile file, then the built-in section. A source
        // excluded by the caller, or not there at all, is null.
        const char* texts[2] = {from == From::builtin ? nullptr : text_.get(),
                                from == From::profile ? nullptr : builtin_section(section)};
        for (const char* text : texts) {
            if (text == nullptr)
                continue;
            // A found key ends the search, whatever its value, so the built-in value is used only
            // when the profile file gives none.
            if (profile_string_from_text(section, key, buf_.data(), static_cast<int>(buf_.size()),
                                         nullptr, text) == 1) {
                value = buf_.data();
                setting_ = nullptr;
                // Comparing pointers tells which text answered. For a profile p.ini the label is
                // "p.ini" or "p.ini (built-in value)"; with no profile it is "(built-in)".
                from_ = text == texts[0] ? path_
                        : path_.empty()  ? std::string("(built-in)")
                                         : path_ + " (built-in value)";
                return true;
            }
        }
        // On a miss the value, setting_ and from_ all keep what an earlier lookup left. Callers
        // that need an empty value must clear it themselves.
        return false;
    }

    // Records the one-line error for section/key/value; returns false.
    bool bad(const char* section, const std::string& key, const std::string& value,
             const char* expected) {
        // Only the first error is kept, so the string must be empty when loading starts. Section
        // and key are compared because setting_ describes the last successful lookup, which may
        // have been for another key.
        if (error_.empty()) {
            error_ = setting_ != nullptr && setting_->section == section && setting_->key == key
                         ? setting_name(*setting_) + ": " + expected
                         : "profile " + from_ + ": [" + section + "] " + key + " = '" + value +
                               "': " + expected;
        }
        // Always false, so that a check can report and fail in one return statement.
        return false;
    }

    // A host file named in the profile: relative to the profile's folder (a
    // setting's is absolute already).
    std::string host_path(const std::string& name) const {
        // An empty name stays empty, because callers read it as "no file".
        if (name.empty() || name[0] == '/' || path_.empty())
            return name;
        // With profile conf/p.ini, the name a.bin becomes conf/a.bin. A profile path without a
        // slash leaves the name relative to the current folder.
        const size_t slash = path_.rfind('/');
        return slash == std::string::npos ? name : path_.substr(0, slash + 1) + name;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    const ProfileSettings& settings_;
    std::unique_ptr<char[]> text_;  // the profile file's; null: none or unreadable
    std::string& error_;
    std::string from_;
    const ProfileSetting* setting_ = nullptr;  // where the last value came from, when a setting
    std::vector<char> buf_;
};

// The longest time a profile may give (a key event, a held semaphore): a
// day. Larger numbers would overflow the waits that serve them.
constexpr double kMaxSeconds = 86400;

// stat follows symbolic links, so a link to a regular file passes. A missing file gives false, as
// a folder does.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal: "0x10" is 16 and "010" is 8.
// Empty text is refused first, since strtoll would leave end on the terminator and it would pass
// as 0.
bool parse_ll(const std::string& text, long long& out) {
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool parse_double(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "1.5s" fails. isfinite refuses "inf", "nan" and numbers
    // too large for a double, which strtod returns as infinity.
    return *end == '\0' && std::isfinite(out);
}

// "K" or "K.F": operation K (decimal, from 1), and F the decimal digits of
// the fraction of it done.
bool parse_cut_at(const std::string& text, long long& op, double& fraction) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string digits = dot == std::string::npos ? "0" : text.substr(dot + 1);
    const auto decimal = [](const std::string& t, size_t most) {
        return !t.empty() && t.size() <= most &&
               t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!decimal(whole, 13) || !decimal(digits, 20))
        return false;
    op = std::strtoll(whole.c_str(), nullptr, 10);
    fraction = std::strtod(("0." + digits).c_str(), nullptr);
    return op >= 1 && op <= (1LL << 40) && fraction < 1;
}

// Comma-separated fields, blanks around each trimmed.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        out.push_back(trim(part));
    }
    if (!text.empty() && text.back() == ',')
        out.emplace_back();
    return out;
}

// Turns \n and \t into a line end and a tab, and any other escaped character into itself, so a
// doubled backslash gives one. A single backslash at the very end is kept.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

class Loader {
  public:
    Loader(Reader& r, Profile& p) : r_(r), p_(p) {}

    bool integer(const char* section, const char* key, long long lo, long long hi, long long& out) {
        std::string v;
        if (!r_.get(section, key, v))
            return true;  // neither file has it: the field keeps its value
        long long n = 0;
        // Both limits are allowed values. out is written only after the check, so a refused value
        // never reaches the profile.
        if (!parse_ll(v, n) || n < lo || n > hi) {
            const std::string expected =
                "expected a number from " + std::to_string(lo) + " to " + std::to_string(hi);
            return r_.bad(section, key, v, expected.c_str());
        }
        out = n;
        return true;
    }
    template <class T>
    bool number(const char* section, const char* key, long long lo, long long hi, T& out) {
        // Starts from the field's present value, so that a missing key writes the same value back.
        // The caller must choose limits that fit T, because the cast below does not check.
        long long n = static_cast<long long>(out);
        if (!integer(section, key, lo, hi, n))
            return false;
        out = static_cast<T>(n);
        return true;
    }
    bool flag(const char* section, const char* key, bool& out) {
        std::string v;
        if (!r_.get(section, key, v))
            return true;
        if (v != "0" && v != "1")
            return r_.bad(section, key, v, "expected 0 or 1");
        out = v == "1";
        return true;
    }
    // "partition,block" or empty for none.
    bool block(const char* section, const char* key, int& partition, int& blk) {
        std::string v;
        if (!r_.get(section, key, v))
            return true;
        if (v.empty()) {
            // -1 stands for none and cannot be written in the profile, because the check below
            // refuses negative numbers.
            partition = blk = -1;
            return true;
        }
        const auto f = split(v);
        long long a = 0, b = 0;
        // The field count is tested first; the later tests index f[0] and f[1] and would run past
        // the end of a shorter list.
        if (f.size() != 2 || !parse_ll(f[0], a) || !parse_ll(f[1], b) || a < 0 || a > 9 || b < 0 ||
            b > 0xFFFF) {
            return r_.bad(section, key, v,
                          "expected partition,block (partition 0 to 9, block from 0)");
        }
        partition = static_cast<int>(a);
        blk = static_cast<int>(b);
        return true;
    }

    bool flash() {
        if (!number("flash", "size", 65536, 0x10000000, p_.flash_size) ||
            !number("flash", "erase_block", 4096, 0x100000, p_.erase_block) ||
            !number("flash", "cpu_base", 0, 0xFFFFFFFFLL, p_.cpu_base) ||
            !number("flash", "program_unit", 1, 0x100000, p_.program_unit)) {
            return false;
        }
        std::string v;
        const uint32_t eb = p_.erase_block;
        if ((p_.program_unit & (p_.program_unit - 1)) != 0 || p_.program_unit > eb) {
            r_.get("flash", "program_unit", v);
            return r_.bad("flash", "program_unit", v,
                          "expected a power of two no larger than the erase block");
        }
        if ((eb & (eb - 1)) != 0 || p_.flash_size % eb != 0) {
            std::string dummy;
            r_.get("flash", "erase_block", dummy);
            return r_.bad("flash", "erase_block", std::to_string(eb),
                          "expected a power of two that divides the flash size");
        }
        if (static_cast<uint64_t>(p_.cpu_base) + p_.flash_size > 0x100000000ULL) {
            r_.get("flash", "cpu_base", v);
            return r_.bad("flash", "cpu_base", v, "the flash window must end below 4 GiB");
        }
        for (int i = 0; i < 10; ++i) {
            const std::string key = "mtd" + std::to_string(i) + "_erase_block";
            if (!r_.get("flash", key.c_str(), v))
                continue;
            uint32_t own = 0;
            if (!number("flash", key.c_str(), 4096, 0x100000, own))
                return false;
            if ((own & (own - 1)) != 0 || own % eb != 0 || p_.flash_size % own != 0)
                return r_.bad("flash", key, v,
                              "expected a power of two, a multiple of erase_block that divides "
                              "the flash size");
            p_.partition_erase_blocks[i] = own;
        }
        for (int i = 0; i < 10; ++i) {
            const std::string key = "mtd" + std::to_string(i);
            if (!r_.get("flash", key.c_str(), v))
                continue;
            const auto f = split(v);
            long long s = 0, e = 0;
            const long long base = p_.cpu_base, top = base + p_.flash_size;
            if (f.size() != 2 || !parse_ll(f[0], s) || !parse_ll(f[1], e) || s < base || e > top ||
                s >= e || (s - base) % eb != 0 || (e - base) % eb != 0) {
                return r_.bad("flash", key, v,
                              "expected start,end: CPU addresses in the flash window on "
                              "erase-block boundaries");
            }
            p_.partitions[i] =
                Region{static_cast<uint32_t>(s - base), static_cast<uint32_t>(e - base)};
        }
        for (int i = 0; i < 10; ++i) {
            const uint32_t own = p_.erase_block_of(i);
            const Region r = p_.partitions[i];
            if (own != eb && (r.start % own != 0 || r.end % own != 0)) {
                const std::string key = "mtd" + std::to_string(i) + "_erase_block";
                r_.get("flash", key.c_str(), v);
                return r_.bad("flash", key, v,
                              "the partition's region is not on boundaries of its erase block");
            }
        }
        for (int i = 0; i < 10; ++i) {
            const std::string key = "mtd" + std::to_string(i) + "_image";
            if (r_.get("flash", key.c_str(), v) && !v.empty()) {
                p_.partition_images[i] = r_.host_path(v);
                struct stat st {};
                if (stat(p_.partition_images[i].c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                    return r_.bad("flash", key, v, "expected a host file, not a folder or device");
            }
        }
        return true;
    }

    bool env() {
        // Starts from an empty list, so that it holds only what the lookups below find.
        p_.env.clear();
        std::string v;
        for (const char* name :
             {"MID_VERSION", "SW_OEM", "SW_protect", "Mtd2Version", "mtd0", "mtd1", "mtd2", "mtd3",
              "mtd4", "mtd5", "mtd6", "mtd7", "mtd8", "mtd9"}) {
            // An empty value leaves the variable out. A setting such as env.SW_OEM= therefore
            // removes a variable that the built-in profile defines.
            if (r_.get("env", name, v) && !v.empty())
                p_.env.emplace_back(name, v);
        }
        for (int i = 1; i <= 16; ++i) {
            const std::string key = "extra" + std::to_string(i);
            // A gap in the numbers is passed over: extra3 counts even without extra2. The key and
            // semaphore lists stop at the first gap instead.
            if (!r_.get("env", key.c_str(), v) || v.empty())
                continue;
            // Only the first blank separates, so "name a b" gives the value "a b".
            const size_t sep = v.find_first_of(" \t");
            if (sep == std::string::npos || sep + 1 >= v.size()) {
                return r_.bad("env", key, v, "expected a name, a blank and a value");
            }
            p_.env.emplace_back(v.substr(0, sep), v.substr(sep + 1));
        }
        return true;
    }

    // Replaces the text of a path already listed, so each path added here appears once and a later
    // entry wins over an earlier one.
    void put_file(const std::string& path, const std::string& text) {
        for (auto& f : p_.files) {
            if (f.first == path) {
                f.second = text;
                return;
            }
        }
        p_.files.emplace_back(path, text);
    }

    bool versions() {
        std::string v;
        if (r_.get("versions", "hwver", v))
            p_.hwver = v + "\n";
        if (r_.get("versions", "software", v))
            p_.sw_version = v + "\n";
        bool make = true;
        if (!flag("versions", "version_files", make))
            return false;
        const std::vector<std::pair<std::string, std::vector<const char*>>> files = {
            {"/app/version.conf", {"RomVersion", "Mtd6Version"}},
            {"/basic/version.conf", {"Mtd5Version"}},
            {"/version.conf", {"Mtd0Version"}}};
        // Cleared before the early return, so that version_files = 0 leaves no version files.
        // files() adds to this list, so it has to run after this method.
        p_.files.clear();
        if (!make)
            return true;
        for (const auto& [path, keys] : files) {
            std::string text = "[Version]\n";
            for (const char* key : keys) {
                // A version without a value gets no line, but its file is still made, with the
                // [Version] header alone.
                if (r_.get("versions", key, v) && !v.empty())
                    text += std::string(key) + " = " + v + "\n";
            }
            p_.files.emplace_back(path, text);
        }
        return true;
    }

    bool files() {
        bool defaults = true;
        if (!flag("files", "defaults", defaults))
            return false;
        std::string path, v;
        for (int i = 1; i <= 16; ++i) {
            const std::string key = "file" + std::to_string(i);
            // A file named by the profile takes its content from the profile
            // only; the built-in ones count unless defaults = 0.
            auto from = Reader::From::profile;
            // Whichever source names the path also decides where _source and _text are looked up.
            // Otherwise a profile that gives only file1 would pick up the built-in file1_text for
            // a different path.
            if (!r_.get("files", key.c_str(), path, from)) {
                from = Reader::From::builtin;
                if (!defaults || !r_.get("files", key.c_str(), path, from))
                    continue;
            }
            // Refuses ".." as a path component, in the middle or at the end. A name that merely
            // starts with dots, such as /a/..b, is allowed.
            if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
                path.ends_with("/..")) {
                return r_.bad("files", key, path, "expected an absolute device path");
            }
            // A host file takes precedence over inline text: when _source has a value, _text is
            // not read.
            if (r_.get("files", (key + "_source").c_str(), v, from) && !v.empty()) {
                std::string content;
                // The file type is checked before the read, so that a folder or a pipe is never
                // opened as content.
                if (!is_regular_file(r_.host_path(v)) ||
                    !hostutil::read_file(r_.host_path(v), content))
                    return r_.bad("files", key + "_source", v, "cannot read that host file");
                put_file(path, content);
            } else {
                // get() leaves v alone on a miss, so without this an old value could become the
                // content. With neither key given the file is empty.
                v.clear();
                r_.get("files", (key + "_text").c_str(), v, from);
                put_file(path, unescape(v));
            }
        }
        return true;
    }

    bool keys() {
        std::string v;
        for (int i = 1; i <= 64; ++i) {
            const std::string key = "key" + std::to_string(i);
            // The list ends at the first missing number: with key1, key2 and key4, only the first
            // two are read.
            if (!r_.get("keys", key.c_str(), v))
                break;
            const auto f = split(v);
            double at = 0;
            long long type = 0, code = 0, value = 0;
            if (f.size() != 4 || !parse_double(f[0], at) || at < 0 || at > kMaxSeconds ||
                !parse_ll(f[1], type) || type < 0 || type > 0xFFFF || !parse_ll(f[2], code) ||
                code < 0 || code > 0xFFFF || !parse_ll(f[3], value) || value < INT32_MIN ||
                value > INT32_MAX) {
                return r_.bad("keys", key, v, "expected seconds (0 to 86400),type,code,value");
            }
            // Equal times are allowed, for events that happen together. back() is the previous
            // event of this profile, because load_profile empties the list beforehand.
            if (!p_.keys.empty() && at < p_.keys.back().at) {
                return r_.bad("keys", key, v, "the events must be in time order");
            }
            p_.keys.push_back({at, static_cast<uint16_t>(type), static_cast<uint16_t>(code),
                               static_cast<int32_t>(value)});
        }
        return true;
    }

    bool semaphores() {
        std::string v;
        for (int i = 1; i <= 16; ++i) {
            const std::string key = "sem" + std::to_string(i);
            // Ends at the first missing number, as the key events do.
            if (!r_.get("semaphores", key.c_str(), v))
                break;
            const auto f = split(v);
            long long k = 0, value = 0;
            double seconds = 0;
            if (f.size() != 3 || !parse_ll(f[0], k) || k <= 0 || k > 0x7FFFFFFF ||
                !parse_ll(f[1], value) || value < 0 || value > 32767 ||
                !parse_double(f[2], seconds) || seconds < 0 || seconds > kMaxSeconds) {
                return r_.bad("semaphores", key, v,
                              "expected key,value,seconds (seconds 0 to 86400)");
            }
            p_.held_semaphores.push_back({static_cast<int>(k), static_cast<int>(value), seconds});
        }
        return true;
    }

    bool faults() {
        return block("faults", "erase_fail", p_.erase_fail_partition, p_.erase_fail_block) &&
               block("faults", "write_fail", p_.write_fail_partition, p_.write_fail_block) &&
               block("faults", "write_corrupt", p_.write_corrupt_partition,
                     p_.write_corrupt_block) &&
               number("faults", "power_cut_after_bytes", -1, 1LL << 40, p_.power_cut_after_bytes) &&
               number("faults", "power_cut_after_blocks", -1, 1LL << 30,
                      p_.power_cut_after_blocks) &&
               number("faults", "power_cut_after_ops", -1, 1LL << 40, p_.power_cut_after_ops) &&
               cut_at() && number("faults", "torn_seed", 0, INT64_MAX, p_.torn_seed) &&
               number("faults", "watchdog_refuse", -1, 1 << 30, p_.watchdog_refuse) &&
               number("faults", "led_refuse", -1, 1 << 30, p_.led_refuse) &&
               flag("faults", "misc_missing", p_.misc_missing) &&
               flag("faults", "input_missing", p_.input_missing) &&
               number("faults", "killapps_status", 0, 255, p_.killapps_status) &&
               flag("faults", "env_write_refused", p_.env_write_refused) &&
               flag("faults", "relocation_supported", p_.relocation_supported) &&
               flag("faults", "reboot_does_nothing", p_.reboot_does_nothing);
    }

    bool cut_at() {
        std::string v;
        if (!r_.get("faults", "power_cut_at", v))
            return true;
        if (v.empty()) {
            p_.power_cut_at_op = -1;
            p_.power_cut_at_fraction = 0;
            return true;
        }
        if (!parse_cut_at(v, p_.power_cut_at_op, p_.power_cut_at_fraction))
            return r_.bad(
                "faults", "power_cut_at", v,
                "expected K.F: operation K (from 1) and the fraction of it done, e.g. 12.5");
        return true;
    }

    bool boot() {
        std::string v;
        if (!r_.get("boot", "needs", v))
            return true;
        // Built aside and stored only when every number is good. An empty value stores an empty
        // list, whereas a missing key leaves the present one.
        std::vector<int> needs;
        if (!v.empty()) {
            for (const std::string& f : split(v)) {
                long long n = -1;
                // The search in needs refuses a repeated partition, so "0,2,0" is an error.
                if (!parse_ll(f, n) || n < 0 || n > 9 ||
                    std::find(needs.begin(), needs.end(), n) != needs.end())
                    return r_.bad("boot", "needs", v,
                                  "expected partition numbers 0 to 9, each once, comma-separated");
                needs.push_back(static_cast<int>(n));
            }
        }
        // The order in the profile has no meaning: "5,0,2" is stored as 0, 2, 5.
        std::sort(needs.begin(), needs.end());
        p_.boot_needs = needs;
        return true;
    }

    bool timing() {
        return number("timing", "erase_ms_per_block", 0, 60000, p_.erase_ms_per_block) &&
               number("timing", "write_us_per_kib", 0, 1000000, p_.write_us_per_kib);
    }

  private:
    Reader& r_;
    Profile& p_;
};

}  // namespace

bool load_profile(const char* path, Profile& out, std::string& error) {
    return load_profile(path, {}, out, error);
}

// Fills out only when the whole profile is good. On failure out is untouched and error says why.
bool load_profile(const char* path, const ProfileSettings& settings, Profile& out,
                  std::string& error) {
    error.clear();
    // An empty path means no profile, the same as null.
    if (path != nullptr && *path == '\0')
        path = nullptr;
    // Tested here because the Reader treats a file it cannot load as one without keys, and the
    // built-in values would then be used without a word.
    if (path != nullptr && access(path, R_OK) != 0) {
        error = std::string("profile ") + path + ": cannot read it (" + std::strerror(errno) + ")";
        return false;
    }
    // The shape check is needed only for text from outside; with neither a path nor settings just
    // the built-in profile is read.
    if ((path != nullptr || !settings.empty()) &&
        !check_profile_shape(path != nullptr ? path : "", settings, error))
        return false;
    Profile p;
    // The loader appends to both lists, so they must start empty.
    p.keys.clear();
    p.held_semaphores.clear();
    Reader r(path, settings, error);
    Loader l(r, p);
    // versions() must come before files(): it clears the file list, and a file named in the
    // profile may then replace a version file of the same path.
    if (!(l.flash() && l.env() && l.versions() && l.files() && l.keys() && l.semaphores() &&
          l.faults() && l.boot() && l.timing())) {
        return false;
    }
    out = std::move(p);
    return true;
}

namespace {

// Matches keys such as mtd0_image and file1_source, the ones the loader passes through
// host_path(). A new key that names a host file has to be added here too.
bool is_host_path_key(const ProfileSetting& s) {
    const auto ends = [&](const char* suffix) { return s.key.ends_with(suffix); };
    return (s.section == "flash" && ends("_image")) || (s.section == "files" && ends("_source"));
}

}  // namespace

bool parse_profile_setting(const std::string& text, ProfileSetting& out, std::string& error) {
    const size_t dot = text.find('.'), eq = text.find('=');
    if (dot == std::string::npos || eq == std::string::npos || dot > eq) {
        error = "--set " + text + ": give SECTION.KEY=VALUE (e.g. faults.killapps_status=1)";
        return false;
    }
    ProfileSetting s{trim(text.substr(0, dot)), trim(text.substr(dot + 1, eq - dot - 1)),
                     trim(text.substr(eq + 1))};
    if (s.section.empty() || s.key.empty()) {
        error = "--set " + text + ": give SECTION.KEY=VALUE (e.g. faults.killapps_status=1)";
        return false;
    }
    // A profile value is one line: a line end would add keys of its own.
    if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        error = "--set " + s.section + "." + s.key + ": the value must be one line";
        return false;
    }
    if (is_host_path_key(s) && !s.value.empty() && s.value[0] != '/') {
        std::vector<char> cwd(4096);
        if (getcwd(cwd.data(), cwd.size()) == nullptr) {
            error =
                setting_name(s) + ": cannot tell the current folder (" + std::strerror(errno) + ")";
            return false;
        }
        s.value = std::string(cwd.data()) + "/" + s.value;
    }
    out = std::move(s);
    return true;
}

std::string profile_text_with(const std::string& text, const ProfileSettings& settings) {
    if (settings.empty())
        return text;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    for (const ProfileSetting& s : settings) {
        const std::string line = s.key + " = " + s.value;
        std::optional<std::string> in_section;
        size_t header = lines.size(), replaced = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (auto name = ini::header_name(lines[i])) {
                in_section = name;
                if (*name == s.section && header == lines.size())
                    header = i;
                continue;
            }
            const std::string l = trim(lines[i]);
            const size_t eq = l.find('=');
            if (in_section == s.section && !l.empty() && l[0] != ';' && eq != std::string::npos &&
                trim(l.substr(0, eq)) == s.key) {
                replaced = i;
                break;
            }
        }
        if (replaced != lines.size()) {
            lines[replaced] = line;
        } else if (header != lines.size()) {
            lines.insert(lines.begin() + static_cast<long>(header) + 1, line);
        } else {
            lines.push_back("[" + s.section + "]");
            lines.push_back(line);
        }
    }
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

}  // namespace devsim
