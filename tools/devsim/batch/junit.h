// A batch's results as JUnit XML, the test report every CI service shows
// natively: one test case per job (a sweep's cut point, a trial's kind),
// a failure with its reason for each job that failed the gate.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devsim::batch {

struct JunitCase {
    std::string name;
    std::optional<std::string> failure;  // the reason; none: the case passed
    std::string details;                 // the failure's text (empty: none)
};

// The document: one testsuite named suite (inside one testsuites).
std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases,
                      double seconds);

// Text fit for XML 1.0: markup characters as entities; control characters
// (which XML 1.0 cannot carry at all) and bytes that are not UTF-8 as \xNN
// (printable.h), newlines kept.
std::string xml_text(const std::string& text);

}  // namespace devsim::batch
