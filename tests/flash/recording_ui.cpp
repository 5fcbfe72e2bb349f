// CBasicUI's progress bar for the tests: linked into a test in place of the
// real one (same class, this source file instead of ui/basicUI.cpp), it
// records the percentages instead of dropping them.
#include "recording_ui.h"

#include "ui/basicUI.h"

namespace flashtest {

std::vector<int>& recorded_progress() {
    static std::vector<int> progress;
    return progress;
}

}  // namespace flashtest

int CBasicUI::SetUpgradingProgressBar(int percent) {
    flashtest::recorded_progress().push_back(percent);
    return 0;
}
