// devsim: the simulated device. Runs commands, the program under test and an
// interactive shell on a device made of a sandbox of its own and a device
// model, and reports everything the device did.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/devsim/device.h"
#include "tools/devsim/init/roles.h"
#include "tools/devsim/support/programs.h"
#include "tools/devsim/support/words.h"
#include "tools/devsim/sweep/sweep.h"
#include "tools/devsim/trial/trial_command.h"

#include "logging/rl_log.h"

namespace {

struct DeviceArgs {
    std::vector<std::string> binds, settings;
    std::string wrap;
};

void add_device_options(CLI::App* app, devsim::RunOptions& o, DeviceArgs& a) {
    app->add_option("--profile", o.profile_path,
                    "device profile (the built-in device when absent)");
    app->add_option("--set", a.settings,
                    "SECTION.KEY=VALUE: a profile key above the profile (repeatable)")
        ->allow_extra_args(false);
    app->add_option("--device", o.device_dir,
                    "keep the device (flash, boot environment, /config) in DIR");
    app->add_option("--bind", a.binds, "bind a host path into the device: SRC:DST")
        ->allow_extra_args(false);
    app->add_option("--report", o.report_path, "write the JSON report to FILE");
    app->add_option("--timeout", o.timeout, "end the device after S seconds (0: never)");
    app->add_option("--wrap", a.wrap, "start the command under a host tool, e.g. 'strace -f'");
    app->add_option("--upgrader", o.upgrader, "the binary installed as /basic/bin/upgrader");
    app->add_option_function<std::string>(
           "--clock", [&o](const std::string& c) { o.device_clock = c == "device"; },
           "device: the device's time moves only when all of it waits, and jumps to the next "
           "deadline; real: the host's time (the default)")
        ->check(CLI::IsMember({"device", "real"}));
    app->add_flag("--quiet,-q", o.quiet, "no live output and no summary");
    app->add_flag("--interactive,-i", o.interactive, "the terminal is the device's console");
    app->add_flag("!--no-model", o.use_model, "no device model (no flash, misc or input devices)")
        ->group("");
}

// The program's native build that `devsim upgrade` installs when no
// --upgrader is given: the one installed beside devsim's binary (an installed
// devsim), else the one of the build tree devsim was built in.
std::string default_upgrader() {
    const std::string beside = devsim::own_folder() + "upgrader";
    if (beside != "upgrader" && ::access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
#ifdef DEVSIM_DEFAULT_UPGRADER
    if (::access(DEVSIM_DEFAULT_UPGRADER, X_OK) == 0) {
        return DEVSIM_DEFAULT_UPGRADER;
    }
#endif
    return {};
}

bool finish_options(devsim::RunOptions& o, const DeviceArgs& a) {
    for (const std::string& text : a.settings) {
        devsim::ProfileSetting s;
        std::string error;
        if (!devsim::parse_profile_setting(text, s, error)) {
            std::fprintf(stderr, "devsim: %s\n", error.c_str());
            return false;
        }
        o.settings.push_back(std::move(s));
    }
    for (const std::string& b : a.binds) {
        size_t colon = b.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == b.size()) {
            std::fprintf(stderr, "devsim: --bind %s: give SRC:DST\n", b.c_str());
            return false;
        }
        o.binds.emplace_back(b.substr(0, colon), b.substr(colon + 1));
    }
    o.wrap = devsim::split_words(a.wrap);
    if (o.upgrader.empty()) {
        o.upgrader = default_upgrader();
    }
    // A day at most: a larger (or a non-number) time-out would overflow the
    // device's clock arithmetic; 0 means none.
    if (!std::isfinite(o.timeout) || o.timeout < 0 || o.timeout > 86400) {
        std::fprintf(stderr, "devsim: --timeout %g: give 0 (none) to 86400 seconds\n", o.timeout);
        return false;
    }
    return true;
}

// Whether a file can be written at path: its folder exists and is writable,
// and path itself is no folder. Checked before a long run, not after it.
bool writable_place(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // In-device roles of this binary (when no devsim-init lies beside it).
    if (const int status = devsim::run_device_role(argc, argv); status >= 0) {
        return status;
    }

    // devsim reads the device's messages with the messaging module's own
    // reader; its log lines about a dropped message would land on devsim's
    // console and the host's syslog. The timeline records the drop instead.
    rl_log_reset_level(-1);

    CLI::App app{"devsim: run the unmodified program on a simulated device"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("devsim ") + UPG_VERSION);
    app.set_help_all_flag("--help-all", "Print this help and that of every subcommand");
    devsim::RunOptions o;
    DeviceArgs device_args;
    // A command line that names its subcommand first gets that subcommand
    // alone (each one's options cost devsim's start some time to set up, and
    // a device is started again and again); any other gets them all, for the
    // help and the errors.
    static const char* const kSubcommands[] = {"run",   "upgrade", "shell",
                                               "flash", "sweep",   "trial"};
    const bool named =
        argc > 1 && std::any_of(std::begin(kSubcommands), std::end(kSubcommands),
                                [&](const char* name) { return std::strcmp(argv[1], name) == 0; });
    const auto wanted = [&](const char* name) { return !named || std::strcmp(argv[1], name) == 0; };

    if (wanted("run")) {
        CLI::App* run = app.add_subcommand("run", "run a command inside the device");
        add_device_options(run, o, device_args);
        run->add_option("command", o.command, "the command and its arguments (after --)")
            ->required();
    }

    CLI::App* upgrade = nullptr;
    std::string pack, mode = "file", shm_key = "0xA130";
    int state = 0;
    if (wanted("upgrade")) {
        upgrade = app.add_subcommand("upgrade",
                                     "run the installed upgrader as the device's software would");
        add_device_options(upgrade, o, device_args);
        upgrade->add_option("pack", pack, "the ROM pack")->required()->check(CLI::ExistingFile);
        upgrade
            ->add_option("--mode", mode,
                         "file: /basic/bin/upgrader /tmp/pack; bare: with a second argument; "
                         "shm: through the shared upgrade memory")
            ->check(CLI::IsMember({"file", "bare", "shm"}));
        upgrade->add_option("--state", state, "state word of the shared upgrade memory (shm mode)");
        upgrade->add_option("--shm-key", shm_key, "key of the segment (shm mode)")
            ->check(CLI::IsMember({"0xA130", "0xa130", "0x1079B", "0x1079b"}));
    }

    CLI::App* shell = nullptr;
    if (wanted("shell")) {
        shell = app.add_subcommand("shell", "an interactive shell on the device");
        add_device_options(shell, o, device_args);
    }

    CLI::App* flash = nullptr;
    std::string flash_dir, flash_out;
    if (wanted("flash")) {
        flash = app.add_subcommand("flash", "dump each partition of a kept device");
        flash->add_option("dir", flash_dir, "the device directory (--device of the runs)")
            ->required();
        flash->add_option("--out", flash_out, "where the partition files go (default DIR/dump)");
    }

    CLI::App* sweep = nullptr;
    devsim::sweep::SweepOptions so;
    if (wanted("sweep")) {
        sweep = app.add_subcommand(
            "sweep",
            "cut the power at every operation of one upgrade and judge what each cut leaves");
        sweep->add_option("pack", so.pack, "the ROM pack")->required()->check(CLI::ExistingFile);
        sweep->add_option("--profile", so.profile_path,
                          "device profile (the built-in device when absent)");
        sweep->add_option("--mode", so.mode, "file, bare or shm, as devsim upgrade")
            ->check(CLI::IsMember({"file", "bare", "shm"}));
        sweep->add_option("--jobs", so.jobs, "cut points run at once (default: the processors)")
            ->check(CLI::Range(1u, 256u));
        sweep
            ->add_option("--every", so.every,
                         "every K-th cut point, with each phase's first and last")
            ->check(CLI::Range(1L, 1L << 30));
        sweep->add_option("--report", so.report_path, "write every cut point as JSON to FILE");
        sweep->add_option("--html", so.html_path, "write the page of the sweep to FILE");
        sweep->add_option("--upgrader", so.upgrader, "the binary installed as /basic/bin/upgrader");
        sweep->add_option("--clock", so.clock, "the device clock of every run (as devsim upgrade)")
            ->check(CLI::IsMember({"device", "real"}));
        sweep->add_option("--timeout", so.timeout, "end each run after S seconds (0: never)")
            ->check(CLI::Range(0.0, 86400.0));
    }
    CLI::App* trial = nullptr;
    CLI::App* merge = nullptr;
    devsim::trial::TrialOptions topt;
    std::string shard_text;
    std::vector<std::string> merge_inputs;
    std::string merge_report, merge_html;
    if (wanted("trial")) {
        trial = app.add_subcommand(
            "trial",
            "try one pack on every kind of device of a fleet (devsim trial merge: join shards)");
        trial->add_option("pack", topt.pack, "the ROM pack")->check(CLI::ExistingFile);
        trial->add_option("--fleet", topt.fleet,
                          "the fleet file: [device.NAME] and [matrix.NAME] sections");
        trial->add_option("--jobs,-j", topt.jobs, "devices run at once (default: the processors)")
            ->check(CLI::Range(1u, 1024u));
        trial->add_option("--shard", shard_text, "I/N: every N-th kind from the I-th (from 1)");
        trial->add_option("--mode", topt.mode, "as in devsim upgrade")
            ->check(CLI::IsMember({"file", "bare", "shm"}));
        trial->add_option("--clock", topt.clock, "forwarded to every run")
            ->check(CLI::IsMember({"device", "real"}));
        trial->add_option("--upgrader", topt.upgrader,
                          "the binary installed as /basic/bin/upgrader");
        trial->add_option("--timeout", topt.timeout, "each run's time-out (as in devsim run)");
        trial->add_option("--report", topt.report, "write the trial's JSON report to FILE");
        trial->add_option("--html", topt.html, "write the trial's page to FILE");
        merge = trial->add_subcommand("merge", "join shard reports into the report of one run");
        merge->add_option("reports", merge_inputs, "the shards' reports")
            ->required()
            ->check(CLI::ExistingFile);
        merge->add_option("--report", merge_report, "write the merged report to FILE");
        merge->add_option("--html", merge_html, "write the merged page to FILE");
    }

    // Command-line mistakes are setup errors like any other: one line, status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::fprintf(stderr, "devsim: %s (see devsim --help)\n", what.c_str());
        return 2;
    }

