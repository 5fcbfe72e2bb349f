#include "tools/devsim/batch/printable.h"

#include <cstdio>

#include "tools/hostutil/utf8.h"

namespace devsim::batch {

namespace {

void append_hex(std::string& out, unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
}

}  // namespace

std::string printable(const std::string& text, bool keep_newlines) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t n = hostutil::utf8_length(text, i);
        const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        const bool control = n == 1 && (b < 0x20 || b == 0x7F) && !(keep_newlines && b == '\n');
        if (n == 0 || control) {
            append_hex(out, b);
            ++i;
        } else if (c1) {
            append_hex(out, b);
            append_hex(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace devsim::batch
