/*
 * Turns a JUnit file into JSON by running a short Python script over it and parsing what the
 * script prints, with the script's output and error text in files beside the input.
 */
#include "support/junit.h"

#include "support/process.h"

namespace testsupport {

namespace {

const char* const kReader = R"(import json, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
cases = []
for s in suites:
    for c in s.findall("testcase"):
        f = c.find("failure")
        cases.append({"name": c.get("name"), "failure": None if f is None else f.get("message")})
print(json.dumps({"tests": sum(int(s.get("tests")) for s in suites),
                  "failures": sum(int(s.get("failures")) for s in suites), "cases": cases}))
)";

}  // namespace

nlohmann::json read_junit(const std::filesystem::path& file, std::string& error) {
    const std::filesystem::path out = file.string() + ".parsed", err = file.string() + ".err";
    // Python exits nonzero on an uncaught exception, so malformed XML and a suite without a
    // "tests" count (int(None) raises) both end here, with the traceback in the message.
    if (run({"/usr/bin/python3", "-c", kReader, file.string()}, out, err) != 0) {
        error = "not well-formed JUnit XML: " + read_file(err);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(read_file(out), nullptr, false);
}

}  // namespace testsupport
