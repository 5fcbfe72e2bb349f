// Text from outside (a fleet's names, a pack's path, a merged report, a
// device's log line) made safe to print: a control character would clear
// the reader's screen or set its window title, so each one, and each byte
// that is not UTF-8, is shown as \xNN.
#pragma once

#include <string>

namespace devsim::batch {

// C0 controls, DEL, C1 controls (U+0080..U+009F) and bytes that are not
// UTF-8 as \xNN, one per byte; keep_newlines keeps '\n' (text of several
// lines).
std::string printable(const std::string& text, bool keep_newlines = false);

}  // namespace devsim::batch
