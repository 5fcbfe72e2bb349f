// The fleet file of a trial: the kinds of device a pack is tried on. In the
// profile syntax: one [device.NAME] section per kind, or a [matrix.NAME]
// section whose " | " alternatives make one kind of every combination; keys
// profile (relative to the fleet file), count, expect and SECTION.KEY
// overrides of any profile key. A ';' at the start of a line, or after a
// blank, begins a comment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devsim::trial {

// What a kind is expected to end as: a verdict and, optionally, its code.
struct Expectation {
    std::string verdict;  // upgraded, refused, failed, stranded, no upgrade, error
    std::optional<int> code;
    std::string text() const;  // "refused -95"
    bool operator==(const Expectation&) const = default;
};

// The verdicts, in the order tables and charts list them.
const std::vector<std::string>& verdicts();

// Parses "refused -95", "no upgrade", ...; false for anything else.
bool parse_expectation(const std::string& text, Expectation& out);

struct Kind {
    size_t index = 0;     // in the fleet's order, from 0
    std::string name;     // device.office-52, or matrix.old[env.X=1,versions.Y=2]
    std::string section;  // device.office-52 / matrix.old
    int line = 0;         // the section's header line in the fleet file
    std::string profile;  // the profile file (absolute), or empty: the built-in device
    long long count = 1;
    std::optional<Expectation> expect;
    std::vector<std::pair<std::string, std::string>> settings;  // SECTION.KEY, value
};

struct Fleet {
    std::string path;
    std::string sha256;  // of the fleet file's text: shards of one fleet share it
    std::vector<Kind> kinds;
};

// The most kinds one fleet may make (a matrix multiplies quickly).
constexpr size_t kMaxKinds = 10000;
// The most devices one kind may count.
constexpr long long kMaxCount = 1000000000;

// Reads and judges the fleet file; false and one line naming the file, the
// line, the section, the key and the value on a bad one.
bool read_fleet(const std::string& path, Fleet& out, std::string& error);

}  // namespace devsim::trial
