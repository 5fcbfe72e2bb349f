#include "tools/devsim/batch/junit.h"

#include <cstdio>

namespace devsim::batch {

namespace {

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
size_t utf8_length(const std::string& text, size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80           ? 1
                     : (b >> 5) == 0x6  ? 2
                     : (b >> 4) == 0xE  ? 3
                     : (b >> 3) == 0x1E ? 4
                                        : 0;
    if (n == 0 || i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) {
            return 0;
        }
    }
    return n;
}

std::string hex_byte(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    return buf;
}

}  // namespace

std::string xml_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_length(text, i);
        if (n == 0 || b == 0x7F || (b < 0x20 && b != '\n' && b != '\t')) {
            out += hex_byte(b);
            ++i;
            continue;
        }
        switch (b) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases,
                      double seconds) {
    size_t failures = 0;
    for (const JunitCase& c : cases) {
        failures += c.failure ? 1 : 0;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    const std::string head = "name=\"" + xml_text(suite) + "\" tests=\"" +
                             std::to_string(cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" time=\"" + time + "\"";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + head +
                      ">\n  <testsuite " + head + ">\n";
    for (const JunitCase& c : cases) {
        out +=
            "    <testcase classname=\"" + xml_text(suite) + "\" name=\"" + xml_text(c.name) + "\"";
        if (!c.failure) {
            out += "/>\n";
            continue;
        }
        out += ">\n      <failure message=\"" + xml_text(*c.failure) + "\">" +
               xml_text(c.details.empty() ? *c.failure : c.details) +
               "</failure>\n    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

}  // namespace devsim::batch
