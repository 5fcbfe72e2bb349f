// The operations of an upgrade that change what survives a power cut, read
// from a run's journal in the order the device did them, the phases they
// form, and the cut points a sweep visits: between operations and inside
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/model/journal.h"

namespace devsim::sweep {

// One operation, numbered from 1 in the order of the run: one erased
// block, one write request, one partition move, one boot-environment line.
struct Operation {
    long number = 0;
    std::string kind;    // erase, write, move, env
    int partition = -1;  // -1 for env
    // erase, write: in the partition; move: the flash offset and size of
    // the partition's new region.
    uint64_t offset = 0, length = 0;
    std::string name;  // env: the variable written
    // Device time, seconds since the device started: when the device took
    // the operation and when it was done with it. On the sweep's time axis
    // (see time_axis.h) once laid out.
    double start = 0, end = 0;
};

// A cut point: the power goes after `ops` whole operations, then after
// `fraction` (0 <= fraction < 1) of the next one.
struct Cut {
    long ops = 0;
    double fraction = 0;
    bool inside() const { return fraction > 0; }
    // The operation the cut is inside of, or right after (0: before the first).
    long op() const { return inside() ? ops + 1 : ops; }
    auto operator<=>(const Cut&) const = default;
};

// "K" for the cut after K operations; "K.F" for the cut inside operation K
// (from 1) after the fraction 0.F of it: the form the faults.power_cut_at
// setting takes, so a cut point of the sweep is one run away.
std::string cut_name(const Cut& cut);

// A run of consecutive operations of one kind on one partition (or on the
// boot environment).
struct Phase {
    std::string kind;
    int partition = -1;
    long first = 0, last = 0;  // operation numbers
};

// The partition's name in the device's partition table (/proc/mtd).
const char* partition_name(int index);

// "erasing mtd1 (kernel)", "writing mtd2 (rootfs)", "moving mtd3 (env)",
// "boot environment".
std::string phase_label(const Phase& phase);

// The operations of a run's journal, with their device times.
std::vector<Operation> operations_of(const Journal& journal);

std::vector<Phase> phases_of(const std::vector<Operation>& ops);

// The cut points of n operations: 0, every `every`-th (every one for 1 or
// less), n, and the first and last operation of each phase; sorted, each
// once.
std::vector<long> cut_points(long n, long every, const std::vector<Phase>& phases);

// The fractions of an operation a sweep cuts inside it: `inside` of them,
// evenly apart (1/4, 1/2, 3/4 for 3: its start, middle and end), each to
// three decimals as its cut's name gives it.
std::vector<double> inside_fractions(int inside);

// Those cut points in time order, and after each but the last the cut
// points inside the next operation at the fractions.
std::vector<Cut> cuts_with_inside(const std::vector<long>& between,
                                  const std::vector<double>& fractions);

// The index in phases of the phase operation `op` belongs to; -1 for op 0.
int phase_of(long op, const std::vector<Phase>& phases);

}  // namespace devsim::sweep
