/*
 * Turns a finished trial report, held as JSON, into one HTML string. The entry point appends the
 * heading, the totals chart, the table of kinds and a card per record to one body, then hands it
 * to html_page with extra styles. Helpers that return markup, such as list_of and by_reason,
 * escape their own text, so their results must not be escaped again; those that return plain text,
 * such as verdict_text and env_text, leave escaping to the caller. Many fields are read with
 * operator[] on const JSON, which adds nothing, so those keys must be present, if only as null.
 */
#include "tools/devsim/trial/trial_page.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "tools/devsim/batch/page.h"
#include "tools/devsim/trial/fleet.h"
#include "tools/devsim/trial/trial_report.h"

namespace devsim::trial {

namespace {

using ojson = nlohmann::ordered_json;
using batch::html_escape;
using batch::Svg;

// Colour class of each verdict (the page's base styles).
std::string tone(const std::string& verdict) {
    if (verdict == "upgraded")
        return "good";
    if (verdict == "refused")
        return "warn";
    if (verdict == "failed")
        return "bad";
    if (verdict == "stranded")
        return "stop";
    if (verdict == "no upgrade")
        return "info";
    // Whatever has no colour of its own, the verdict "error" among them, is shown as idle. The
    // result is used as the tail of a class name after "c-", "f-" or "sw-", so a new tone needs a
    // style for each of these.
    return "idle";
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

// Adds the code to any verdict but "upgraded": a verdict "failed" with code 7 reads "failed 7".
// The key "code" must be present, but a null there is fine and gives the bare verdict. The result
// is plain text, still to be escaped.
std::string verdict_text(const ojson& r) {
    std::string v = r.value("verdict", "");
    if (v != "upgraded" && r["code"].is_number_integer()) {
        v += " " + std::to_string(r["code"].get<int>());
    }
    return v;
}

// Each verdict's share of the bar: in proportion to its devices, but never
// narrower than least, so that 20 failed devices of 12 000 stay in sight
// (the wider shares give up what the narrow ones take).
std::vector<double> segment_widths(const std::vector<long long>& counts, double width,
                                   double least) {
    long long total = 0, wide = 0;
    for (const long long n : counts) {
        total += n;
    }
    // For counts 11980 and 20 on a width of 760 with least 8, the second share would be 760 * 20 /
    // 12000, about 1.3, so it is marked small and gets 8. The first then takes all of the
    // remaining 752, and the sum is still 760.
    std::vector<bool> small(counts.size());
    size_t narrow = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        // Written as a product instead of a quotient, so a fleet of no devices divides by nothing.
        // A count of zero is not small: it must get width 0 and not the minimum, since its segment
        // is not drawn.
        small[i] = counts[i] > 0 &&
                   width * static_cast<double>(counts[i]) < least * static_cast<double>(total);
        narrow += small[i] ? 1 : 0;
        wide += small[i] ? 0 : counts[i];
    }
    const double left = width - least * static_cast<double>(narrow);
    std::vector<double> out(counts.size(), 0);
    for (size_t i = 0; i < counts.size(); ++i) {
        // The wide shares divide what is left among themselves, hence the division by wide and not
        // by total. The floor of 1 covers the case where every count is zero: all widths then come
        // out as 0.
        out[i] = small[i] ? least
                          : left * static_cast<double>(counts[i]) /
                                static_cast<double>(std::max(1LL, wide));
    }
    return out;
}

// The totals: one bar of the fleet's devices, a segment per verdict.
std::string totals_chart(const ojson& totals) {
    const double width = 760, height = 64, bar = 28;
    const long long devices = std::max(1LL, totals.value("devices", 0LL));
    Svg svg(width, height, "devices of the fleet by verdict: " + totals_sentence(totals));
    std::vector<long long> counts;
    // The counts are gathered in the order of verdicts(), and the loop below finds each verdict's
    // name again by the same position. The totals must hold an entry for each verdict, also for
    // those with no devices.
    for (const std::string& v : verdicts()) {
        counts.push_back(totals["verdicts"][v].value("devices", 0LL));
    }
    const std::vector<double> widths = segment_widths(counts, width, 8);
    double x = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const std::string& v = verdicts()[i];
        const long long n = counts[i];
        const double w = widths[i];
        if (n == 0) {
            continue;
        }
        svg.rect(x, 4, w, bar, "f-" + tone(v), v + ": " + grouped(n) + " devices");
        // A label needs room inside its segment; a narrower one is told by its title and by the
        // sentence above the chart.
        if (w > 70) {
            svg.text(x + 6, 4 + bar / 2 + 4, v + " " + grouped(n), "on-bar");
        }
        x += w;
    }
    svg.line(0, bar + 10, width, bar + 10, "axis");
    svg.text(0, bar + 24, "0");
    svg.text(width, bar + 24, grouped(devices) + " devices", "", "end");
    return svg.str();
}

// The flash with its partitions; burnt ones in colour, the others grey.
std::string flash_map(const ojson& r) {
    const ojson& map = r["map"];
    const double width = 420, height = 46;
    Svg svg(width, height, "flash map of " + r.value("name", ""));
    double top = 0;
    // The highest end of a partition sets the scale, so the map spans from 0 to there across the
    // whole width. With a top of 400 and a width of 420, a partition from 100 to 200 starts at x
    // 105 and is 105 wide. An empty map leaves top at 0 and is answered below before anything
    // divides by it.
    for (const auto& p : map) {
        top = std::max(top, p.value("end", 0.0));
    }
    if (top <= 0) {
        svg.text(0, 20, "no flash (the device could not be made)");
        return svg.str();
    }
    // Both lookups are keyed by partition number so that the loop over the map can ask for each in
    // turn. This one keeps pointers into the record, which has to outlive the drawing; a partition
    // listed twice keeps its last entry.
    std::map<int, const ojson*> burnt;
    for (const auto& b : r["burnt"]) {
        burnt[b.value("partition", -1)] = &b;
    }
    std::map<int, std::string> skipped;
    for (const auto& s : r["skipped"]) {
        skipped[s.value("partition", -1)] = s.value("why", "");
    }
    for (const auto& p : map) {
        const int index = p.value("partition", -1);
        const double x = width * p.value("start", 0.0) / top,
                     w = width * (p.value("end", 0.0) - p.value("start", 0.0)) / top;
        std::string cls = "f-idle", title = "mtd" + std::to_string(index) + " not burnt";
        if (burnt.count(index)) {
            const ojson& b = *burnt[index];
            // Only a plain false counts as unlike the payload. A null, where no comparison was
            // made, is coloured like a match, so the colour "good" says burnt and not proven
            // equal.
            cls = b["matches"].is_boolean() && !b["matches"].get<bool>() ? "f-bad" : "f-good";
            title = "mtd" + std::to_string(index) +
                    " burnt: " + std::to_string(b.value("erased_blocks", 0)) + " blocks erased, " +
                    std::to_string(b.value("written_bytes", 0)) + " bytes written (" +
                    b.value("why", "") + ")";
        } else if (skipped.count(index)) {
            // Skipped by the check's choice in colour; a run that ended
            // before its burn leaves them grey.
            cls = skipped[index] == "the run ended before its burn" ? "f-idle" : "f-warn";
            title = "mtd" + std::to_string(index) + " skipped: " + skipped[index];
        }
        // One unit is taken off the width to leave a gap between neighbours, but a tiny partition
        // still gets 1 so that it does not vanish. Its number is written below only when the box
        // is wider than 22.
        svg.rect(x, 4, std::max(w - 1, 1.0), 22, cls, title);
        if (w > 22) {
            svg.text(x + w / 2, 40, std::to_string(index), "", "middle");
        }
    }
    return svg.str();
}

// The run along device time: broadcasts, erases, writes, the reboot.
std::string run_timeline(const ojson& r) {
    const double width = 420, left = 74, height = 92;
    const double lane[] = {16, 36, 56, 76};  // broadcast, erase, write, reboot
    Svg svg(width, height, "timeline of " + r.value("name", ""));
    double end = 0;
    for (const auto& e : r["timeline"]) {
        end = std::max(end, e.value("t", 0.0));
    }
    // The end of the run may lie after its last event, so it can stretch the scale too. The
    // record's "end" is null or an object, and is only read as the latter.
    if (r["end"].is_object()) {
        end = std::max(end, r["end"].value("at", 0.0));
    }
    if (end <= 0) {
        svg.text(0, 20, "no run");
        return svg.str();
    }
    const double span = width - left - 8;
    // Maps device time to x. The span is 420 - 74 - 8 = 338, so in a run of 10 s an event at 5 s
    // lies at 74 + 169 = 243. It divides by end, which the return above keeps from being zero.
    const auto at = [&](double t) { return left + span * t / end; };
    const char* names[] = {"broadcast", "erase", "write", "stop, reboot"};
    for (int i = 0; i < 4; ++i) {
        svg.text(0, lane[i] + 4, names[i]);
        svg.line(left, lane[i], left + span, lane[i], "grid");
    }
    // A kind of event that no branch names draws nothing, though its time has already counted
    // towards the scale.
    for (const auto& e : r["timeline"]) {
        const std::string kind = e.value("kind", "");
        const double t = e.value("t", 0.0), x = at(t);
        const std::string when = seconds(t);
        if (kind == "broadcast") {
            const std::string what = e.value("what", "");
            svg.circle(x, lane[0], 4, what == "4/2" ? "f-info" : "f-bad",
                       "broadcast " + what + " at " + when);
        } else if (kind == "erase" || kind == "write") {
            // An event without "t_end" is taken as a moment, and its title then gives one time
            // instead of a range.
            const double t_end = e.value("t_end", t), x_end = at(t_end);
            const int lane_of = kind == "erase" ? 1 : 2;
            const long long n = e.value("count", 1LL), bytes = e.value("bytes", 0LL);
            const std::string what =
                kind + " mtd" + std::to_string(e.value("partition", -1)) + ": " +
                (kind == "erase" ? std::to_string(n) + (n == 1 ? " block" : " blocks")
                                 : std::to_string(bytes) + " bytes in " + std::to_string(n) +
                                       (n == 1 ? " request" : " requests")) +
                ", " + when + (t_end > t ? " to " + seconds(t_end) : "");
            // The bar reaches one unit beyond the event on either side, so an erase or write that
            // took no time is still 2 wide and can be seen and pointed at.
            svg.rect(x - 1, lane[lane_of] - 6, std::max(x_end - x + 2, 2.0), 12,
                     kind == "erase" ? "f-warn" : "f-good", what);
        } else if (kind == "erase_failed" || kind == "write_failed") {
            svg.rect(x - 1.5, lane[kind == "erase_failed" ? 1 : 2] - 7, 3, 14, "f-bad",
                     kind + " mtd" + std::to_string(e.value("partition", -1)) + " at " + when);
        } else if (kind == "killapps") {
            // The stop of the applications, the reboot and a power cut share the last lane and
            // differ by colour and width.
            svg.rect(x - 1, lane[3] - 5, 2, 10, "f-idle",
                     "killapps (" + e.value("what", "") + ") at " + when);
        } else if (kind == "reboot") {
            svg.rect(x - 2, lane[3] - 7, 4, 14, "f-info", "reboot requested at " + when);
        } else if (kind == "power_cut") {
            svg.rect(x - 2, lane[3] - 7, 4, 14, "f-bad", "power cut at " + when);
        }
    }
    svg.line(left, height - 6, left + span, height - 6, "axis");
    svg.text(left, height, "0 s", "tick");
    svg.text(left + span, height, seconds(end), "tick", "end");
    return svg.str();
}

// Joins the items as lines of one table cell. The text function returns plain text, which is
// escaped here; the "<br>" between items is not. A null list counts as empty and gives the text
// for that case.
std::string list_of(const ojson& items, const std::string& empty,
                    const std::function<std::string(const ojson&)>& text) {
    if (items.empty()) {
        return html_escape(empty);
    }
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : "<br>") + html_escape(text(i));
    }
    return out;
}

