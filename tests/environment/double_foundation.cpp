// TEST-ONLY DOUBLE, to be removed as soon as the shell helpers and the
// profile reader land: system_return_check and a small read_profile_string
// with the same syntax ("[section]", "key = value", blanks trimmed, LF or CR
// line ends), enough for the version files of the environment tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "control/process_control.h"
#include "environment/inifile.h"

#ifdef UPG_DOUBLE_CONTROL
// Reads a wait status as the system call returns it: a negative value (the call itself failed), a
// nonzero low seven bits (ended by a signal) or a nonzero exit code each give -1. An exit code of
// 1 arrives as 256, and 256 >> 8 is 1, so it fails.
int system_return_check(int status) {
    if (status < 0 || (status & 0x7F) != 0 || ((status >> 8) & 0xFF) != 0) {
        return -1;
    }
    return 0;
}
#endif

#ifdef UPG_DOUBLE_INIFILE
namespace {
// Returns an empty text when the input holds nothing but blanks, which keeps npos out of the
// length computed below.
std::string trim_blanks(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}
}  // namespace

// Rereads the whole file on each call and returns 1 with the first matching entry. A file that
// cannot be opened ends like a missing key: the default, if there is one, is copied and the result
// is 0.
int read_profile_string(const char* section, const char* key, char* value, int size,
                        const char* default_value, const char* file) {
    if (section == nullptr || key == nullptr || value == nullptr || file == nullptr) {
        return 0;
    }
    FILE* f = std::fopen(file, "r");
    if (f != nullptr) {
        std::string text;
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
            text += static_cast<char>(c);
        }
        std::fclose(f);
        bool in_section = false;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find_first_of("\r\n", at);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(at, end - at);
            // Steps over one line-end character, so CR LF yields an extra empty line, which has no
            // "=" and is skipped.
            at = end + 1;
            // A header needs "[" as its very first character; one without "]" closes the current
            // section.
            if (!line.empty() && line[0] == '[') {
                const size_t close = line.find(']');
                in_section =
                    close != std::string::npos && trim_blanks(line.substr(1, close - 1)) == section;
                continue;
            }
            const size_t eq = line.find('=');
            if (!in_section || eq == std::string::npos || eq == 0 ||
                trim_blanks(line.substr(0, eq)) != key) {
                continue;
            }
            std::memset(value, 0, static_cast<size_t>(size));
            std::snprintf(value, static_cast<size_t>(size), "%s",
                          trim_blanks(line.substr(eq + 1)).c_str());
            return 1;
        }
    }
    if (default_value != nullptr) {
        std::memset(value, 0, static_cast<size_t>(size));
        std::snprintf(value, static_cast<size_t>(size), "%s", default_value);
    }
    return 0;
}
#endif
