// Pieces of the self-contained pages devsim's batches write (the fleet
// trial's, the power-cut sweep's): text made safe for HTML, a page skeleton
// with its styles inline, and small SVG drawings. A page refers to nothing
// outside itself, so it can be mailed, archived or opened from a CI
// artifact as it is.
#pragma once

#include <string>
#include <string_view>

namespace devsim::batch {

// The text with & < > " ' replaced by their entities: safe inside an
// element and inside a quoted attribute. Bytes that are not valid UTF-8 are
// replaced with U+FFFD, so that a log line of the device cannot break the
// page's encoding.
std::string html_escape(std::string_view text);

// A file's path as a URL path (a link's href before html_escape): bytes other
// than letters, digits, '/', '.', '-', '_' and '~' percent-encoded, so that a
// space, '#' or '?' in a folder's name links to the file.
std::string url_path(std::string_view path);

// A whole page: doctype, UTF-8, the title, the base styles (tables, legends,
// figures, the colour classes below) and the caller's own, then body (HTML
// the caller made, its texts escaped).
//
// Colour classes of the base styles, for table cells (class="c-good") and SVG
// shapes (class="f-good"): good, bad, warn, info, idle.
std::string html_page(std::string_view title, std::string_view body, std::string_view styles = "");

// A number for SVG coordinates: at most two decimals, no exponent.
std::string svg_number(double v);

// A small SVG drawing, built shape by shape. Every shape may carry a title
// (shown as a tooltip by browsers) and a class (fill colour from the page's
// styles); texts are escaped here.
class Svg {
  public:
    // width and height in CSS pixels; label: what the picture shows, for
    // readers that cannot see it (role="img", aria-label).
    Svg(double width, double height, std::string_view label);

    Svg& rect(double x, double y, double w, double h, std::string_view css_class,
              std::string_view title = "");
    Svg& line(double x1, double y1, double x2, double y2, std::string_view css_class,
              std::string_view title = "");
    Svg& circle(double cx, double cy, double r, std::string_view css_class,
                std::string_view title = "");
    // anchor: start, middle or end.
    Svg& text(double x, double y, std::string_view text, std::string_view css_class = "",
              std::string_view anchor = "start");

    // The <svg> element.
    std::string str() const;

  private:
    void shape(const std::string& open, std::string_view title);
    double width_, height_;
    std::string label_, body_;
};

}  // namespace devsim::batch
