#include "environment/inifile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "base/unique_fd.h"

namespace {

// Blanks that str_trim removes and that surround names and keys.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The whitespace stepped over after a section header's "]" (the C locale's
// isspace, spelled out so that no locale and no sign extension is involved).
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool line_starts_at(const char* buffer, int i) {
    return i == 0 || newline(buffer[i - 1]);
}

// True when buffer[begin, end), trimmed of blanks at both ends, equals text.
// This is the compare of a trimmed scratch copy, done in place, so that a
// name of any length is judged the same way and nothing is allocated.
bool trimmed_equals(const char* buffer, int begin, int end, const char* text) {
    while (begin < end && is_blank(buffer[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(buffer[end - 1])) {
        --end;
    }
    const size_t length = static_cast<size_t>(end - begin);
    return strlen(text) == length && memcmp(buffer + begin, text, length) == 0;
}

}  // namespace

int newline(char c) {
    return c == '\n' || c == '\r' ? 1 : 0;
}
int end_of_string(char c) {
    return c == '\0' ? 1 : 0;
}
int left_barce(char c) {
    return c == '[' ? 1 : 0;
}
int isright_brace(char c) {
    return c == ']' ? 1 : 0;
}

char* str_trim(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const char* begin = text;
    while (is_blank(*begin)) {
        ++begin;
    }
    const char* end = begin + strlen(begin);
    while (end > begin && is_blank(end[-1])) {
        --end;
    }
    const size_t length = static_cast<size_t>(end - begin);
    memmove(text, begin, length);
    text[length] = '\0';
    return text;
}

char* str_left(char* dest, const char* src, int count) {
    if (dest == nullptr || src == nullptr) {
        return dest;
    }
    const size_t length = strnlen(src, count > 0 ? static_cast<size_t>(count) : 0);
    memmove(dest, src, length);
    dest[length] = '\0';
    return dest;
}

int load_ini_file(const char* file, char* buffer, int* length_out) {
    if (length_out != nullptr) {
        *length_out = 0;
    }
    if (file == nullptr || buffer == nullptr) {
        return 0;
    }
    const upg::UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return 0;
    }
    // The file's first kIniBufferSize - 1 bytes, as they are; a read error
    // ends the text where it stands, as the end of the file would.
    int length = 0;
    const int capacity = kIniBufferSize - 1;
    while (length < capacity) {
        const ssize_t got = read(fd.get(), buffer + length, static_cast<size_t>(capacity - length));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<int>(got);
    }
    buffer[length] = '\0';
    if (length_out != nullptr) {
        *length_out = length;
    }
    return 1;
}

int parse_file(const char* section, const char* key, const char* buffer, int* section_start,
               int* section_end, int* key_start, int* key_end, int* value_start, int* value_end) {
    if (buffer == nullptr || section == nullptr || key == nullptr) {
        return 0;
    }
    int* const outputs[] = {section_start, section_end, key_start, key_end, value_start, value_end};
    for (int* out : outputs) {
        if (out != nullptr) {
            *out = -1;
        }
    }

    int i = 0;
    while (!end_of_string(buffer[i])) {
        if (!left_barce(buffer[i]) || !line_starts_at(buffer, i)) {
            ++i;
            continue;
        }
        // A header: the name runs to the next "]" (across line ends) or the end.
        const int name_start = i + 1;
        int j = name_start;
        while (!end_of_string(buffer[j]) && !isright_brace(buffer[j])) {
            ++j;
        }
        if (!trimmed_equals(buffer, name_start, j, section)) {
            i = j;
            continue;
        }
        if (isright_brace(buffer[j])) {
            ++j;
        }
        while (is_space(buffer[j])) {
            ++j;
        }
        const int body_start = j;

        // The body: up to the next line that starts with "[", or the end.
        while (!end_of_string(buffer[j]) && !(left_barce(buffer[j]) && line_starts_at(buffer, j))) {
            const int line_start = j;
            int line_end = j;
            while (!end_of_string(buffer[line_end]) && !newline(buffer[line_end])) {
                ++line_end;
            }
            if (buffer[line_start] != ';' && buffer[line_start] != '=') {
                int equals = line_start + 1;
                while (equals < line_end && buffer[equals] != '=') {
                    ++equals;
                }
                if (equals < line_end && trimmed_equals(buffer, line_start, equals, key)) {
                    const int found[] = {name_start, body_start, line_start,
                                         equals - 1, equals + 1, line_end};
                    for (int k = 0; k < 6; ++k) {
                        if (outputs[k] != nullptr) {
                            *outputs[k] = found[k];
                        }
                    }
                    return 1;
                }
            }
            if (end_of_string(buffer[line_end])) {
                return 0;
            }
            // One line-end character: the LF of a CR LF pair is an empty line.
            j = line_end + 1;
        }
        // A later section of the same name is searched as well.
        i = j;
    }
    return 0;
}

int profile_string_from_text(const char* section, const char* key, char* value, int size,
                             const char* default_value, const char* text) {
    if (section == nullptr || key == nullptr || value == nullptr) {
        return 0;
    }
    // A buffer without room for the terminator cannot receive anything.
    if (size < 1) {
        return 0;
    }
    int section_start = -1;
    int section_end = -1;
    int key_start = -1;
    int key_end = -1;
    int value_start = -1;
    int value_end = -1;
    if (text != nullptr && parse_file(section, key, text, &section_start, &section_end, &key_start,
                                      &key_end, &value_start, &value_end) == 1) {
        int count = value_end - value_start;
        if (count > size - 1) {
            count = size - 1;
        }
        memset(value, 0, static_cast<size_t>(size));
        memcpy(value, text + value_start, static_cast<size_t>(count));
        str_trim(value);
        return 1;
    }
    if (default_value != nullptr) {
        // Copied, cut to size - 1 and the rest of the buffer zero-filled.
        const size_t count = strnlen(default_value, static_cast<size_t>(size - 1));
        memset(value, 0, static_cast<size_t>(size));
        memcpy(value, default_value, count);
    }
    return 0;
}

int read_profile_string(const char* section, const char* key, char* value, int size,
                        const char* default_value, const char* file) {
    if (section == nullptr || key == nullptr || value == nullptr || file == nullptr) {
        return 0;
    }
    // The working buffer comes from the heap, not from the caller's stack:
    // 160 KiB is more than a thread with a small stack can give. Only the
    // text up to the NUL that load_ini_file writes is ever read, so it need
    // not be cleared beforehand. No buffer reads as a value not found.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kIniBufferSize]);
    int length = 0;
    const bool loaded = buffer != nullptr && load_ini_file(file, buffer.get(), &length) == 1;
    return profile_string_from_text(section, key, value, size, default_value,
                                    loaded ? buffer.get() : nullptr);
}
