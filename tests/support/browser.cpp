/*
 * Runs headless Chromium twice on one local page, first to dump its DOM and then to write a
 * screenshot, and counts the different pixel values in a PNG through libpng. render_in_browser
 * finds the binary on PATH, keeps the profile, caches and captured output in a folder beside the
 * page, and returns at the first failing step with error set, so ok becomes true only after both
 * runs succeed. distinct_pixel_values shares no state with it and needs nothing but a PNG path.
 */
#include "support/browser.h"

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "support/process.h"

namespace testsupport {

namespace {

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory, so "/usr/bin::/bin" also tries "./"
        // plus the name.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Each non-empty line overwrites the previous one, so trailing blank lines do not hide the
// message: "a\nb\n\n" gives "b", and text with only empty lines gives "".
std::string last_line(const std::string& text) {
    std::string line, last;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

}  // namespace

std::string browser_binary() {
    for (const char* name : {"chromium", "chromium-headless-shell"}) {
        std::string found = on_path(name);
        if (!found.empty()) {
            return found;
        }
    }
    return "";
}

RenderedPage render_in_browser(const std::filesystem::path& page, int width, int height) {
    RenderedPage out;
    const std::string browser = browser_binary();
    if (browser.empty()) {
        out.error = "no chromium on PATH: scripts/bootstrap installs it";
        return out;
    }
    const std::filesystem::path absolute = std::filesystem::absolute(page);
    const std::filesystem::path work = absolute.string() + ".browser";
    std::filesystem::create_directories(work);
    out.screenshot = absolute.string() + ".png";
    std::vector<std::string> common = {
        browser,
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-crash-reporter",
        "--hide-scrollbars",
        "--user-data-dir=" + (work / "profile").string(),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (::geteuid() == 0) {
        common.push_back("--no-sandbox");
    }
    // The browser's caches and settings stay in the test's folder.
    const std::vector<std::string> env = {"HOME=" + work.string(),
                                          "XDG_CONFIG_HOME=" + (work / "config").string(),
                                          "XDG_CACHE_HOME=" + (work / "cache").string()};
    const std::string url = "file://" + absolute.string();

    std::vector<std::string> dump = common;
    dump.insert(dump.end(), {"--dump-dom", url});
    const std::string dom_file = (work / "dom.html").string(), err_file = (work / "err").string();
    if (run(dump, dom_file, err_file, env) != 0) {
        out.error = "chromium --dump-dom failed: " + last_line(read_file(err_file));
        return out;
    }
    out.dom = read_file(dom_file);

    std::vector<std::string> shot = common;
    shot.insert(shot.end(), {"--screenshot=" + out.screenshot.string(), url});
    // A PNG left by an earlier render would satisfy the existence check below, so it goes first.
    // That check fails the render even when the browser exits with 0 but wrote no image; dom is
    // already filled by then.
    std::filesystem::remove(out.screenshot);
    if (run(shot, (work / "shot.out").string(), err_file, env) != 0 ||
        !std::filesystem::exists(out.screenshot)) {
        out.error = "chromium --screenshot failed: " + last_line(read_file(err_file));
        return out;
    }
    out.ok = true;
    return out;
}

long distinct_pixel_values(const std::filesystem::path& png, std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, png.c_str()) == 0) {
        error = png.string() + ": " + image.message;
        return -1;
    }
    // The format must be set between the begin and finish calls: libpng converts the stored pixels
    // to it, and PNG_IMAGE_SIZE computes the buffer size from it, here four bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        error = png.string() + ": " + image.message;
        png_image_free(&image);
        return -1;
    }
    std::set<uint32_t> values;
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        // Packs one pixel into a single integer with red in the top byte, so opaque red (255, 0,
        // 0, 255) becomes 0xFF0000FF and the set drops repeats.
        values.insert(static_cast<uint32_t>(pixels[i]) << 24 |
                      static_cast<uint32_t>(pixels[i + 1]) << 16 |
                      static_cast<uint32_t>(pixels[i + 2]) << 8 | pixels[i + 3]);
    }
    return static_cast<long>(values.size());
}

}  // namespace testsupport
