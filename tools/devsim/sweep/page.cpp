// The sweep's page: one self-contained HTML file (inline SVG and styles, no
// script, nothing fetched) with the upgrade's operations along a time axis in
// phases, each cut point coloured by its outcome, a legend, and the table.
#include <algorithm>
#include <map>

#include "tools/devsim/batch/page.h"
#include "tools/devsim/sweep/results.h"

namespace devsim::sweep {

namespace {

using batch::html_escape;

// Outcome words as class names: "data lost" -> "o-data-lost".
std::string outcome_class(const std::string& outcome) {
    std::string c = "o-" + outcome;
    std::replace(c.begin(), c.end(), ' ', '-');
    return c;
}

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

std::string cuts_html(long first, long last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "&ndash;" + std::to_string(last);
}

std::string picture(const SweepResults& r) {
    const double left = 40, width = 1100, top = 34, band_y = 92, band_h = 36;
    const long n = static_cast<long>(r.ops.size());
    // Cut k sits at the end of operation k: the axis runs from 0 to n.
    auto x = [&](double k) { return left + (n == 0 ? 0 : k * width / static_cast<double>(n)); };
    batch::Svg svg(left * 2 + width, 196,
                   "operations of the upgrade in phases, and the outcome "
                   "of a power cut after each cut point");
    svg.text(left, 16, "cut points: the power cut after that many operations", "");
    for (const CutResult& c : r.cuts) {
        const double cx = x(static_cast<double>(c.cut));
        const std::string detail = detail_of(c);
        svg.line(cx, top + 6, cx, band_y, "stem");
        svg.circle(cx, top, 6, "cut " + outcome_class(c.outcome),
                   "cut " + std::to_string(c.cut) + ": " + c.outcome +
                       (detail.empty() ? "" : ", " + detail));
    }
    for (const Phase& p : r.phases) {
        const double x0 = x(static_cast<double>(p.first - 1)), x1 = x(static_cast<double>(p.last));
        svg.rect(x0, band_y, std::max(1.0, x1 - x0), band_h, "phase k-" + p.kind,
                 "operations " + std::to_string(p.first) + "-" + std::to_string(p.last) + ": " +
                     phase_label(p));
        const std::string name =
            p.kind == "env" ? "env" : p.kind + " mtd" + std::to_string(p.partition);
        if (x1 - x0 >= 7.0 * static_cast<double>(name.size())) {
            svg.text((x0 + x1) / 2, band_y + band_h / 2 + 4, name, "", "middle");
        }
    }
    const double axis_y = band_y + band_h + 4;
    svg.line(left, axis_y, left + width, axis_y, "axis");
    const long step = n <= 20 ? 1 : n <= 100 ? 10 : n <= 500 ? 50 : 100;
    for (long k = 0; k <= n; k += step) {
        svg.line(x(static_cast<double>(k)), axis_y, x(static_cast<double>(k)), axis_y + 5, "axis");
        svg.text(x(static_cast<double>(k)), axis_y + 17, std::to_string(k), "", "middle");
    }
    svg.text(left + width / 2, axis_y + 36,
             "operations in the order of the upgrade (" + std::to_string(n) + ")", "", "middle");
    return "<figure id=\"timeline\">" + svg.str() + "</figure>\n";
}

// Every kept cut point with links to its reports and consoles.
std::string kept_html(const SweepResults& r, const std::string& links_from) {
    std::string rows;
    for (const CutResult& c : r.cuts) {
        if (c.kept.empty()) {
            continue;
        }
        const auto link = [&](const std::string& suffix, const char* text) {
            return "<a href=\"" +
                   html_escape(batch::url_path(kept_link(c.kept + suffix, links_from))) + "\">" +
                   text + "</a>";
        };
        rows += "<tr><td class=\"num\">" + std::to_string(c.cut) + "</td><td>" +
                html_escape(c.outcome) + "</td><td>" + link(".json", "report") + " " +
                link(".log", "console") +
                (c.after ? " " + link(".retry.json", "retry report") + " " +
                               link(".retry.log", "retry console")
                         : std::string()) +
                "</td></tr>\n";
    }
    return rows.empty() ? ""
                        : "<h2>Kept runs</h2>\n<table class=\"grid\" id=\"kept\">\n<thead><tr>"
                          "<th>cut</th><th>outcome</th><th>runs</th></tr></thead>\n<tbody>\n" +
                              rows + "</tbody>\n</table>\n";
}

}  // namespace

std::string page_html(const SweepResults& r, const std::string& links_from) {
    std::map<std::string, size_t> counts;
    for (const CutResult& c : r.cuts) {
        ++counts[c.outcome];
    }
    std::string body = "<h1>Power-cut sweep of " + html_escape(r.pack) + "</h1>\n";
    body += "<p class=\"meta\">Mode " + html_escape(r.mode) + ", device " +
            (r.profile.empty() ? std::string("the built-in one") : html_escape(r.profile)) +
            ". Each cut point is a fresh copy of one device whose power was cut right after "
            "that many operations (erased blocks, write requests, partition moves, "
            "boot-environment lines), judged when it powers on again, and after a retry of the "
            "upgrade when it still boots.</p>\n";
    body += picture(r);
    body += "<div class=\"legend\" id=\"legend\"><b>outcome</b>";
    for (const std::string& w : outcome_words()) {
        body += "<span class=\"" + outcome_class(w) + "\">" + html_escape(w) + " (" +
                std::to_string(counts[w]) + ")</span>";
    }
    body += "<b>operation</b>";
    for (const char* k : {"erase", "write", "move", "env"}) {
        body += "<span class=\"k-" + std::string(k) + "\">" +
                (std::string(k) == "env" ? "boot environment" : std::string(k)) + "</span>";
    }
    body +=
        "</div>\n<h2>Cut points</h2>\n<table class=\"grid\" id=\"ranges\">\n<thead><tr>"
        "<th>cuts</th><th>phase</th><th>outcome</th><th>what</th></tr></thead>\n<tbody>\n";
    for (const Range& g : ranges_of(r)) {
        body += "<tr class=\"" + outcome_class(g.outcome) + "\"><td class=\"num\">" +
                cuts_html(g.first, g.last) + "</td><td>" + html_escape(phase_text(r, g.phase)) +
                "</td><td><span class=\"dot\"></span>" + html_escape(g.outcome) + "</td><td>" +
                html_escape(g.detail) + "</td></tr>\n";
    }
    body += "</tbody>\n</table>\n<p id=\"totals\">" + std::to_string(r.cuts.size()) +
            " cut points of " + std::to_string(r.ops.size()) + " operations:";
    for (const std::string& w : outcome_words()) {
        body += " " + html_escape(w) + " " + std::to_string(counts[w]) +
                (w == outcome_words().back() ? "." : ",");
    }
    body += "</p>\n" + kept_html(r, links_from);
    return batch::html_page("Power-cut sweep: " + r.pack, body, kStyles);
}

}  // namespace devsim::sweep