    if (sweep != nullptr && *sweep) {
        if (so.upgrader.empty()) {
            so.upgrader = default_upgrader();
        }
        if (so.upgrader.empty()) {
            std::fprintf(stderr, "devsim: no upgrader binary: give --upgrader PATH\n");
            return 2;
        }
        for (const std::string* out : {&so.report_path, &so.html_path}) {
            if (!out->empty() && !writable_place(*out)) {
                std::fprintf(stderr,
                             "devsim: cannot write %s: its folder is missing or not writable\n",
                             out->c_str());
                return 2;
            }
        }
        return devsim::sweep::sweep_main(so);
    }
    if (merge != nullptr && *merge) {
        return devsim::trial::merge_trials(merge_inputs, merge_report, merge_html);
    }
    if (trial != nullptr && *trial) {
        if (topt.pack.empty() || topt.fleet.empty()) {
            std::fprintf(
                stderr,
                "devsim: trial: give PACK and --fleet FLEET.ini (see devsim trial --help)\n");
            return 2;
        }
        if (!shard_text.empty() &&
            !devsim::trial::parse_shard(shard_text, topt.shard, topt.shards)) {
            std::fprintf(stderr, "devsim: --shard %s: give I/N with I from 1 to N\n",
                         shard_text.c_str());
            return 2;
        }
        if (trial->count("--timeout") != 0 &&
            (!std::isfinite(topt.timeout) || topt.timeout < 0 || topt.timeout > 86400)) {
            std::fprintf(stderr, "devsim: --timeout %g: give 0 (none) to 86400 seconds\n",
                         topt.timeout);
            return 2;
        }
        if (topt.upgrader.empty()) {
            topt.upgrader = default_upgrader();
        }
        return devsim::trial::run_trial(topt);
    }
    if (flash != nullptr && *flash) {
        return devsim::dump_flash(flash_dir, flash_out.empty() ? flash_dir + "/dump" : flash_out);
    }
    if (shell != nullptr && *shell) {
        if (shell->count("--timeout") == 0) {
            o.timeout = 0;
        }
        o.interactive = true;
        o.command = {"/bin/sh", "-i"};
    }
    if (!finish_options(o, device_args)) {
        return 2;
    }
    if (upgrade != nullptr && *upgrade) {
        if (o.upgrader.empty()) {
            std::fprintf(stderr, "devsim: no upgrader binary: give --upgrader PATH\n");
            return 2;
        }
        o.upgrade_pack = pack;
        o.upgrade_mode = mode;
        if (mode == "shm") {
            struct stat st {};
            if (::stat(pack.c_str(), &st) != 0 || st.st_size > 8 * 1024 * 1024) {
                std::fprintf(stderr,
                             "devsim: %s does not fit the 8 MiB of the shared upgrade memory\n",
                             pack.c_str());
                return 2;
            }
            o.shm_pack = pack;
            o.shm_state = state;
            o.shm_key = static_cast<int>(std::stoul(shm_key, nullptr, 16));
            o.command = {"/basic/bin/upgrader"};
        } else {
            o.tmp_files.emplace_back(pack, "pack");
            o.command = {"/basic/bin/upgrader", "/tmp/pack"};
            if (mode == "bare") {
                o.command.push_back("bare");
            }
        }
    }
    return devsim::run_device(o);
}
