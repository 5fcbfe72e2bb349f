/*
 * Gathers characters into a word and closes it at a blank, so runs of blanks yield no empty words.
 */
#include "tools/devsim/support/words.h"

namespace devsim {

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty()) {
                words.push_back(cur);
                cur.clear();
            }
        } else {
            cur += c;
        }
    }
    // The last word may have no blank after it to close it.
    if (!cur.empty()) {
        words.push_back(cur);
    }
    return words;
}

}  // namespace devsim
