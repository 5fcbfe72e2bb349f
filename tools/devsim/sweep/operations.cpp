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
        op.start = op.end = e.t;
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

std::string cut_name(const Cut& cut) {
    if (!cut.inside()) {
        return std::to_string(cut.ops);
    }
    char f[16];
    std::snprintf(f, sizeof f, "%.3f", cut.fraction);
    std::string digits = f + 1;  // ".250"
    while (digits.back() == '0') {
        digits.pop_back();
    }
    return std::to_string(cut.ops + 1) + digits;
}

std::vector<double> inside_fractions(int inside) {
    std::vector<double> out;
    for (int i = 1; i <= inside; ++i) {
        const double f = std::round(1000.0 * i / (inside + 1)) / 1000.0;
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
