#include "tools/devsim/batch/wrap.h"

namespace devsim::batch {

namespace {

// Columns a UTF-8 text takes, one per character.
size_t columns_of(const std::string& text, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) {
        n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

}  // namespace

std::string wrapped(const std::string& line, size_t indent, size_t width) {
    std::string out;
    size_t start = 0;
    size_t lead = 0;  // columns of indent before the part at start
    while (lead + columns_of(line, start, line.size()) > width) {
        // The last space at which the part still fits.
        size_t cut = std::string::npos;
        for (size_t i = start; i < line.size(); ++i) {
            if (line[i] == ' ' && i > start && lead + columns_of(line, start, i) <= width) {
                cut = i;
            } else if (lead + columns_of(line, start, i) > width) {
                break;
            }
        }
        if (cut == std::string::npos) {
            break;
        }
        out.append(std::string(lead, ' ')).append(line, start, cut - start).append("\n");
        start = line.find_first_not_of(' ', cut);
        if (start == std::string::npos) {
            return out;
        }
        lead = indent;
    }
    out.append(std::string(lead, ' ')).append(line, start, std::string::npos).append("\n");
    return out;
}

}  // namespace devsim::batch
