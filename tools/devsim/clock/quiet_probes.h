// What the device clock's probes look at beside the device's threads
// (device_tasks.h): descriptors that hold what the device sent and no one
// has taken yet (init's words, the device's output, the model's queued
// requests). While one does, a writer of the device waits for devsim, not
// for time, and the clock stays still.
#pragma once

#include <vector>

namespace devsim {

// Whether any of fds holds something to read now. hangup_holds_nothing: a
// stream whose writers have gone (POLLHUP) counts as empty.
bool any_unread(const std::vector<int>& fds, bool hangup_holds_nothing);

}  // namespace devsim
