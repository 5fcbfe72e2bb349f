/*
 * Expands a run's timeline into single operations numbered from 1, groups neighbours into phases,
 * and picks the cut points to try. The phases hold inclusive operation numbers, and cut_points and
 * phase_of rely on that numbering; cut 0 lies before the first operation.
 */
#include "tools/devsim/sweep/operations.h"

#include <algorithm>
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

std::vector<Operation> operations_of(const nlohmann::json& timeline, uint64_t erase_block) {
    std::vector<Operation> ops;
    // op is a private copy that is renumbered for each entry. An erase of 393216 bytes at offset 0
    // with blocks of 131072 becomes three operations at 0, 131072 and 262144, while repeated
    // writes keep their offset.
    auto add = [&](Operation op, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            op.number = static_cast<long>(ops.size()) + 1;
            ops.push_back(op);
            if (op.kind == "erase") {
                op.offset += erase_block;
            }
        }
    };
    if (!timeline.is_array()) {
        return ops;
    }
    for (const auto& e : timeline) {
        const std::string kind = e.value("kind", "");
        Operation op;
        op.t = e.value("t", 0.0);
        if (kind == "erase") {
            op.kind = "erase";
            op.partition = e.value("partition", -1);
            op.offset = e.value("offset", uint64_t{0});
            op.length = erase_block;
            // A zero block size yields no operations instead of a division by zero; a remainder
            // smaller than a block is dropped.
            add(op, erase_block == 0 ? 0 : e.value("length", uint64_t{0}) / erase_block);
        } else if (kind == "write") {
            op.kind = "write";
            op.partition = e.value("partition", -1);
            op.offset = e.value("offset", uint64_t{0});
            op.length = e.value("bytes", uint64_t{0});
            add(op, e.value("requests", uint64_t{1}));
        } else if (kind == "relocate") {
            op.kind = "move";
            op.partition = e.value("partition", -1);
            // The pair holds start and end, so the length is their difference. Without a
            // well-formed pair both stay 0, but the move still counts as an operation.
            if (e.contains("to") && e["to"].is_array() && e["to"].size() == 2) {
                op.offset = e["to"][0].get<uint64_t>();
                op.length = e["to"][1].get<uint64_t>() - op.offset;
            }
            add(op, 1);
        } else if (kind == "env") {
            op.kind = "env";
            op.name = e.value("name", "");
            add(op, 1);
        }
    }
    return ops;
}

std::vector<Phase> phases_of(const std::vector<Operation>& ops) {
    std::vector<Phase> phases;
    for (const Operation& op : ops) {
        // Environment operations share partition -1, so neighbouring ones join into one phase
        // whichever variables they write.
        if (phases.empty() || phases.back().kind != op.kind ||
            phases.back().partition != op.partition) {
            phases.push_back({op.kind, op.partition, op.number, op.number});
        } else {
            phases.back().last = op.number;
        }
    }
    return phases;
}

// The set sorts the points and merges repeats. With n = 10, every = 4 and phases 1-3 and 4-10, the
// result is 0, 1, 3, 4, 8, 10.
std::vector<long> cut_points(long n, long every, const std::vector<Phase>& phases) {
    std::set<long> cuts{0, n};
    // A step of 0 would keep the loop below from ever ending.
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

int phase_of(long op, const std::vector<Phase>& phases) {
    for (size_t i = 0; i < phases.size(); ++i) {
        if (op >= phases[i].first && op <= phases[i].last) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace devsim::sweep
