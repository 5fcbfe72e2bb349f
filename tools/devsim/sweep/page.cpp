// The sweep's page: one self-contained HTML file (inline SVG and style, no
// script, nothing fetched) with the upgrade's operations along a time axis in
// phases, each cut point coloured by its outcome, a legend, and the table.
#include <map>

#include "tools/devsim/sweep/results.h"

namespace devsim::sweep {

namespace {

// Text and attribute values of the page: every character with a meaning in
// HTML is escaped (the pack's path comes from the command line).
std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) {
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
            default:
                out += c;
        }
    }
    return out;
}

const char* outcome_colour(const std::string& outcome) {
    static const std::map<std::string, const char*> colours = {
        {"untouched", "#9e9e9e"}, {"complete", "#2e7d32"},  {"recovers", "#1e88e5"},
        {"bricked", "#c62828"},   {"data lost", "#ef6c00"}, {"stuck", "#6a1b9a"}};
    auto it = colours.find(outcome);
    return it == colours.end() ? "#000000" : it->second;
}

const char* kind_colour(const std::string& kind) {
    return kind == "erase"   ? "#ffcc80"
           : kind == "write" ? "#90caf9"
           : kind == "move"  ? "#ce93d8"
                             : "#a5d6a7";
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string css_class(const std::string& outcome) {
    std::string c = outcome;
    for (char& ch : c) {
        if (ch == ' ') {
            ch = '-';
        }
    }
    return c;
}

}  // namespace

