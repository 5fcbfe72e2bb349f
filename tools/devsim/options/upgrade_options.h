// The choices of a run of the upgrader on the simulated device, one type for
// every subcommand that makes such runs (run, upgrade, shell, sweep, trial):
// each adds the options it takes to its command line, they are judged one
// way, and the batches (sweep, trial) make their child `devsim upgrade`
// command lines from them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace devsim {

// The longest time-out a run may have: a day (a larger one would overflow
// the device clock's arithmetic).
inline constexpr double kLongestTimeout = 86400;

// The largest pack a run takes: many times a device's flash, and the size
// the device's /tmp still holds.
inline constexpr size_t kLargestPack = size_t{256} << 20;

struct UpgradeOptions {
    std::string mode = "file";          // file, bare, shm
    std::string clock;                  // device, real; empty: not given (the host's)
    std::string upgrader;               // the binary installed as /basic/bin/upgrader
    bool upgrader_given_empty = false;  // --upgrader '': refused, not taken as the default
    std::optional<double> timeout;      // seconds, 0 none; not given: the subcommand's default
    std::string profile;                // empty: the built-in device

    // What a subcommand takes besides the clock, the upgrader and the
    // time-out.
    enum Takes : unsigned { kMode = 1, kProfile = 2 };
    // batch: the options go to each run of a batch (the help says so).
    void add_to(CLI::App* app, unsigned takes, bool batch = false);

    // Judges the options once parsed: the time-out from 0 to a day, an
    // upgrader path that is not empty; fallback_upgrader is the upgrader
    // used when none is given, and needs_upgrader refuses a run without
    // one. false and the one-line error (without "devsim: ").
    bool finish(const std::string& fallback_upgrader, bool needs_upgrader, std::string& error);

    // The pack is a regular file of at most kLargestPack, and the shared
    // upgrade memory holds it (shm mode); false and the one-line error when
    // it is not, does not fit or cannot be read.
    bool pack_fits(const std::string& pack, std::string& error) const;

    // The time-out, or the given default when none was given.
    double timeout_or(double fallback) const { return timeout.value_or(fallback); }
};

// One child run of a batch: `devsim COMMAND` on the options, quiet. An
// upgrade takes them all; a run (which makes a device) the profile and the
// time-out alone.
struct ChildRun {
    std::string command = "upgrade";        // upgrade, or run to make a device
    std::string pack;                       // upgrade: the ROM pack
    std::string device;                     // --device: the kept device (empty: a fresh one)
    std::string report;                     // --report (empty: none)
    std::string journal;                    // --journal (empty: none)
    std::string profile;                    // --profile over the options' own (empty: theirs)
    std::vector<std::string> settings;      // --set SECTION.KEY=VALUE, in order
    std::vector<std::string> command_line;  // run: the command (after --)
};

// The argument vector of a child devsim (self: devsim's own binary).
std::vector<std::string> child_argv(const std::string& self, const UpgradeOptions& o,
                                    const ChildRun& child);

}  // namespace devsim
