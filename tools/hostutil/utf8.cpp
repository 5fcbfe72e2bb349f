/*
 * Checks UTF-8 one sequence at a time: the first byte sets the length, the following bytes must
 * fit it, and is_utf8 steps through the text by those lengths.
 */
#include "tools/hostutil/utf8.h"

namespace hostutil {

size_t utf8_length(const std::string& text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b = at(0);
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 upwards
    // would exceed U+10FFFF.
    const size_t n = b < 0x80                 ? 1
                     : b >= 0xC2 && b <= 0xDF ? 2
                     : b >= 0xE0 && b <= 0xEF ? 3
                     : b >= 0xF0 && b <= 0xF4 ? 4
                                              : 0;
    if (n == 0 || i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        // Continuation bytes have 10 as their top two bits: 0xA9 >> 6 is 2.
        if ((at(k) >> 6) != 0x2) {
            return 0;
        }
    }
    // The second byte's range where the first allows less: no overlong
    // form (E0, F0), no surrogate (ED), nothing above U+10FFFF (F4).
    const bool bad_second = (b == 0xE0 && at(1) < 0xA0) || (b == 0xED && at(1) > 0x9F) ||
                            (b == 0xF0 && at(1) < 0x90) || (b == 0xF4 && at(1) > 0x8F);
    return bad_second ? 0 : n;
}

bool is_utf8(const std::string& text, size_t* bad) {
    // Empty text passes, and bad is written only on failure.
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length(text, i);
        if (n == 0) {
            if (bad != nullptr) {
                *bad = i;
            }
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace hostutil
