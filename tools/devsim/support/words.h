// Splitting text on blanks: the --wrap command, the fields of /proc files.
#pragma once

#include <string>
#include <vector>

namespace devsim {

// The words of text between spaces, tabs and newlines (no quoting); none
// for blank text.
std::vector<std::string> split_words(const std::string& text);

}  // namespace devsim
