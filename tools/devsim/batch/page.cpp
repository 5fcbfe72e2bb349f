#include "tools/devsim/batch/page.h"

#include <cctype>
#include <cstdio>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace devsim::batch {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t c = byte(i);
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point, and each following byte
    // adds six more. For E2 82 AC, n is 3 and cp goes from 0x2 to 0x82 to 0x20AC. A continuation
    // byte in the lead position matches no branch and gives 0.
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; checking first also keeps byte(i + k)
    // inside the view.
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by the sequence length. C0 80 decodes to 0, which is below the 0x80 that
    // two bytes must reach, so it is refused.
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

constexpr const char* kBaseStyles = R"css(
:root { color-scheme: light; }
body { font: 14px/1.45 system-ui, "DejaVu Sans", sans-serif; color: #1d2430; background: #fbfbfd;
       margin: 24px 32px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; }
h3 { font-size: 14px; margin: 0 0 6px; }
p.meta { color: #5a6372; margin: 0 0 16px; }
code, .mono { font-family: "DejaVu Sans Mono", monospace; font-size: 12.5px; }
table.grid { border-collapse: collapse; background: #fff; }
table.grid th, table.grid td { border: 1px solid #d7dbe3; padding: 4px 8px; text-align: left;
                               vertical-align: top; }
table.grid th { background: #eef1f6; font-weight: 600; }
table.grid td.num, table.grid th.num { text-align: right; font-variant-numeric: tabular-nums; }
.legend { display: flex; gap: 14px; flex-wrap: wrap; margin: 6px 0; font-size: 13px; }
.legend span::before { content: ""; display: inline-block; width: 11px; height: 11px;
                       margin-right: 5px; vertical-align: -1px; border-radius: 2px;
                       background: var(--swatch); }
figure { margin: 0; }
.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(430px, 1fr)); gap: 14px; }
.card { background: #fff; border: 1px solid #d7dbe3; border-radius: 6px; padding: 10px 12px; }
.card ul { margin: 4px 0 0; padding-left: 18px; }
svg text { font: 11px system-ui, "DejaVu Sans", sans-serif; fill: #1d2430; }
svg .axis { stroke: #8a93a3; stroke-width: 1; }
svg .grid { stroke: #e3e6ec; stroke-width: 1; }
.c-good { background: #d5f2dc; } .c-bad { background: #f9d3d0; } .c-warn { background: #fbe9c2; }
.c-info { background: #d8e6fa; } .c-idle { background: #e7e9ee; }
.f-good { fill: #2f9e52; } .f-bad { fill: #d0453a; } .f-warn { fill: #e0a21b; }
.f-info { fill: #3b78d8; } .f-idle { fill: #c3c8d2; }
.s-good { stroke: #2f9e52; } .s-bad { stroke: #d0453a; } .s-warn { stroke: #e0a21b; }
.s-info { stroke: #3b78d8; } .s-idle { stroke: #8a93a3; }
.sw-good { --swatch: #2f9e52; } .sw-bad { --swatch: #d0453a; } .sw-warn { --swatch: #e0a21b; }
.sw-info { --swatch: #3b78d8; } .sw-idle { --swatch: #c3c8d2; }
)css";

}  // namespace

std::string url_path(std::string_view path) {
    std::string out;
    for (const char ch : path) {
        const auto b = static_cast<unsigned char>(ch);
        if (std::isalnum(b) != 0 || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", b);
            out += buf;
        }
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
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
                out += "&#39;";
                break;
            default: {
                const size_t n = utf8_length(text, i);
                if (n == 0) {
                    out += "\xEF\xBF\xBD";  // U+FFFD
                    // Only one byte is skipped, so decoding resumes right behind it: E2 followed
                    // by the letter A gives U+FFFD and then A, and the letter is not lost.
                    ++i;
                    continue;
                }
                // Newline and tab stay; a carriage return or the escape character that starts a
                // terminal colour code becomes U+FFFD.
                if (n == 1 && static_cast<uint8_t>(c) < 0x20 && c != '\n' && c != '\t') {
                    out += "\xEF\xBF\xBD";  // control characters are not text of a page
                } else {
                    out.append(text.substr(i, n));
                }
                i += n;
                continue;
            }
        }
        // Reached only after one of the five entities, whose source is a single byte; the default
        // case moves i itself and continues the loop.
        ++i;
    }
    return out;
}

std::string html_page(std::string_view title, std::string_view body, std::string_view styles) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + html_escape(title) + "</title>\n<style>";
    page += kBaseStyles;
    // The caller's styles follow the base ones, so they win where the specificity is equal. Styles
    // and body go in as they are; only the title is escaped here, so the caller must escape the
    // texts inside body.
    page.append(styles);
    page += "</style>\n</head>\n<body>\n";
    page.append(body);
    page += "\n</body>\n</html>\n";
    return page;
}

std::string svg_number(double v) {
    // printf would write NaN and infinity as words, which are not SVG numbers.
    if (!std::isfinite(v)) {
        return "0";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    // Trailing zeros go first, then the point, and there the loop stops: 12.50 becomes 12.5, and
    // 100.00 becomes 100 with its own zeros kept.
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
        const bool dot = s.back() == '.';
        s.pop_back();
        if (dot) {
            break;
        }
    }
    // A tiny negative value such as -0.004 prints as -0.00 and is trimmed to -0.
    return s == "-0" ? "0" : s;
}

Svg::Svg(double width, double height, std::string_view label)
    : width_(width), height_(height), label_(label) {}

// open is the start tag without its end, with a space after the element name. No title closes it
// in place; otherwise the title becomes a child element and the name is cut out of open for the
// end tag: in "<rect x=..." the space is at 5, so substr(1, 4) gives rect.
void Svg::shape(const std::string& open, std::string_view title) {
    if (title.empty()) {
        body_ += open + "/>";
    } else {
        body_ += open + "><title>" + html_escape(title) + "</title></" +
                 open.substr(1, open.find(' ') - 1) + ">";
    }
}

Svg& Svg::rect(double x, double y, double w, double h, std::string_view css_class,
               std::string_view title) {
    shape("<rect x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" width=\"" + svg_number(w) +
              "\" height=\"" + svg_number(h) + "\" class=\"" + html_escape(css_class) + "\"",
          title);
    return *this;
}

Svg& Svg::line(double x1, double y1, double x2, double y2, std::string_view css_class,
               std::string_view title) {
    shape("<line x1=\"" + svg_number(x1) + "\" y1=\"" + svg_number(y1) + "\" x2=\"" +
              svg_number(x2) + "\" y2=\"" + svg_number(y2) + "\" class=\"" +
              html_escape(css_class) + "\"",
          title);
    return *this;
}

Svg& Svg::circle(double cx, double cy, double r, std::string_view css_class,
                 std::string_view title) {
    shape("<circle cx=\"" + svg_number(cx) + "\" cy=\"" + svg_number(cy) + "\" r=\"" +
              svg_number(r) + "\" class=\"" + html_escape(css_class) + "\"",
          title);
    return *this;
}

Svg& Svg::text(double x, double y, std::string_view text, std::string_view css_class,
               std::string_view anchor) {
    // Written directly rather than through shape(), because the element has content of its own; an
    // empty class leaves the attribute out.
    body_ += "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" text-anchor=\"" +
             html_escape(anchor) + "\"" +
             (css_class.empty() ? std::string() : " class=\"" + html_escape(css_class) + "\"") +
             ">" + html_escape(text) + "</text>";
    return *this;
}

// The viewBox repeats width and height, so one drawing unit is one CSS pixel at the natural size.
// Nothing is changed, so more shapes may be added afterwards and str() called again.
std::string Svg::str() const {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + svg_number(width_) +
           "\" height=\"" + svg_number(height_) + "\" viewBox=\"0 0 " + svg_number(width_) + " " +
           svg_number(height_) + "\" role=\"img\" aria-label=\"" + html_escape(label_) + "\">" +
           body_ + "</svg>";
}

}  // namespace devsim::batch
