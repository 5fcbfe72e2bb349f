// The readable summary of a run report, for the terminal.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

namespace devsim {

void print_summary(const nlohmann::ordered_json& report, std::FILE* out);

}  // namespace devsim
