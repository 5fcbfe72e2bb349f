// Lines of a batch's summary laid out for an 80-column terminal: a line
// longer than the width breaks at its last space that fits, and goes on
// indented, so that a table's columns stay readable where a terminal would
// wrap it anywhere.
#pragma once

#include <cstddef>
#include <string>

namespace devsim::batch {

inline constexpr size_t kColumns = 80;

// line (without '\n') as one or more lines, each ending in '\n'; the
// continuation lines start with indent spaces. A word longer than a line
// stays whole.
std::string wrapped(const std::string& line, size_t indent, size_t width = kColumns);

}  // namespace devsim::batch