std::string page_html(const SweepResults& r) {
    const double left = 40, width = 1100, axis_y = 150;
    const long n = static_cast<long>(r.ops.size());
    // Cut k sits at the end of operation k: the axis runs from 0 to n.
    auto x = [&](double k) { return left + (n == 0 ? 0 : k * width / static_cast<double>(n)); };

    std::string svg = "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      num(left * 2 + width) + "\" height=\"230\" role=\"img\" aria-label=\"" +
                      "operations of the upgrade and the outcome of each cut point\">\n";
    svg += "<text x=\"" + num(left) +
           "\" y=\"20\" class=\"axis-title\">cut points (after how many "
           "operations the power went)</text>\n";
    svg += "<g id=\"cuts\">\n";
    for (const CutResult& c : r.cuts) {
        svg += "<circle class=\"cut " + css_class(c.outcome) + "\" data-cut=\"" +
               std::to_string(c.cut) + "\" data-outcome=\"" + esc(c.outcome) + "\" cx=\"" +
               num(x(static_cast<double>(c.cut))) + "\" cy=\"60\" r=\"6\" fill=\"" +
               outcome_colour(c.outcome) + "\"><title>cut " + std::to_string(c.cut) + ": " +
               esc(c.outcome) + (detail_of(c).empty() ? "" : ", " + esc(detail_of(c))) +
               "</title></circle>\n";
        svg += "<line x1=\"" + num(x(static_cast<double>(c.cut))) + "\" x2=\"" +
               num(x(static_cast<double>(c.cut))) + "\" y1=\"66\" y2=\"" + num(axis_y - 40) +
               "\" stroke=\"" + outcome_colour(c.outcome) + "\" stroke-width=\"1\"/>\n";
    }
    svg += "</g>\n<g id=\"phases\">\n";
    for (const Phase& p : r.phases) {
        const double x0 = x(static_cast<double>(p.first - 1)), x1 = x(static_cast<double>(p.last));
        const std::string label = phase_label(p);
        svg += "<rect class=\"phase " + esc(p.kind) + "\" x=\"" + num(x0) + "\" y=\"" +
               num(axis_y - 40) + "\" width=\"" + num(std::max(1.0, x1 - x0)) +
               "\" height=\"36\" fill=\"" + kind_colour(p.kind) +
               "\" stroke=\"#555\" stroke-width=\"0.5\"><title>ops " + std::to_string(p.first) +
               "-" + std::to_string(p.last) + ": " + esc(label) + "</title></rect>\n";
        const std::string shortname =
            p.kind == "env" ? "env" : p.kind + " mtd" + std::to_string(p.partition);
        if (x1 - x0 >= 7.0 * static_cast<double>(shortname.size())) {
            svg += "<text class=\"phase-label\" x=\"" + num((x0 + x1) / 2) + "\" y=\"" +
                   num(axis_y - 17) + "\" text-anchor=\"middle\">" + esc(shortname) + "</text>\n";
        }
    }
    svg += "</g>\n<g id=\"axis\">\n<line x1=\"" + num(left) + "\" x2=\"" + num(left + width) +
           "\" y1=\"" + num(axis_y) + "\" y2=\"" + num(axis_y) + "\" stroke=\"#333\"/>\n";
    const long step = n <= 20 ? 1 : n <= 100 ? 10 : n <= 500 ? 50 : 100;
    for (long k = 0; k <= n; k += step) {
        svg += "<line x1=\"" + num(x(static_cast<double>(k))) + "\" x2=\"" +
               num(x(static_cast<double>(k))) + "\" y1=\"" + num(axis_y) + "\" y2=\"" +
               num(axis_y + 5) + "\" stroke=\"#333\"/><text x=\"" + num(x(static_cast<double>(k))) +
               "\" y=\"" + num(axis_y + 18) + "\" text-anchor=\"middle\" class=\"tick\">" +
               std::to_string(k) + "</text>\n";
    }
    svg += "<text x=\"" + num(left + width / 2) + "\" y=\"" + num(axis_y + 38) +
           "\" text-anchor=\"middle\" class=\"axis-title\">operations in the order of the upgrade "
           "(" +
           std::to_string(n) + ")</text>\n</g>\n</svg>\n";

    std::string legend = "<div id=\"legend\">\n<span class=\"legend-title\">outcome</span>\n";
    std::map<std::string, size_t> counts;
    for (const CutResult& c : r.cuts) {
        ++counts[c.outcome];
    }
    for (const std::string& w : outcome_words()) {
        legend += "<span class=\"key\" data-outcome=\"" + esc(w) +
                  "\"><span class=\"swatch round\" style=\"background:" + outcome_colour(w) +
                  "\"></span>" + esc(w) + " (" + std::to_string(counts[w]) + ")</span>\n";
    }
    legend += "<span class=\"legend-title\">operation</span>\n";
    for (const char* k : {"erase", "write", "move", "env"}) {
        legend += "<span class=\"key\" data-kind=\"" + std::string(k) +
                  "\"><span class=\"swatch\" style=\"background:" + kind_colour(k) + "\"></span>" +
                  (std::string(k) == "env" ? "boot environment" : std::string(k)) + "</span>\n";
    }
    legend += "</div>\n";

    std::string table =
        "<table id=\"ranges\">\n<thead><tr><th>cuts</th><th>phase</th><th>outcome</th>"
        "<th>what</th></tr></thead>\n<tbody>\n";
    for (const Range& g : ranges_of(r)) {
        table +=
            "<tr data-outcome=\"" + esc(g.outcome) + "\"><td>" +
            (g.first == g.last ? std::to_string(g.first)
                               : std::to_string(g.first) + "&ndash;" + std::to_string(g.last)) +
            "</td><td>" + esc(phase_text(r, g.phase)) +
            "</td><td><span class=\"swatch round\" style=\"background:" +
            outcome_colour(g.outcome) + "\"></span>" + esc(g.outcome) + "</td><td>" +
            esc(g.detail) + "</td></tr>\n";
    }
    table += "</tbody>\n</table>\n";

    std::string totals = "<p id=\"totals\">" + std::to_string(r.cuts.size()) + " cut points of " +
                         std::to_string(n) + " operations:";
    for (const std::string& w : outcome_words()) {
        totals += " " + esc(w) + " " + std::to_string(counts[w]) + (w == "stuck" ? "." : ",");
    }
    totals += "</p>\n";

    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>Power-cut sweep: " +
           esc(r.pack) +
           "</title>\n<style>\n"
           "body{font-family:sans-serif;margin:24px;color:#222}\n"
           "h1{font-size:20px}\n.tick{font-size:11px;fill:#333}\n"
           ".axis-title{font-size:12px;fill:#444}\n.phase-label{font-size:11px;fill:#222}\n"
           "#legend{margin:8px 0 16px 0;font-size:13px}\n"
           ".legend-title{font-weight:bold;margin:0 8px 0 16px}\n"
           ".key{margin-right:14px;white-space:nowrap}\n"
           ".swatch{display:inline-block;width:12px;height:12px;margin-right:4px;"
           "vertical-align:middle;border:1px solid #555}\n.round{border-radius:6px}\n"
           "table{border-collapse:collapse;font-size:13px}\n"
           "th,td{border:1px solid #bbb;padding:3px 8px;text-align:left}\nth{background:#eee}\n"
           "</style>\n</head>\n<body>\n<h1>Power-cut sweep of " +
           esc(r.pack) + "</h1>\n<p>Mode " + esc(r.mode) + ", device " +
           (r.profile.empty() ? std::string("the built-in one") : esc(r.profile)) + ". " +
           "Each cut point is a fresh device whose power was cut right after that many "
           "operations (erased blocks, write requests, partition moves, boot-environment lines), "
           "judged when it powers on again and after a retry of the upgrade.</p>\n" +
           svg + legend + table + totals + "</body>\n</html>\n";
}

}  // namespace devsim::sweep
