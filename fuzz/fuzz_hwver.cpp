// The hardware-version parser (environment/hwver.cpp) on any text.
// Besides no crash, it must hold that it succeeds exactly when the text has
// eight dot-separated pieces (runs of dots count as one, dots at the ends are
// ignored), and that each byte is the low 8 bits of its piece's leading
// decimal number (blanks and a sign allowed), as a plain reading gives them.
#include <cstring>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "fuzz/fuzz_support.h"

namespace {

unsigned char plain_value(const std::string& piece) {
    size_t i = piece.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) {
        return 0;
    }
    bool negative = false;
    if (piece[i] == '+' || piece[i] == '-') {
        negative = piece[i] == '-';
        ++i;
    }
    unsigned value = 0;  // modulo 256 all the way
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = (value * 10 + static_cast<unsigned>(piece[i] - '0')) & 0xFFu;
    }
    return static_cast<unsigned char>(negative ? (256 - value) & 0xFFu : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, std::strlen(text.c_str()));
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '.') {
            ++at;
            continue;
        }
        const size_t dot = text.find('.', at);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        pieces.push_back(text.substr(at, end - at));
        at = end;
    }
    unsigned char hw[8] = {};
    const int result = hwver_parse_text(text.c_str(), hw);
    FUZZ_REQUIRE((result == 0) == (pieces.size() == 8), "result %d with %zu pieces", result,
                 pieces.size());
    if (result == 0) {
        for (size_t i = 0; i < 8; ++i) {
            FUZZ_REQUIRE(hw[i] == plain_value(pieces[i]), "byte %zu is %u, not %u", i, hw[i],
                         plain_value(pieces[i]));
        }
    }
    return 0;
}
