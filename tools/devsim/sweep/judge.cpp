/*
 * Compares a device's state with two ends, the one before an upgrade and the one intended, and
 * reduces the result to one outcome word. read_device_state and cut_state each produce a
 * DeviceState of digests, layout and variables, from a state folder or from replayed bytes. judge
 * marks every partition as old, new or torn and derives the rest from those marks, and outcome_of
 * picks the word from one Judgement and, where given, a later one.
 */
#include "tools/devsim/sweep/judge.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>

#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/timeline.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/sweep/operations.h"

namespace devsim::sweep {

namespace {

using Env = std::map<std::string, std::string>;

Env env_map(const DeviceState& s) {
    return Env(s.env.begin(), s.env.end());
}

// The placeholder lets a variable missing on both sides compare equal, and keeps a missing one
// apart from an empty one.
std::string value_or_none(const Env& env, const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string("(none)") : it->second;
}

}  // namespace

bool read_device_state(const Profile& profile, const std::string& device_dir, DeviceState& out,
                       std::string& error, bool keep_bytes) {
    Timeline timeline;
    DeviceModel model(profile, timeline);
    if (!model.open_state(device_dir + "/state", error)) {
        return false;
    }
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 10; ++i) {
        const size_t k = static_cast<size_t>(i);
        out.sha256[k] = model.partition_sha256(i);
        out.layout[k] = model.stats(i).region;
        sizes.push_back(out.layout[k].end - out.layout[k].start);
        // cut_state compares against the bytes of both ends, so a state meant as one of its ends
        // has to be read with keep_bytes set.
        if (keep_bytes) {
            out.bytes[k] = model.partition_bytes(i);
        }
    }
    // One digest comes back per size in the order asked, so erased[i] belongs to partition i. A
    // partition counts as erased only if its whole region, end - start bytes, is 0xFF.
    const std::vector<std::string> erased = sha256_hex_erased(sizes);
    for (size_t i = 0; i < 10; ++i) {
        out.erased[i] = out.sha256[i] == erased[i];
    }
    out.env = model.env();
    return true;
}

DeviceState cut_state(const ReplayedDevice& device, const Ends& ends) {
    DeviceState out;
    for (size_t k = 0; k < 10; ++k) {
        const std::vector<uint8_t>& bytes = device.partitions[k];
        // Bytes equal to an end take over that end's digest, which avoids running SHA-256 for each
        // cut.
        if (bytes == ends.before.bytes[k]) {
            out.sha256[k] = ends.before.sha256[k];
            out.erased[k] = ends.before.erased[k];
        } else if (bytes == ends.intended.bytes[k]) {
            out.sha256[k] = ends.intended.sha256[k];
            out.erased[k] = ends.intended.erased[k];
        } else {
            // The text only has to differ from both ends' digests, and the "torn " prefix ensures
            // that, as hex digests hold no such letters. std::hash need not give the same value in
            // another process, so the text should not be stored for comparison.
            const size_t h = std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            char text[40];
            std::snprintf(text, sizeof text, "torn %016llx", static_cast<unsigned long long>(h));
            out.sha256[k] = text;
        }
    }
    out.layout = device.layout;
    out.env = device.env;
    return out;
}

const std::vector<std::string>& outcome_words() {
    // The same words outcome_of returns; a word added there belongs here too.
    static const std::vector<std::string> words = {"untouched", "complete",  "recovers",
                                                   "bricked",   "data lost", "stuck"};
    return words;
}