std::string env_text(const ojson& c) {
    const auto v = [](const ojson& x) {
        return x.is_string() ? x.get<std::string>() : std::string("(none)");
    };
    return c.value("name", "") + ": " + v(c["before"]) + " -> " + v(c["after"]);
}

// Partitions grouped by the same reason: "mtd1, mtd2: the run ended before its burn".
std::string by_reason(const ojson& items) {
    // A vector searched in order, not a map, so the reasons stay in the order in which the record
    // first gives them. The few partitions of a device make the search cheap.
    std::vector<std::pair<std::string, std::string>> groups;  // why, partitions
    for (const auto& i : items) {
        const std::string why = i.value("why", ""), mtd = "mtd" +
                                                          std::to_string(i.value("partition", -1)) +
                                                          (burnt_but_torn(i) ? " (torn)" : "");
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == why; });
        if (it == groups.end()) {
            groups.emplace_back(why, mtd);
        } else {
            it->second += ", " + mtd;
        }
    }
    if (groups.empty()) {
        return "-";
    }
    std::string out;
    for (const auto& [why, parts] : groups) {
        out += (out.empty() ? "" : "<br>") + std::string("<b>") + html_escape(parts) +
               "</b>: " + html_escape(why);
    }
    return out;
}

std::string table(const ojson& records) {
    std::string t =
        "<table class=\"grid\" id=\"kinds\"><thead><tr><th>kind</th><th class=\"num\">count</th>"
        "<th>verdict</th><th>why</th><th>burnt</th><th>skipped</th><th>boot environment</th>"
        "<th>files placed, edits</th><th "
        "class=\"num\">reboot</th><th>expected</th></tr></thead><tbody>";
    for (const auto& r : records) {
        const std::string v = r.value("verdict", "");
        std::string why = r.value("log_line", "");
        if (r["result"].is_string()) {
            const std::string result = r["result"].get<std::string>();
            // The log line is added to the result only when it says something more: a result "R"
            // with line "L" reads "R: L", but with the same or no line just "R". All of it stays
            // plain text until the row is put together.
            why = why.empty() || why == result ? result : result + ": " + why;
        }
        if (r["failure_page"].is_string()) {
            why += (why.empty() ? "page \"" : "; page \"") + r["failure_page"].get<std::string>() +
                   "\"";
        }
        std::string env = list_of(r["env_changes"], "unchanged", env_text);
        const int rewrites = r.value("env_rewrites", 0);
        if (rewrites > 0) {
            // Here env is already markup from list_of, so the new part is escaped by itself before
            // it is added.
            env += "<br>" + html_escape(std::to_string(rewrites) +
                                        (rewrites == 1 ? " write of values it already had"
                                                       : " writes of values it already had"));
        }
        // A copy, because the edits are appended to show both in one column; the report itself
        // must stay as it is. A null here would become an array at the first push_back.
        ojson files = r["files_placed"];
        for (const auto& e : r["edits"]) {
            files.push_back(e);
        }
        const std::string placed = list_of(files, "-", [](const ojson& f) {
            return f.value("path", "") + " " + f.value("change", "");
        });
        const bool met = r.value("expectation_met", true);
        const std::string expected =
            r["expect"].is_string()
                ? (met ? "&#10003; " : "&#10007; ") + html_escape(r["expect"].get<std::string>())
                : "-";
        // The ids of the rows come from the kind's index, which starts at 0 and is unique in a
        // report, so they stay distinct even where two names are alike. The cards use the same
        // number after "run-".
        t += "<tr id=\"kind-" + std::to_string(r.value("index", 0)) +
             "\"><td class=\"mono name\">" + html_escape(r.value("name", "")) +
             (r["report"].is_string()
                  ? " <a class=\"report\" href=\"" +
                        html_escape(batch::url_path(r["report"].get<std::string>())) +
                        "\">report</a>"
                  : std::string()) +
             "</td><td class=\"num\">" + html_escape(grouped(r.value("count", 1LL))) +
             "</td><td class=\"c-" + tone(v) + " verdict\">" + html_escape(verdict_text(r)) +
             "</td><td class=\"why\">" + html_escape(why) + "</td><td>" + by_reason(r["burnt"]) +
             "</td><td>" + by_reason(r["skipped"]) + "</td><td>" + env + "</td><td>" + placed +
             "</td><td class=\"num\">" +
             (r["reboot_at"].is_number() ? html_escape(seconds(r["reboot_at"].get<double>()))
                                         : "-") +
             "</td><td class=\"" + (met ? "" : "c-bad") + "\">" + expected + "</td></tr>";
    }
    return t + "</tbody></table>";
}

