// The profile reader (environment/inifile). The input is a section name, a
// line feed, a key, a line feed and the profile text.
// Besides no crash, it must hold that:
// - reading the text from a file and from memory give the same result and value;
// - a value found is trimmed of blanks, fits the buffer, and stands in the
//   text; parse_file's indexes lie inside the text and in order;
// - a value not found leaves the buffer as it was (no default given).
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "environment/inifile.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t a = input.find('\n');
    const size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
    if (b == std::string::npos) {
        return 0;
    }
    const std::string section = input.substr(0, a);
    const std::string key = input.substr(a + 1, b - a - 1);
    const std::string body = input.substr(b + 1);
    if (section.find('\0') != std::string::npos || key.find('\0') != std::string::npos) {
        return 0;
    }
    // As the reader sees it: at most the buffer's capacity, up to the first NUL.
    std::string text = body.substr(0, kIniBufferSize - 1);
    text = text.substr(0, std::strlen(text.c_str()));

    constexpr int kSize = 100;
    char from_text[kSize];
    std::memset(from_text, '#', sizeof from_text);
    const int found = profile_string_from_text(section.c_str(), key.c_str(), from_text, kSize,
                                               nullptr, text.c_str());

    static const std::string file = fuzz::scratch_dir() + "/profile.conf";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    char from_file[kSize];
    std::memset(from_file, '#', sizeof from_file);
    const int found_in_file =
        read_profile_string(section.c_str(), key.c_str(), from_file, kSize, nullptr, file.c_str());
    FUZZ_REQUIRE(found == found_in_file, "text %d, file %d", found, found_in_file);
    FUZZ_REQUIRE(std::memcmp(from_text, from_file, kSize) == 0, "values differ");

    if (found == 1) {
        const size_t len = strnlen(from_text, kSize);
        FUZZ_REQUIRE(len < static_cast<size_t>(kSize), "value not terminated");
        if (len > 0) {
            FUZZ_REQUIRE(from_text[0] != ' ' && from_text[0] != '\t' && from_text[len - 1] != ' ' &&
                             from_text[len - 1] != '\t',
                         "value not trimmed");
        }
        FUZZ_REQUIRE(text.find(std::string(from_text, len)) != std::string::npos,
                     "the value does not stand in the text");
        int out[6];
        FUZZ_REQUIRE(parse_file(section.c_str(), key.c_str(), text.c_str(), &out[0], &out[1],
                                &out[2], &out[3], &out[4], &out[5]) == 1,
                     "parse_file disagrees");
        const int n = static_cast<int>(text.size());
        FUZZ_REQUIRE(0 < out[0] && out[0] <= out[1] && out[1] <= out[2] && out[2] <= out[3] + 1 &&
                         out[3] < out[4] && out[4] <= out[5] && out[5] <= n,
                     "indexes %d %d %d %d %d %d of %d", out[0], out[1], out[2], out[3], out[4],
                     out[5], n);
        FUZZ_REQUIRE(text[static_cast<size_t>(out[4]) - 1] == '=', "no '=' before the value");
    } else {
        for (char c : from_text) {
            FUZZ_REQUIRE(c == '#', "the buffer changed without a value");
        }
    }
    return 0;
}
