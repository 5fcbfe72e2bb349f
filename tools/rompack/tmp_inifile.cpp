// TEMPORARY stand-in for environment/inifile.cpp until the profile reader
// lands on main; only read_profile_string, with the same syntax rules.
// Delete this file once the real reader is merged.
#include <cstdio>
#include <cstring>
#include <string>

#include "environment/inifile.h"

namespace {
// Strips blanks and tabs only; text made of nothing else comes back empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
}  // namespace

// The first matching key in a matching section wins and returns 1, even when its value is empty.
// Otherwise the result is 0, with the default copied in, or the buffer left untouched when there
// is none.
int read_profile_string(const char* section, const char* key, char* value, int size,
                        const char* default_value, const char* file) {
    if (!section || !key || !value || !file)
        return 0;
    FILE* f = std::fopen(file, "rb");
    std::string text;
    if (f) {
        int c;
        while (text.size() < kIniBufferSize - 1 && (c = std::fgetc(f)) != EOF)
            text += char(c);
        std::fclose(f);
        bool in = false;
        size_t i = 0;
        while (i < text.size()) {
            // Either character ends a line, so a CR LF pair yields an extra empty line, which the
            // test below skips.
            size_t e = text.find_first_of("\r\n", i);
            if (e == std::string::npos)
                e = text.size();
            std::string line = text.substr(i, e - i);
            i = e + 1;
            if (!line.empty() && line[0] == '[') {
                // Without a closing bracket the rest of the line is the section name.
                size_t r = line.find(']');
                in = trim(line.substr(1, r == std::string::npos ? r : r - 1)) == section;
                continue;
            }
            if (!in || line.empty() || line[0] == ';' || line[0] == '=')
                continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos || trim(line.substr(0, eq)) != key)
                continue;
            // The cut comes before the trim, so leading blanks use up room: with size 8, "
            // abcdefgh" is cut to " abcdef" and stored as "abcdef".
            std::string v = line.substr(eq + 1).substr(0, size_t(size - 1));
            std::memset(value, 0, size_t(size));
            std::strcpy(value, trim(v).c_str());
            return 1;
        }
    }
    if (default_value) {
        std::memset(value, 0, size_t(size));
        std::strncpy(value, default_value, size_t(size - 1));
    }
    return 0;
}
