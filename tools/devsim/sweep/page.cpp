// The sweep's page: one self-contained HTML file (inline SVG and styles, no
// script, nothing fetched) with the upgrade's phases on its device time, the
// outcome of a power cut at each moment as a coloured strip, each cut point
// at its moment, the shares, a legend, and the table.
#include <algorithm>
#include <cstdio>
#include <map>

#include "tools/devsim/batch/page.h"
#include "tools/devsim/sweep/results.h"

namespace devsim::sweep {

namespace {

using batch::html_escape;

// Outcome words as class names: "data lost" -> "o-data-lost".
std::string outcome_class(const std::string& outcome) {
    std::string c = "o-" + outcome;
    // A space would split the class attribute in two. The result has to match an .o- rule in
    // kStyles, or the shape loses its colour.
    std::replace(c.begin(), c.end(), ' ', '-');
    return c;
}

// Each outcome and operation kind sets its colour twice: fill paints SVG shapes, --swatch is for
// HTML elements such as the table's dot, which take a background. A new outcome or kind needs a
// rule here under the name outcome_class or the "k-" prefix gives it.
constexpr const char* kStyles = R"css(
.o-untouched { fill: #9aa1ad; --swatch: #9aa1ad; }
.o-complete { fill: #2f9e52; --swatch: #2f9e52; }
.o-recovers { fill: #3b78d8; --swatch: #3b78d8; }
.o-bricked { fill: #d0453a; --swatch: #d0453a; }
.o-data-lost { fill: #e0a21b; --swatch: #e0a21b; }
.o-stuck { fill: #7b3fb0; --swatch: #7b3fb0; }
.k-erase { fill: #ffd8a8; --swatch: #ffd8a8; }
.k-write { fill: #a9cdf5; --swatch: #a9cdf5; }
.k-move { fill: #d9b8ef; --swatch: #d9b8ef; }
.k-env { fill: #b6e3bf; --swatch: #b6e3bf; }
svg .phase { stroke: #6d7685; stroke-width: 0.5; }
svg .stem { stroke: #b9bfca; stroke-width: 1; }
td .dot { display: inline-block; width: 10px; height: 10px; border-radius: 5px;
          margin-right: 6px; background: var(--swatch); }
.legend b { margin-right: -6px; }
)css";

std::string cuts_html(const Cut& first, const Cut& last) {
    // The dash is already an HTML entity, so callers put this text in the page without
    // html_escape; cut names hold only digits and a dot.
    return first == last ? cut_name(first) : cut_name(first) + "&ndash;" + cut_name(last);
}

std::string share_of(const SweepResults& r, double seconds) {
    // An upgrade that took no device time has nothing to divide by, so its shares read as zero.
    return percent_text(r.end > 0 ? seconds / r.end : 0);
}

// A step between the axis's labels that gives at most about ten of them.
double tick_step(double end) {
    // The steps must stay in rising order, as the first that fits wins: for 45 s, 2 gives 22.5
    // intervals and is passed over, 5 gives 9 and is taken.
    for (double step : {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0,
                        120.0, 300.0, 600.0, 1200.0, 1800.0, 3600.0}) {
        if (end / step <= 10) {
            return step;
        }
    }
    return 7200;
}

std::string seconds_text(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", t);
    return text;
}

// The upgrade on its device time: the outcome of a power cut at each moment
// (each cut point's span in its colour), the cut points, the phases at
// their true widths, the axis in seconds.
std::string picture(const SweepResults& r) {
    const double left = 40, width = 1100, top = 30, strip_y = 46, strip_h = 18, band_y = 92,
                 band_h = 36;
    // Maps device time 0 to r.end onto 40 to 1140 across the drawing; with no device time,
    // everything falls on the left edge.
    auto x = [&](double t) { return left + (r.end <= 0 ? 0 : t * width / r.end); };
    batch::Svg svg(left * 2 + width, 206,
                   "the upgrade's phases on its device time, and the outcome of a power cut "
                   "at each moment of it");
    svg.text(left, 16, "a power cut at this moment of the upgrade: the outcome of its cut point",
             "");
    // Consecutive cut points of one outcome as one stretch of the strip.
    for (size_t i = 0; i < r.cuts.size();) {
        size_t j = i;
        double seconds = 0;
        while (j < r.cuts.size() && r.cuts[j].outcome == r.cuts[i].outcome) {
            seconds += r.cuts[j].span.seconds();
            ++j;
        }
        // The stretch runs from the start of its first cut's span to the end of its last one's,
        // which relies on r.cuts being in time order.
        const double x0 = x(r.cuts[i].span.from), x1 = x(r.cuts[j - 1].span.to);
        // The minimum width keeps a stretch visible when its time is too short to draw, or zero.
        svg.rect(x0, strip_y, std::max(0.5, x1 - x0), strip_h,
                 "strip " + outcome_class(r.cuts[i].outcome),
                 r.cuts[i].outcome + ", cuts " + cut_name(r.cuts[i].cut) +
                     (j - 1 == i ? "" : "-" + cut_name(r.cuts[j - 1].cut)) + ": " +
                     share_of(r, seconds) + " of the time");
        i = j;
    }
    // Half the room each cut point has, within limits: 50 cuts would give 11 and get 6, 200 get
    // 2.75, 1000 would give 0.55 and get 1.5. The max avoids a division by zero when there are no
    // cuts.
    const double radius =
        std::clamp(width / static_cast<double>(std::max<size_t>(r.cuts.size(), 1)) / 2, 1.5, 6.0);
    for (const CutResult& c : r.cuts) {
        const double cx = x(moment_of(c.cut, r.ops));
        const std::string detail = detail_of(c);
        // The stem joins the strip's lower edge to the top of the phase band, so a dot above can
        // be traced to the operation below it.
        svg.line(cx, strip_y + strip_h, cx, band_y, "stem");
        svg.circle(cx, top, radius, "cut " + outcome_class(c.outcome),
                   "cut " + cut_name(c.cut) + ": " + c.outcome +
                       (detail.empty() ? "" : ", " + detail) + " (" +
                       share_of(r, c.span.seconds()) + " of the time)");
    }
    for (const Phase& p : r.phases) {
        // Operation numbers start at 1 and the vector at 0. A phase spans from its first
        // operation's start to its last one's end, so any wait between its operations counts in
        // its width and its time.
        const Operation& a = r.ops[static_cast<size_t>(p.first - 1)];
        const Operation& b = r.ops[static_cast<size_t>(p.last - 1)];
        const double x0 = x(a.start), x1 = x(b.end);
        char took[48];
        std::snprintf(took, sizeof took, ", %.3f s", b.end - a.start);
        svg.rect(x0, band_y, std::max(1.0, x1 - x0), band_h, "phase k-" + p.kind,
                 "operations " + std::to_string(p.first) + "-" + std::to_string(p.last) + ": " +
                     phase_label(p) + took);
        const std::string name =
            p.kind == "env" ? "env" : p.kind + " mtd" + std::to_string(p.partition);
        // Allows about 7 units a character: "erase mtd1" has ten and needs a box 70 wide. Narrower
        // phases go without a name and are told apart by colour and by the title text given to
        // rect.
        if (x1 - x0 >= 7.0 * static_cast<double>(name.size())) {
            svg.text((x0 + x1) / 2, band_y + band_h / 2 + 4, name, "", "middle");
        }
    }
    const double axis_y = band_y + band_h + 4;
    svg.line(left, axis_y, left + width, axis_y, "axis");
    const double step = tick_step(r.end);
    // Each label's time is a product, not a running sum, so rounding doesn't build up along the
    // axis. The small tolerance keeps a last label that falls on the end but comes out a hair
    // above it.
    for (long i = 0; r.end > 0 && static_cast<double>(i) * step <= r.end * (1 + 1e-9); ++i) {
        const double t = static_cast<double>(i) * step;
        svg.line(x(t), axis_y, x(t), axis_y + 5, "axis");
        svg.text(x(t), axis_y + 17, seconds_text(t), "", "middle");
    }
    char caption[160];
    std::snprintf(caption, sizeof caption,
                  "device time of the upgrade in seconds (%.1f s, %zu operations)%s", r.end,
                  r.ops.size(), r.default_timing ? ", with the default flash timing" : "");
    svg.text(left + width / 2, axis_y + 36, caption, "", "middle");
    return "<figure id=\"timeline\">" + svg.str() + "</figure>\n";
}

// A row of the kept runs: links to each of the files.
std::string kept_row(const std::string& name, const std::string& outcome,
                     const std::vector<KeptFile>& files, const std::string& links_from) {
    std::string links;
    for (const KeptFile& f : files) {
        std::string text = f.what;
        std::replace(text.begin(), text.end(), '_', ' ');
        // The order matters: the path is first made relative to the page's folder, then encoded as
        // a URL, and only then escaped for the attribute.
        links += (links.empty() ? "" : " ") + std::string("<a href=\"") +
                 html_escape(batch::url_path(kept_link(f.path, links_from))) + "\">" + text +
                 "</a>";
    }
    return "<tr><td class=\"num\">" + html_escape(name) + "</td><td>" + html_escape(outcome) +
           "</td><td>" + links + "</td></tr>\n";
}

// The kept runs with links to their reports and consoles: the reference
// run (and its journal), each cut point's run and retry.
std::string kept_html(const SweepResults& r, const std::string& links_from) {
    std::string rows;
    // Empty when the sweep kept no reference run, so no row is made. When no cut point has files
    // either, the whole section, heading included, is left out.
    const std::vector<KeptFile> reference = kept_reference_files(r);
    if (!reference.empty()) {
        rows += kept_row("reference", "the upgrade uncut", reference, links_from);
    }
    for (const CutResult& c : r.cuts) {
        const std::vector<KeptFile> files = kept_files(r, c);
        if (!files.empty()) {
            rows += kept_row(cut_name(c.cut), c.outcome, files, links_from);
        }
    }
    return rows.empty() ? ""
                        : "<h2>Kept runs</h2>\n<table class=\"grid\" id=\"kept\">\n<thead><tr>"
                          "<th>cut</th><th>outcome</th><th>runs</th></tr></thead>\n<tbody>\n" +
                              rows + "</tbody>\n</table>\n";
}

}  // namespace

std::string page_html(const SweepResults& r, const std::string& links_from) {
    // Read below with operator[], which adds a zero for an outcome no cut point had, so the legend
    // and the totals can name all the outcomes.
    std::map<std::string, size_t> counts;
    for (const CutResult& c : r.cuts) {
        ++counts[c.outcome];
    }
    std::string body = "<h1>Power-cut sweep of " + html_escape(r.pack) + "</h1>\n";
    body += "<p class=\"meta\">Mode " + html_escape(r.mode) + ", device " +
            (r.profile.empty() ? std::string("the built-in one") : html_escape(r.profile)) +
            ". Each cut point is the device as a power cut leaves it: cut K after K "
            "operations (erased blocks, write requests, partition moves, boot-environment "
            "lines), cut K.F inside operation K after the fraction 0.F of it (a block part "
            "erased, a request part programmed, a line part written); judged when it powers on "
            "again, and after a retry of the upgrade when it still boots. Each stands for the "
            "device time from halfway to the cut point before it to halfway to the next.</p>\n";
    body += "<p id=\"shares\"><b>" + html_escape(shares_line(r)) + "</b></p>\n";
    body += picture(r);
    const std::map<std::string, double> seconds = outcome_seconds(r);
    body += "<div class=\"legend\" id=\"legend\"><b>outcome</b>";
    for (const std::string& w : outcome_words()) {
        // The map of seconds is const and holds only outcomes that occurred, so a missing one has
        // to be looked up and shown as a zero share.
        const auto it = seconds.find(w);
        body += "<span class=\"" + outcome_class(w) + "\">" + html_escape(w) + " (" +
                std::to_string(counts[w]) + ", " +
                html_escape(share_of(r, it == seconds.end() ? 0 : it->second)) + ")</span>";
    }
    body += "<b>operation</b>";
    for (const char* k : {"erase", "write", "move", "env"}) {
        body += "<span class=\"k-" + std::string(k) + "\">" +
                (std::string(k) == "env" ? "boot environment" : std::string(k)) + "</span>";
    }
    body +=
        "</div>\n<h2>Cut points</h2>\n<table class=\"grid\" id=\"ranges\">\n<thead><tr>"
        "<th>cuts</th><th>time</th><th>phase</th><th>outcome</th><th>what</th></tr></thead>\n"
        "<tbody>\n";
    for (const Range& g : ranges_of(r)) {
        // The outcome class sits on the row so that the dot in its fourth cell inherits --swatch
        // from it.
        body += "<tr class=\"" + outcome_class(g.outcome) + "\"><td class=\"num\">" +
                cuts_html(g.first, g.last) + "</td><td class=\"num\">" +
                html_escape(share_of(r, g.seconds)) + "</td><td>" +
                html_escape(phase_text(r, g.phase)) + "</td><td><span class=\"dot\"></span>" +
                html_escape(g.outcome) + "</td><td>" + html_escape(what_of(g)) + "</td></tr>\n";
    }
    body += "</tbody>\n</table>\n<p id=\"totals\">" + std::to_string(r.cuts.size()) +
            " cut points of " + std::to_string(r.ops.size()) + " operations:";
    for (const std::string& w : outcome_words()) {
        // The last word is recognised by its value, which works because outcome_words lists each
        // outcome once.
        body += " " + html_escape(w) + " " + std::to_string(counts[w]) +
                (w == outcome_words().back() ? "." : ",");
    }
    body += "</p>\n" + kept_html(r, links_from);
    return batch::html_page("Power-cut sweep: " + r.pack, body, kStyles);
}

}  // namespace devsim::sweep
