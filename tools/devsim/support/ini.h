// The one reader of devsim's INI files (device profiles, fleet files): the
// shape of their lines, one grammar and one set of error texts, each error
// one line naming the file and the line.
//
// A line is blank, a comment (its first non-blank is ';'), a "[section]"
// header or "key = value" (blanks around both trimmed, the value running to
// the line's end). With inline comments, a ';' after a blank also ends the
// line: the fleet's values, which go to devsim as settings, take them; a
// profile's values are read by the program's own profile reader, which keeps
// a ';' in a value, so a profile does not. A key is given once per section
// name (a section may be given again, its keys join the first's).
//
// Not libinih: its grammar is fixed when it is built (':' as a separator too,
// continuation lines, a line limit that cuts a long file text) and its error
// is a line number alone, where devsim names the section, key and value.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devsim::ini {

// text without blanks, tabs and carriage returns at either end.
std::string trim(const std::string& text);

// The name of a "[name]" line (blanks trimmed), or none.
std::optional<std::string> header_name(const std::string& line);

struct Entry {
    int line = 0;
    std::string key, value;
};

struct Section {
    int line = 0;  // of its header
    std::string name;
    std::vector<Entry> entries;
    // Its text in the file, from its header to the next header or the end.
    size_t begin = 0, end = 0;
};

struct Document {
    std::string text;
    std::vector<Section> sections;  // in file order
    int lines = 0;
};

struct Grammar {
    const char* kind = "ini";     // "profile", "fleet": every error begins with it and the path
    const char* noun = "an ini";  // "a profile", "a fleet file": what a binary file is not
    size_t max_bytes = 1 << 20;   // a larger file is no such file
    size_t max_line = 4096;       // nor is one with a longer line
    bool inline_comments = false;
    // Judge a section's name at its header, a key at its line: empty when
    // fine, else what is wrong ("unknown section"), put after the name.
    std::function<std::string(const std::string& name)> check_section;
    std::function<std::string(const std::string& section, const std::string& key)> check_key;
};

// "KIND PATH: line N: WHAT"
std::string line_error(const Grammar& g, const std::string& path, int line,
                       const std::string& what);

// "[section] key = 'value'": how errors name an entry.
std::string entry_name(const std::string& section, const std::string& key,
                       const std::string& value);

// Splits text into its sections; false and the one-line error at the first
// bad line.
bool parse(const std::string& text, const Grammar& g, const std::string& path, Document& out,
           std::string& error);

// The same for a file: a regular file of at most g.max_bytes.
bool read_file(const std::string& path, const Grammar& g, Document& out, std::string& error);

}  // namespace devsim::ini
