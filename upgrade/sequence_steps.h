// The steps the guarded modes' sequences share (shared memory and file), each
// with one job, and what a step tells its sequence.
#pragma once

#include "upgrade/upgrader.h"

// What a step decided: the sequence goes on, or the run has ended and the
// entry returns `result` (a run code, or 0 for an end that is no failure).
struct Step {
    bool go_on;
    int result;
};
inline constexpr Step kGoOn{true, 0};
inline constexpr Step run_ended(int result) {
    return Step{false, result};
}

// Step 5: the ROM pack check; goes on when the pack may be burnt (or is the
// installed one).
Step check_pack(Upgrade_Run& run);
// Step 7: a newer upgrade tool carried in this pack finishes the upgrade;
// goes on when this run upgrades itself.
Step hand_off_to_tool(Upgrade_Run& run);
// Steps 8 to 12: the layout, the announcement, the configuration semaphore,
// the applications stopped (and the same-version end).
Step apply_layout_and_stop_applications(Upgrade_Run& run);
// Steps 13 to 17: the burn semaphore, the saved blocks written back, the
// burn. Goes on when every selected partition is burnt.
Step burn_under_semaphore(Upgrade_Run& run);

// The configuration semaphore given back when this run took it.
void give_back_config_semaphore(Upgrade_Run& run);
