// The pieces of the batches' pages: escaping of what the device and the user
// wrote, numbers for drawings, and a page built of them as a real browser
// renders it.
#include "tools/devsim/batch/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/browser.h"
#include "support/process.h"

namespace {

using devsim::batch::html_escape;
using devsim::batch::html_page;
using devsim::batch::Svg;
using devsim::batch::svg_number;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DevsimPage, EscapingKeepsMarkupOutAndTheEncodingWhole) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain 52.0.6.0", "plain 52.0.6.0"},
        {"<script>alert('x')</script> & \"q\"",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},    // UTF-8 stays
        {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},    // stray bytes
        {"\xC0\xAF overlong", "\xEF\xBF\xBD\xEF\xBF\xBD overlong"},  // an overlong '/'
        {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
        {std::string("nul\0bell\a", 9),
         "nul\xEF\xBF\xBD"
         "bell\xEF\xBF\xBD"},
        {"tab\tline\n", "tab\tline\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_escape(c.in), c.out) << c.in;
    }
    EXPECT_EQ(svg_number(3.0), "3");
    EXPECT_EQ(svg_number(2.5), "2.5");
    EXPECT_EQ(svg_number(1.004), "1");
    EXPECT_EQ(svg_number(-0.001), "0");
    EXPECT_EQ(svg_number(120.456), "120.46");
    EXPECT_EQ(svg_number(1.0 / 0.0), "0");

    // Titles and texts of drawings are escaped too; the page names no
    // resource outside itself.
    Svg svg(200, 40, "a <map>");
    svg.rect(0, 0, 10, 10, "f-good", "mtd1 <burnt>").text(5, 30, "a&b");
    const std::string drawing = svg.str();
    EXPECT_THAT(drawing, HasSubstr("<title>mtd1 &lt;burnt&gt;</title></rect>"));
    EXPECT_THAT(drawing, HasSubstr(">a&amp;b</text>"));
    EXPECT_THAT(drawing, HasSubstr("aria-label=\"a &lt;map&gt;\""));
    const std::string page = html_page("t <1>", "<p>x</p>");
    EXPECT_THAT(page, HasSubstr("<title>t &lt;1&gt;</title>"));
    EXPECT_THAT(page, Not(HasSubstr("src=")));
    EXPECT_THAT(page, Not(HasSubstr("href=")));
    EXPECT_THAT(page, Not(HasSubstr("@import")));
}

// A page of a table, a legend and a drawing, rendered by chromium: every
// element is in the DOM the browser built, and the screenshot shows them
// (a blank page has one pixel value; the drawing's colours and the text's
// anti-aliasing give many).
TEST(DevsimPage, APageOfThePiecesRendersInARealBrowser) {
    testsupport::TempDir dir("devsim-page");
    Svg svg(300, 60, "three blocks");
    svg.rect(10, 10, 80, 40, "f-good", "good").rect(110, 10, 80, 40, "f-bad", "bad");
    svg.rect(210, 10, 80, 40, "f-warn", "warn").text(150, 58, "blocks", "", "middle");
    const std::string body =
        "<h1>Blocks</h1><div class=\"legend\"><span class=\"sw-good\">good</span>"
        "<span class=\"sw-bad\">bad</span></div><figure id=\"drawing\">" +
        svg.str() +
        "</figure><table class=\"grid\" id=\"table\"><tr><th>name</th><th class=\"num\">n</th>"
        "</tr><tr><td class=\"c-good\">" +
        html_escape("<ok>") + "</td><td class=\"num\">1</td></tr></table>";
    const auto path = dir.path / "page.html";
    testsupport::write_file(path, html_page("blocks", body));

    const testsupport::RenderedPage r = testsupport::render_in_browser(path, 800, 400);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_THAT(r.dom, HasSubstr("<title>blocks</title>"));
    EXPECT_THAT(r.dom, HasSubstr("id=\"drawing\""));
    EXPECT_THAT(r.dom, HasSubstr("<rect x=\"110\""));
    EXPECT_THAT(r.dom, HasSubstr("&lt;ok&gt;"));
    EXPECT_THAT(r.dom, Not(HasSubstr("<ok>")));
    std::string error;
    const long values = testsupport::distinct_pixel_values(r.screenshot, error);
    ASSERT_GE(values, 0) << error;
    EXPECT_GT(values, 20) << r.screenshot;

    // A blank page for contrast: the count tells them apart.
    const auto blank = dir.path / "blank.html";
    testsupport::write_file(blank, "<!DOCTYPE html><html><body></body></html>");
    const testsupport::RenderedPage b = testsupport::render_in_browser(blank, 800, 400);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(testsupport::distinct_pixel_values(b.screenshot, error), 1) << error;
}

}  // namespace
