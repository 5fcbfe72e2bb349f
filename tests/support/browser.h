// Pages in a real browser: Debian's chromium, headless. A test renders its
// page, reads the DOM the browser built (after the page's own scripts ran)
// and takes a screenshot, whose distinct pixel values tell a drawn page from
// a blank one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testsupport {

struct RenderedPage {
    bool ok = false;
    std::string error;                 // why it could not be rendered (one line)
    std::string dom;                   // --dump-dom: the document as the browser holds it
    std::filesystem::path screenshot;  // the PNG, beside the page
};

// The browser's binary: chromium (or chromium-headless-shell) on PATH, else
// empty.
std::string browser_binary();

// Renders the page (an absolute or relative path) at width x height CSS
// pixels: its DOM and a screenshot PNG named after the page (PAGE.png). The
// browser's profile and caches live in a folder beside the page, never in
// the user's home. --no-sandbox only as root, where chromium needs it.
RenderedPage render_in_browser(const std::filesystem::path& page, int width = 1400,
                               int height = 1000);

// The number of distinct RGBA values in a PNG: 1 for a blank page; -1 when
// the file is not a PNG libpng can read (error says why).
long distinct_pixel_values(const std::filesystem::path& png, std::string& error);

}  // namespace testsupport
