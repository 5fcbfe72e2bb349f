// UTF-8 as the host tools judge text from outside: the names and lines they
// print, the files they read as text.
#pragma once

#include <cstddef>
#include <string>

namespace hostutil {

// The length of the UTF-8 sequence at text[i] (1 to 4), 0 when the bytes
// there are none: a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate or a code point above U+10FFFF.
size_t utf8_length(const std::string& text, size_t i);

// Whether text is UTF-8 throughout; when not, bad (if given) is the offset of
// the first byte that is not.
bool is_utf8(const std::string& text, size_t* bad = nullptr);

}  // namespace hostutil
