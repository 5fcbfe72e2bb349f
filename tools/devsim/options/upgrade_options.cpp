/*
 * Binds the command-line options to the fields of one UpgradeOptions, judges them after parsing,
 * and writes them out again as a child's argument vector. The parser keeps references to the
 * object from add_to(), so it must stay in place until parsing ends. finish() comes next, since it
 * also fills in the fallback upgrader that child_argv() then passes on. pack_fits() depends on the
 * mode alone and changes nothing.
 */
#include "tools/devsim/options/upgrade_options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>

#include "coordination/libupgrader.h"
#include "tools/hostutil/file.h"

namespace devsim {

void UpgradeOptions::add_to(CLI::App* app, unsigned takes, bool batch) {
    if ((takes & kProfile) != 0) {
        app->add_option("--profile", profile, "device profile (the built-in device when absent)");
    }
    if ((takes & kMode) != 0) {
        app->add_option("--mode", mode,
                        batch ? "file, bare or shm, as devsim upgrade"
                              : "file: /basic/bin/upgrader /tmp/pack; bare: with a second "
                                "argument; shm: through the shared upgrade memory")
            ->check(CLI::IsMember({"file", "bare", "shm"}));
    }
    // An explicit empty path and an absent option both leave upgrader empty; the flag set here
    // lets finish() refuse the first and use the fallback for the second.
    app->add_option_function<std::string>(
        "--upgrader",
        [this](const std::string& path) {
            upgrader = path;
            upgrader_given_empty = path.empty();
        },
        "the binary installed as /basic/bin/upgrader");
    app->add_option("--clock", clock,
                    batch ? "the clock of every run: device (the default: the device's time "
                            "jumps to its next deadline when all of it waits) or real (the "
                            "host's time, to see the program's own pace)"
                          : "device: the device's time moves only when all of it waits, and "
                            "jumps to the next deadline; real: the host's time (the default)")
        ->check(CLI::IsMember({"device", "real"}));
    app->add_option_function<double>(
        "--timeout", [this](double seconds) { timeout = seconds; },
        batch ? "end each run after S seconds (0: never)"
              : "end the device after S seconds (0: never)");
}

bool UpgradeOptions::finish(const std::string& fallback_upgrader, bool needs_upgrader,
                            std::string& error) {
    // The isfinite test is needed because NaN compares false with both bounds and would pass them;
    // 0 and 86400 themselves are accepted.
    if (timeout && (!std::isfinite(*timeout) || *timeout < 0 || *timeout > kLongestTimeout)) {
        char text[96];
        std::snprintf(text, sizeof text, "--timeout %g: give 0 (none) to %g seconds", *timeout,
                      kLongestTimeout);
        error = text;
        return false;
    }
    // This has to come before the fallback below, which would otherwise fill in the empty path and
    // hide the mistake.
    if (upgrader_given_empty) {
        error = "--upgrader '': give the path of the upgrader binary";
        return false;
    }
    if (upgrader.empty()) {
        upgrader = fallback_upgrader;
    }
    if (needs_upgrader && upgrader.empty()) {
        error = "no upgrader binary: give --upgrader PATH";
        return false;
    }
    return true;
}

bool UpgradeOptions::pack_fits(const std::string& pack, std::string& error) const {
    // Judged on what opens, without waiting: a FIFO or /dev/zero given as
    // the pack would hold the run (or fill the host's memory) otherwise.
    if (!hostutil::read_input("pack", pack, kLargestPack, nullptr, error)) {
        return false;
    }
    if (mode != "shm") {
        return true;
    }
    struct stat st {};
    // A pack of exactly SHM_ROM_CAPACITY bytes still fits. A stat that fails, say because the file
    // has gone since it was read, gives the same error as a pack that is too large.
    if (::stat(pack.c_str(), &st) != 0 || st.st_size > SHM_ROM_CAPACITY) {
        error = pack + " does not fit the " + std::to_string(SHM_ROM_CAPACITY >> 20) +
                " MiB of the shared upgrade memory";
        return false;
    }
    return true;
}

std::vector<std::string> child_argv(const std::string& self, const UpgradeOptions& o,
                                    const ChildRun& child) {
    const bool upgrade = child.command == "upgrade";
    std::vector<std::string> a = {self, child.command};
    if (upgrade) {
        a.push_back(child.pack);
    }
    a.push_back("--quiet");
    // An empty value drops the option's name along with it, so the child sees the option as not
    // given and applies its own default.
    const auto add = [&a](const char* option, const std::string& value) {
        if (!value.empty()) {
            a.insert(a.end(), {option, value});
        }
    };
    add("--device", child.device);
    add("--report", child.report);
    add("--journal", child.journal);
    if (upgrade) {
        add("--mode", o.mode);
    }
    // The child's own profile replaces the batch's, so --profile appears at most once.
    add("--profile", child.profile.empty() ? o.profile : child.profile);
    for (const std::string& s : child.settings) {
        add("--set", s);
    }
    if (upgrade) {
        add("--clock", o.clock);
        add("--upgrader", o.upgrader);
    }
    // The test is for presence, not value: a given 0 goes on as "--timeout 0", while an absent
    // time-out leaves the child its default. 0.1 is written as 0.10000000000000001.
    if (o.timeout) {
        // As many digits as the number needs to read back the same.
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", *o.timeout);
        add("--timeout", text);
    }
    // Without the "--", words of the command that begin with a dash would be parsed as devsim's
    // own options.
    if (!child.command_line.empty()) {
        a.push_back("--");
        a.insert(a.end(), child.command_line.begin(), child.command_line.end());
    }
    return a;
}

}  // namespace devsim
