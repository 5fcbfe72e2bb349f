// The test build's user interface: recording_ui.cpp defines CBasicUI's
// progress bar in place of ui/basicUI.cpp, so a test reads back every
// percentage the burn reported, in order.
#pragma once

#include <vector>

namespace flashtest {

std::vector<int>& recorded_progress();

}  // namespace flashtest
