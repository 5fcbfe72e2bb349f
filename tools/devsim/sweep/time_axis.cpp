/*
 * Puts the operations of one upgrade on a time line and divides that line among the cut points.
 * lay_out rewrites the operations' times in place first; spans_of then reads them, asking
 * moment_of where each cut point falls.
 */
#include "tools/devsim/sweep/time_axis.h"

#include <algorithm>

namespace devsim::sweep {

namespace {

double default_seconds(const Operation& op) {
    if (op.kind == "erase") {
        return kDefaultEraseSecondsPerBlock;
    }
    if (op.kind == "write") {
        return kDefaultWriteSecondsPerKib * static_cast<double>(op.length) / 1024.0;
    }
    return op.end - op.start;  // a move, an env line: as the device took it
}

}  // namespace

double lay_out(std::vector<Operation>& ops, double run_end, bool default_timing) {
    double shift = 0;
    for (Operation& op : ops) {
        // The old duration is read before start and end change. shift sums what earlier operations
        // gained or lost, so the gaps between them keep their length: an erase that took 0 s
        // becomes 0.6 s and the next start moves 0.6 s later.
        const double own = op.end - op.start;
        const double seconds = default_timing ? default_seconds(op) : own;
        op.start += shift;
        op.end = op.start + seconds;
        shift += seconds - own;
    }
    const double last = ops.empty() ? 0 : ops.back().end;
    return std::max(run_end + shift, last);
}

double moment_of(const Cut& cut, const std::vector<Operation>& ops) {
    const long k = std::clamp(cut.ops, 0L, static_cast<long>(ops.size()));
    if (cut.inside() && k < static_cast<long>(ops.size())) {
        const Operation& op = ops[static_cast<size_t>(k)];
        return op.start + cut.fraction * (op.end - op.start);
    }
    return k == 0 ? 0.0 : ops[static_cast<size_t>(k - 1)].end;
}

std::vector<Span> spans_of(const std::vector<Cut>& cuts, const std::vector<Operation>& ops,
                           double end) {
    const long n = static_cast<long>(ops.size());
    // Where each cut point's device holds: [a, b].
    std::vector<Span> held;
    for (const Cut& c : cuts) {
        const long k = std::clamp(c.ops, 0L, n);
        const double t = moment_of(c, ops);
        const bool between = !c.inside() || k == n;
        held.push_back({t, !between ? t : k == n ? end : ops[static_cast<size_t>(k)].start});
    }
    std::vector<Span> spans(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
        spans[i].from = i == 0 ? 0.0 : spans[i - 1].to;
        // With one operation from 1 to 3 and end 10, the cut before it holds 0 to 1 and the cut
        // after it 3 to 10; the spans become 0 to 2 and 2 to 10.
        spans[i].to = i + 1 == held.size() ? end : (held[i].to + held[i + 1].from) / 2;
    }
    return spans;
}

}  // namespace devsim::sweep