// The two pictures get no escaping because they are SVG markup already. The list of warnings is
// left out when there are none, so no empty list is drawn.
std::string card(const ojson& r) {
    const std::string v = r.value("verdict", "");
    std::string warnings;
    for (const auto& w : r["warnings"]) {
        warnings += "<li>" + html_escape(w.get<std::string>()) + "</li>";
    }
    return "<div class=\"card\" id=\"run-" + std::to_string(r.value("index", 0)) +
           "\"><h3><span class=\"mono\">" + html_escape(r.value("name", "")) +
           "</span> <span class=\"badge c-" + tone(v) + "\">" + html_escape(verdict_text(r)) +
           "</span></h3><figure class=\"flash\">" + flash_map(r) +
           "</figure><figure class=\"run\">" + run_timeline(r) + "</figure>" +
           (warnings.empty() ? "" : "<ul class=\"warnings\">" + warnings + "</ul>") + "</div>";
}

// Defines the tone "stop" in all three forms, as text, shape and swatch; the other tones are
// expected from the page's base styles.
constexpr const char* kStyles = R"css(
svg text.on-bar { fill: #fff; font-weight: 600; }
svg text.tick { fill: #5a6372; }
.badge { padding: 1px 6px; border-radius: 4px; font-size: 12px; font-weight: 600; }
td.verdict { font-weight: 600; white-space: nowrap; }
table.grid { font-size: 12.5px; }
td.name { max-width: 250px; overflow-wrap: anywhere; }
td.why { max-width: 260px; }
.card h3 { overflow-wrap: anywhere; }
.warnings { color: #8a4b00; font-size: 12.5px; }
p.unexpected { background: #f9d3d0; padding: 6px 10px; border-radius: 4px; }
.c-stop { background: #ecd9f3; } .f-stop { fill: #8e44ad; } .sw-stop { --swatch: #8e44ad; }
)css";

}  // namespace

// The report must have the shape trial_report builds: "trial", "totals", "unexpected" and
// "records" are read without asking whether they exist.
std::string trial_page(const ojson& report) {
    const ojson& t = report["trial"];
    const ojson& records = report["records"];
    const ojson& totals = report["totals"];
    std::string body = "<h1>Fleet trial of " + html_escape(t.value("pack", "")) + "</h1>";
    // Put together as plain text and escaped once as a whole below, so nothing added to it may be
    // markup. Sixteen digits of the hash are enough to recognise a pack, and a shorter text is
    // taken whole.
    std::string meta =
        "fleet " + t.value("fleet", "") + " · " + grouped(totals.value("kinds", 0LL)) + " kinds, " +
        grouped(totals.value("devices", 0LL)) + " devices · mode " + t.value("mode", "") +
        (t["clock"].is_string() ? " · clock " + t["clock"].get<std::string>() : "") +
        " · pack sha256 " + t.value("pack_sha256", "").substr(0, 16) + "…";
    // The shard is null for a trial run in one piece and for a merged report, and then goes
    // unmentioned.
    if (t["shard"].is_object()) {
        meta += " · shard " + std::to_string(t["shard"].value("index", 0)) + " of " +
                std::to_string(t["shard"].value("of", 0));
    }
    body += "<p class=\"meta\">" + html_escape(meta) + "</p>";
    body += "<h2>Totals</h2><p id=\"totals\">" + html_escape(totals_sentence(totals)) + "</p>";
    body += "<figure id=\"chart\">" + totals_chart(totals) + "</figure><div class=\"legend\">";
    for (const std::string& v : verdicts()) {
        body += "<span class=\"sw-" + tone(v) + "\">" + html_escape(v) + "</span>";
    }
    body += "</div>";
    const ojson& unexpected = report["unexpected"];
    if (!unexpected.empty()) {
        std::string names;
        for (const auto& n : unexpected) {
            names += (names.empty() ? "" : ", ") + n.get<std::string>();
        }
        body += "<p class=\"unexpected\" id=\"unexpected\">" +
                html_escape(std::to_string(unexpected.size()) +
                            " ended otherwise than expected: " + names) +
                "</p>";
    }
    body += "<h2>Kinds of device</h2>" + table(records);
    body +=
        "<h2>Runs</h2><div class=\"legend\"><span class=\"sw-good\">burnt</span>"
        "<span class=\"sw-warn\">skipped by the check (the pack has a payload)</span>"
        "<span class=\"sw-bad\">unlike its payload</span><span class=\"sw-idle\">not burnt</span>"
        "</div><div class=\"cards\">";
    for (const auto& r : records) {
        body += card(r);
    }
    body += "</div>";
    return batch::html_page("Fleet trial of " + t.value("pack", ""), body, kStyles);
}

}  // namespace devsim::trial
