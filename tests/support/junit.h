// A JUnit XML file as a CI reads it: parsed by a real XML parser (Python's
// xml.etree), its suite's counts and every test case with its failure.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace testsupport {

// {"tests": N, "failures": F, "cases": [{"name": ..., "failure": MESSAGE or
// null}]}; a discarded value when the file is not well-formed JUnit XML
// (error says why).
nlohmann::json read_junit(const std::filesystem::path& file, std::string& error);

}  // namespace testsupport
