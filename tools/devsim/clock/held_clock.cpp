/*
 * Measures the device's CPU use from a baseline taken again at each look that finds the move count
 * changed.
 */
#include "tools/devsim/clock/held_clock.h"

namespace devsim {

bool HeldClock::held(const Look& look, Held& why) {
    if (look.moves != moves_seen_) {
        moves_seen_ = look.moves;
        cpu_at_move_ = look.cpu_seconds;
    }
    why.cpu_seconds = look.cpu_seconds - cpu_at_move_;
    why.host_seconds = look.held_for;
    // With a time-out of 5, either 5 CPU seconds or 50 host seconds suffice.
    return why.cpu_seconds >= timeout_ || why.host_seconds >= 10 * timeout_;
}

}  // namespace devsim
