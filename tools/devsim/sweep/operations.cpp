/*
 * Turns a run's journal into numbered operations, groups them into phases and picks the moments at
 * which a sweep cuts the power. Numbers given by operations_of start at 1 and carry through:
 * phases_of keeps them as bounds, cut_points merges those bounds with a regular step, and
 * cuts_with_inside adds fractions of the operation after a point. Cut 0 thus stands before the
 * first operation and has no phase.
 */
#include "tools/devsim/sweep/operations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace devsim::sweep {

const char* partition_name(int index) {
    static const char* const names[10] = {"bootloader", "kernel", "rootfs",  "env",  "config",
                                          "basic",      "app",    "factory", "user", "reserved"};
    return index >= 0 && index < 10 ? names[index] : "?";
}

std::string phase_label(const Phase& phase) {
    if (phase.kind == "env") {
        return "boot environment";
    }
    const char* verb = phase.kind == "erase"  ? "erasing"
                       : phase.kind == "move" ? "moving"
                                              : "writing";
    return std::string(verb) + " mtd" + std::to_string(phase.partition) + " (" +
           partition_name(phase.partition) + ")";
}

std::vector<Operation> operations_of(const Journal& journal) {
    std::vector<Operation> ops;
    for (const JournalOp& j : journal.ops) {
        Operation op;
        op.number = static_cast<long>(ops.size()) + 1;
        op.kind = j.kind == JournalKind::erase   ? "erase"
                  : j.kind == JournalKind::write ? "write"
                  : j.kind == JournalKind::move  ? "move"
                                                 : "env";
        op.partition = j.kind == JournalKind::env ? -1 : j.partition;
        op.offset = j.offset;
        op.length = j.length;
        // The name is the line's first word; without a blank, find_first_of gives npos and the
        // whole line is kept.
        op.name = j.line.substr(0, j.line.find_first_of(" \t"));
        op.start = j.start;
        op.end = j.end;
        ops.push_back(std::move(op));
    }
    return ops;
}

std::vector<Phase> phases_of(const std::vector<Operation>& ops) {
    std::vector<Phase> phases;
    for (const Operation& op : ops) {
        // Erase, erase, write on one partition gives phases 1-2 and 3-3; coming back to an earlier
        // partition opens a new phase.
        if (phases.empty() || phases.back().kind != op.kind ||
            phases.back().partition != op.partition) {
            phases.push_back({op.kind, op.partition, op.number, op.number});
        } else {
            phases.back().last = op.number;
        }
    }
    return phases;
}

std::vector<long> cut_points(long n, long every, const std::vector<Phase>& phases) {
    // The set sorts and drops repeats: n = 10, every = 4 and phases 1-3 and 4-10 give 0, 1, 3, 4,
    // 8, 10.
    std::set<long> cuts{0, n};
    // A step of 0 would never end the loop below.
    every = std::max(every, 1L);
    for (long k = every; k < n; k += every) {
        cuts.insert(k);
    }
    for (const Phase& p : phases) {
        cuts.insert(p.first);
        cuts.insert(p.last);
    }
    return {cuts.begin(), cuts.end()};
}

std::string cut_name(const Cut& cut) {
    if (!cut.inside()) {
        return std::to_string(cut.ops);
    }
    char f[16];
    std::snprintf(f, sizeof f, "%.3f", cut.fraction);
    std::string digits = f + 1;  // ".250"
    // Four whole operations and 0.25 give "5.25". The fraction must not print as .000, which would
    // leave a bare dot.
    while (digits.back() == '0') {
        digits.pop_back();
    }
    return std::to_string(cut.ops + 1) + digits;
}

std::vector<double> inside_fractions(int inside) {
    std::vector<double> out;
    for (int i = 1; i <= inside; ++i) {
        const double f = std::round(1000.0 * i / (inside + 1)) / 1000.0;
        // Two inside gives 0.333 and 0.667. Above 999, neighbours round to the same thousandth and
        // are dropped here.
        if (f > 0 && f < 1 && (out.empty() || out.back() < f)) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<Cut> cuts_with_inside(const std::vector<long>& between,
                                  const std::vector<double>& fractions) {
    std::vector<Cut> cuts;
    for (size_t i = 0; i < between.size(); ++i) {
        cuts.push_back({between[i], 0});
        // Nothing follows the last point, so it gets no inside cuts.
        if (i + 1 < between.size()) {
            for (double f : fractions) {
                cuts.push_back({between[i], f});
            }
        }
    }
    return cuts;
}

int phase_of(long op, const std::vector<Phase>& phases) {
    for (size_t i = 0; i < phases.size(); ++i) {
        if (op >= phases[i].first && op <= phases[i].last) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace devsim::sweep
