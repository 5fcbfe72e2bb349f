// Whole-file reading for the host tools and tests.
#pragma once

#include <string>

namespace hostutil {

// Reads the whole file at path (any kind: a regular file, a /proc file, a
// pipe) into out. Returns false, with out empty, when it cannot be opened or
// a read fails.
bool read_file(const std::string& path, std::string& out);

}  // namespace hostutil
