/*
 * Splits INI text into sections and entries, stopping at the first bad line. parse cuts the text
 * at newlines and feeds each line to Parser::take, which passes headers to header() and key lines
 * to entry(); finish then closes the last section. The Grammar's limits and callbacks decide what
 * is accepted, and the caller's Document is replaced only when the whole text has passed.
 */
#include "tools/devsim/support/ini.h"

#include <map>

#include "tools/hostutil/file.h"
#include "tools/hostutil/utf8.h"

namespace devsim::ini {

namespace {

// The line without its comment: ';' at the start or after a blank.
std::string strip_comment(const std::string& line) {
    // "a = b;c" stays whole, while "a = b ;c" becomes "a = b ", whose last blank trim drops later.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ';' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Holds references to the grammar, path, document and error text, so all four must outlive it.
// Call take once per line in file order, since it counts the lines itself, then finish once.
class Parser {
  public:
    Parser(const Grammar& g, const std::string& path, Document& doc, std::string& error)
        : g_(g), path_(path), doc_(doc), error_(error) {}

    bool fail(const std::string& what) {
        error_ = line_error(g_, path_, line_, what);
        return false;
    }

    // One line of the text, starting at byte `at`.
    bool take(const std::string& raw, size_t at) {
        ++line_;
        // NUL is valid UTF-8, so the check below would let it through.
        if (raw.find('\0') != std::string::npos) {
            return fail(std::string("a NUL byte: not ") + g_.noun + " (a binary file?)");
        }
        if (!hostutil::is_utf8(raw)) {
            return fail(std::string("bytes that are not UTF-8 text: not ") + g_.noun +
                        " (a binary file?)");
        }
        // A value goes on a child's command line, and into reports and pages.
        if (raw.size() > g_.max_line) {
            return fail("longer than " + std::to_string(g_.max_line) + " bytes: not " + g_.noun);
        }
        const std::string l = trim(g_.inline_comments ? strip_comment(raw) : raw);
        if (l.empty() || l[0] == ';') {
            return true;
        }
        if (l[0] == '[') {
            return header(l, at);
        }
        // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c", and "a =" gives
        // an empty value.
        const size_t eq = l.find('=');
        if (eq == std::string::npos) {
            return fail("'" + l.substr(0, 60) +
                        "': expected key = value, a [section] or a ; comment");
        }
        return entry(trim(l.substr(0, eq)), trim(l.substr(eq + 1)));
    }

    void finish(size_t end) {
        if (!doc_.sections.empty()) {
            doc_.sections.back().end = end;
        }
        doc_.lines = line_;
    }

  private:
    bool header(const std::string& l, size_t at) {
        if (l.back() != ']') {
            return fail("'" + l + "': a section header must end with ]");
        }
        // A lone "[" has failed the test above, so l has at least two characters and size - 2
        // cannot wrap.
        const std::string name = trim(l.substr(1, l.size() - 2));
        if (g_.check_section) {
            if (const std::string why = g_.check_section(name); !why.empty()) {
                return fail("[" + name + "]: " + why);
            }
        }
        // A section's end is known only here, at the next header, or in finish. Comments and blank
        // lines between two headers thus fall in the earlier section's byte range.
        if (!doc_.sections.empty()) {
            doc_.sections.back().end = at;
        }
        doc_.sections.push_back({line_, name, {}, at, at});
        return true;
    }

    bool entry(const std::string& key, const std::string& value) {
        if (doc_.sections.empty()) {
            return fail(key + " = '" + value + "': a key before any [section]");
        }
        const std::string& section = doc_.sections.back().name;
        const std::string named = entry_name(section, key, value);
        if (g_.check_key) {
            if (const std::string why = g_.check_key(section, key); !why.empty()) {
                return fail(named + ": " + why);
            }
        }
        // Keyed by name, not by Section: a second [a] gets its own Section in the document but
        // shares the duplicate check with the first. try_emplace keeps the line stored earlier,
        // which the error then names.
        auto [it, fresh] = seen_[section].try_emplace(key, line_);
        if (!fresh) {
            return fail(named + ": given twice (also on line " + std::to_string(it->second) + ")");
        }
        doc_.sections.back().entries.push_back({line_, key, value});
        return true;
    }

    const Grammar& g_;
    const std::string& path_;
    Document& doc_;
    std::string& error_;
    int line_ = 0;
    std::map<std::string, std::map<std::string, int>> seen_;  // section -> key -> line
};

}  // namespace

std::string trim(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t\r"), b = text.find_last_not_of(" \t\r");
    // Text of blanks alone has no first position, so it returns before b - a is worked out.
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

std::optional<std::string> header_name(const std::string& line) {
    const std::string l = trim(line);
    // The size test comes first because front() and back() need a non-empty string. "[]" yields an
    // empty name, which is not the same as none.
    if (l.size() < 2 || l.front() != '[' || l.back() != ']') {
        return std::nullopt;
    }
    return trim(l.substr(1, l.size() - 2));
}

std::string line_error(const Grammar& g, const std::string& path, int line,
                       const std::string& what) {
    return std::string(g.kind) + " " + path + ": line " + std::to_string(line) + ": " + what;
}

std::string entry_name(const std::string& section, const std::string& key,
                       const std::string& value) {
    return "[" + section + "] " + key + " = '" + value + "'";
}

bool parse(const std::string& text, const Grammar& g, const std::string& path, Document& out,
           std::string& error) {
    // Filled locally, so a bad line leaves out as it was.
    Document doc;
    Parser parser(g, path, doc, error);
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        if (!parser.take(text.substr(at, end - at), at)) {
            return false;
        }
        // A final newline adds no line: after "a\n" at equals the size and the loop ends with one
        // line counted.
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    parser.finish(text.size());
    // Sections refer to the text by byte offsets, not pointers, so they hold for this copy and
    // survive the move.
    doc.text = text;
    out = std::move(doc);
    return true;
}

bool read_file(const std::string& path, const Grammar& g, Document& out, std::string& error) {
    std::string text;
    if (!hostutil::read_input(g.kind, path, g.max_bytes, &text, error)) {
        return false;
    }
    return parse(text, g, path, out, error);
}

}  // namespace devsim::ini
