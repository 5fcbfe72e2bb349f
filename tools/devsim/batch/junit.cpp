#include "tools/devsim/batch/junit.h"

#include "tools/devsim/batch/page.h"
#include "tools/devsim/batch/printable.h"

#include <cstdio>

namespace devsim::batch {

std::string xml_text(const std::string& text) {
    // Once printable, the text is UTF-8 without controls: its markup alone
    // remains, escaped as for a page.
    return html_escape(printable(text, true));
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