Judgement judge(const DeviceState& now, const Ends& ends) {
    Judgement j;
    for (size_t i = 0; i < 10; ++i) {
        const std::string& sha = now.sha256[i];
        // "old" wins when both ends match, so a partition the upgrade leaves alone reads "old"
        // even in a finished upgrade. Tests for the intended state below therefore compare
        // digests, not this word.
        j.partitions[i] = sha == ends.before.sha256[i]     ? "old"
                          : sha == ends.intended.sha256[i] ? "new"
                                                           : "torn";
    }
    // The boot environment: partition 3's bytes and the variables, each as
    // before or as intended.
    const Env env = env_map(now), before = env_map(ends.before), end = env_map(ends.intended);
    // Names come from all three maps, so variables that were added or removed are judged too: one
    // the upgrade deletes reads "(none)" now and at the end, and counts as new.
    std::vector<std::string> names;
    for (const Env* e : {&env, &before, &end}) {
        for (const auto& [name, value] : *e) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    bool vars_old = true, vars_new = true, vars_lost = false;
    for (const std::string& name : names) {
        const std::string v = value_or_none(env, name);
        const bool is_old = v == value_or_none(before, name),
                   is_new = v == value_or_none(end, name);
        // With x going from 1 to 2, a present x = 3 is lost. If x is still 1 while another changed
        // variable has its new value, neither flag holds and nothing is lost, which gives "mixed"
        // below.
        vars_old = vars_old && is_old;
        vars_new = vars_new && is_new;
        vars_lost = vars_lost || (!is_old && !is_new);
        if (!is_new) {
            j.differs.push_back("env " + name + " = " + v + ", not " + value_or_none(end, name));
        }
    }
    const std::string& p3 = j.partitions[3];
    const bool p3_new = now.sha256[3] == ends.intended.sha256[3];
    if (p3 == "torn" || vars_lost) {
        j.env = "lost";
    } else if (p3 == "old" && vars_old) {
        j.env = "kept";  // also when the upgrade leaves it as it was
    } else if (p3_new && vars_new) {
        j.env = "new";
    } else {
        j.env = "mixed";  // nothing lost: a retry writes the rest
    }
    j.config = j.partitions[4] == "torn" ? "lost" : j.partitions[4] == "old" ? "kept" : "new";

    // The layout counts as well: partitions with the right bytes at other offsets are neither
    // untouched nor complete.
    j.untouched = now.sha256 == ends.before.sha256 && now.layout == ends.before.layout && vars_old;
    j.complete =
        now.sha256 == ends.intended.sha256 && now.layout == ends.intended.layout && vars_new;
    for (size_t i = 0; i < 10; ++i) {
        if (now.sha256[i] != ends.intended.sha256[i]) {
            j.differs.push_back(std::string(partition_name(static_cast<int>(i))) + " " +
                                j.partitions[i]);
        }
        if (now.layout[i] != ends.intended.layout[i]) {
            j.differs.push_back(std::string("mtd") + std::to_string(i) + " not where intended");
        }
    }
    j.bootable = true;
    // Only a torn partition clears bootable; a blend of old and new ones does not. The range test
    // guards the index into partitions.
    for (int n : ends.boot_needs) {
        if (n >= 0 && n < 10 && j.partitions[static_cast<size_t>(n)] == "torn") {
            j.bootable = false;
            j.torn_needed.push_back(partition_name(n));
        }
    }
    if (j.env == "lost") {
        j.lost.push_back("env");
    }
    if (j.config == "lost") {
        j.lost.push_back("config");
    }
    // Partitions 3 and 4 were reported above as env and config. A torn one that ends.written marks
    // is not counted as lost; it weighs on the outcome through boot_needs instead.
    for (size_t i = 0; i < 10; ++i) {
        if (i != 3 && i != 4 && !ends.written[i] && j.partitions[i] == "torn") {
            j.lost.push_back(partition_name(static_cast<int>(i)));
        }
    }
    return j;
}

std::string outcome_of(const Judgement& cut, const Judgement* after) {
    // The order decides when several hold: if both ends are equal the word is "untouched", and a
    // cut that tore both a needed partition and the config is "bricked", not "data lost". The
    // later judgement is consulted only once these have passed, and a null one gives "stuck".
    if (cut.untouched) {
        return "untouched";
    }
    if (cut.complete) {
        return "complete";
    }
    if (!cut.bootable) {
        return "bricked";
    }
    if (!cut.lost.empty()) {
        return "data lost";
    }
    return after != nullptr && after->complete ? "recovers" : "stuck";
}

}  // namespace devsim::sweep
