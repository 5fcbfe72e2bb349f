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

std::vector<Operation> operations_of(const std::vector<TimelineEvent>& timeline,
                                     uint64_t erase_block) {
    std::vector<Operation> ops;
    auto add = [&](Operation op, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            op.number = static_cast<long>(ops.size()) + 1;
            ops.push_back(op);
            if (op.kind == "erase") {
                op.offset += erase_block;
            }
        }
    };
    const auto u64 = [](const TimelineEvent& e, const char* key, uint64_t fallback) {
        return static_cast<uint64_t>(e.integer(key, static_cast<long long>(fallback)));
    };
    for (const TimelineEvent& e : timeline) {
        Operation op;
        op.t = e.t;
        op.partition = static_cast<int>(e.integer("partition", -1));
        if (e.kind == "erase") {
            op.kind = "erase";
            op.offset = u64(e, "offset", 0);
            op.length = erase_block;
            add(op, erase_block == 0 ? 0 : u64(e, "length", 0) / erase_block);
        } else if (e.kind == "write") {
            op.kind = "write";
            op.offset = u64(e, "offset", 0);
            op.length = u64(e, "bytes", 0);
            add(op, u64(e, "requests", 1));
        } else if (e.kind == "relocate") {
            op.kind = "move";
            const ojson& to = e.has("to") ? e.fields.at("to") : ojson();
            if (to.is_array() && to.size() == 2) {
                op.offset = to[0].get<uint64_t>();
                op.length = to[1].get<uint64_t>() - op.offset;
            }
            add(op, 1);
        } else if (e.kind == "env") {
            op.kind = "env";
            op.partition = -1;
            op.name = e.text("name");
            add(op, 1);
        }
    }
    return ops;
}

std::vector<Phase> phases_of(const std::vector<Operation>& ops) {
    std::vector<Phase> phases;
    for (const Operation& op : ops) {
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
    std::set<long> cuts{0, n};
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
