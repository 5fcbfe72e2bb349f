// The sweep's time axis: the device time of one upgrade, from the device's
// start to the end of the run, with every operation at its duration, and the
// span of it each cut point stands for. A power cut falls at a random
// moment; the spans turn the cut points' outcomes into the chance of each.
#pragma once

#include <vector>

#include "tools/devsim/sweep/operations.h"

namespace devsim::sweep {

// The timing the axis gives erases and writes when the profile gives the
// flash none (both [timing] keys 0: the model then erases and programs at
// once): the typical figures of a 3 V parallel NOR chip, as
// tools/devsim/model/timed-nor-profile.ini has them.
constexpr double kDefaultEraseSecondsPerBlock = 0.6;
constexpr double kDefaultWriteSecondsPerKib = 0.001;

// Lays the operations on the axis in place: each keeps its own duration
// (end - start), or with default_timing an erase takes
// kDefaultEraseSecondsPerBlock and a write kDefaultWriteSecondsPerKib a KiB
// of its bytes, and everything after it moves on by as much. The upgrade's
// end on the axis: run_end (the device time the run ended), moved as well.
double lay_out(std::vector<Operation>& ops, double run_end, bool default_timing);

struct Span {
    double from = 0, to = 0;
    double seconds() const { return to - from; }
};

// The moment on the axis a cut point leaves its device: the end of the
// operation it follows (0 for the first cut), or its moment inside one.
double moment_of(const Cut& cut, const std::vector<Operation>& ops);

// The device time each cut point stands for, the cuts in time order (as
// cuts_with_inside gives them) and ops laid out: a cut between operations
// holds from the end of the one before to the start of the next (the time
// the program spends between them leaves the same device), a cut inside one
// at its moment; the time between two cut points goes half to each. The
// spans meet end to end, from 0 to `end`.
std::vector<Span> spans_of(const std::vector<Cut>& cuts, const std::vector<Operation>& ops,
                           double end);

}  // namespace devsim::sweep
