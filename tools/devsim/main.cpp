// devsim: the simulated device. Runs commands, the program under test and an
// interactive shell on a device made of a sandbox of its own and a device
// model, and reports everything the device did.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/devsim/batch/printable.h"
#include "tools/devsim/device.h"
#include "tools/devsim/init/roles.h"
#include "tools/devsim/options/upgrade_options.h"
#include "tools/devsim/support/programs.h"
#include "tools/devsim/support/words.h"
#include "tools/devsim/sweep/sweep.h"
#include "tools/devsim/trial/trial_command.h"
#include "tools/devsim/trial/trial_report.h"
#include "tools/hostutil/file.h"

#include "logging/rl_log.h"

namespace {

// The program's native build that the upgrade runs install when no
// --upgrader is given: the one installed beside devsim's binary (an installed
// devsim), else the one of the build tree devsim was built in.
std::string default_upgrader() {
    const std::string beside = devsim::own_folder() + "upgrader";
    // A bare "upgrader" means no folder was put in front; access() would then look in the working
    // directory and could pick up an unrelated file, so that case is passed over.
    if (beside != "upgrader" && ::access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
#ifdef DEVSIM_DEFAULT_UPGRADER
    if (::access(DEVSIM_DEFAULT_UPGRADER, X_OK) == 0) {
        return DEVSIM_DEFAULT_UPGRADER;
    }
#endif
    // An empty result means none was found. For sweep and upgrade main refuses to go on with it;
    // run and shell carry on.
    return {};
}

// The pack argument's help, with the bound a pack is held to.
std::string pack_help() {
    return "the ROM pack (a regular file of at most " + std::to_string(devsim::kLargestPack >> 20) +
           " MiB)";
}

// Bad input: one line, status 2.
int bad_input(const std::string& line) {
    // The line may quote input: a path, a value.
    std::fprintf(stderr, "devsim: %s\n", devsim::batch::printable(line).c_str());
    return 2;
}

// The batches (sweep, trial) run on the device clock unless told: the
// outcomes are those of the host's clock, at a fraction of the time, and a
// busy CI machine cannot stretch a run into a time-out.
void batch_clock(devsim::UpgradeOptions& o) {
    if (o.clock.empty()) {
        o.clock = "device";
    }
}

// The device of `run`, `upgrade` and `shell`: the options they share, as
// given, and the run's options they make.
struct DeviceArgs {
    devsim::RunOptions run;
    devsim::UpgradeOptions upgrade;
    std::vector<std::string> binds, settings;
    std::string wrap;

    void add_to(CLI::App* app, unsigned takes) {
        upgrade.add_to(app, takes | devsim::UpgradeOptions::kProfile);
        app->add_option("--set", settings,
                        "SECTION.KEY=VALUE: a profile key above the profile (repeatable)")
            ->allow_extra_args(false);
        app->add_option("--device", run.device_dir,
                        "keep the device (flash, boot environment, /config) in DIR");
        app->add_option("--bind", binds, "bind a host path into the device: SRC:DST")
            ->allow_extra_args(false);
        app->add_option("--report", run.report_path, "write the JSON report to FILE");
        app->add_option("--journal", run.journal_path,
                        "write to FILE every flash and boot-environment operation of the run, "
                        "with its bytes and device times (JSON lines; devsim sweep rebuilds a "
                        "power cut's device from it)");
        app->add_option("--wrap", wrap, "start the command under a host tool, e.g. 'strace -f'");
        app->add_flag("--quiet,-q", run.quiet, "no live output and no summary");
        app->add_flag("--interactive,-i", run.interactive, "the terminal is the device's console");
        app->add_flag("!--no-model", run.use_model,
                      "no device model (no flash, misc or input devices)")
            ->group("");
    }

    // The run's options from what was given; false and the one-line error.
    bool finish(bool needs_upgrader, double default_timeout, std::string& error) {
        for (const std::string& text : settings) {
            devsim::ProfileSetting s;
            if (!devsim::parse_profile_setting(text, s, error)) {
                return false;
            }
            run.settings.push_back(std::move(s));
        }
        for (const std::string& b : binds) {
            const size_t colon = b.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == b.size()) {
                error = "--bind " + b + ": give SRC:DST";
                return false;
            }
            run.binds.emplace_back(b.substr(0, colon), b.substr(colon + 1));
        }
        run.wrap = devsim::split_words(wrap);
        if (!upgrade.finish(default_upgrader(), needs_upgrader, error)) {
            return false;
        }
        run.profile_path = upgrade.profile;
        run.upgrader = upgrade.upgrader;
        run.timeout = upgrade.timeout_or(default_timeout);
        run.device_clock = upgrade.clock == "device";
        return true;
    }
};

// A subcommand: its part of the command line, and what it does once parsed.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

// The subcommands and what they were given. A command line that names its
// subcommand first gets that subcommand alone (each one's options cost
// devsim's start some time to set up, and a device is started again and
// again); any other gets them all, for the help and the errors.
class Cli {
  public:
    Cli(int argc, char** argv) : argc_(argc), argv_(argv) {
        app_.require_subcommand(1);
        app_.set_version_flag("--version", std::string("devsim ") + UPG_VERSION);
        app_.set_help_all_flag("--help-all", "Print this help and that of every subcommand");
        static const char* const kNames[] = {"run", "upgrade", "shell", "flash", "sweep", "trial"};
        named_ = argc > 1 && std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) {
                     return std::strcmp(argv[1], n) == 0;
                 });
    }

    int main() {
        add_run();
        add_upgrade();
        add_shell();
        add_flash();
        add_sweep();
        add_trial();
        if (const int status = parse(); status >= 0) {
            return status;
        }
        for (const Command& c : commands_) {
            if (*c.app) {
                return c.run();
            }
        }
        return 2;  // require_subcommand(1) leaves none unchosen
    }

  private:
    bool wanted(const char* name) const { return !named_ || std::strcmp(argv_[1], name) == 0; }
    void add(CLI::App* app, std::function<int()> run) {
        commands_.push_back({app, std::move(run)});
    }

    // -1 when parsed; else the exit status (help, version, a mistake:
    // command-line mistakes are setup errors like any other, one line and 2).
    int parse() {
        try {
            app_.parse(argc_, argv_);
        } catch (const CLI::CallForHelp& e) {
            return app_.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return app_.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app_.exit(e);
        } catch (const CLI::ParseError& e) {
            std::string what = e.what();
            std::replace(what.begin(), what.end(), '\n', ' ');
            std::fprintf(stderr, "devsim: %s (see devsim --help)\n", what.c_str());
            return 2;
        }
        return -1;
    }

    int start_device(bool needs_upgrader, double default_timeout) {
        std::string error;
        if (!device_.finish(needs_upgrader, default_timeout, error)) {
            return bad_input(error);
        }
        return devsim::run_device(device_.run);
    }

    void add_run() {
        if (!wanted("run")) {
            return;
        }
        CLI::App* run = app_.add_subcommand("run", "run a command inside the device");
        device_.add_to(run, 0);
        run->add_option("command", device_.run.command, "the command and its arguments (after --)")
            ->required();
        add(run, [this] { return start_device(false, 300); });
    }

    void add_upgrade() {
        if (!wanted("upgrade")) {
            return;
        }
        CLI::App* upgrade = app_.add_subcommand(
            "upgrade", "run the installed upgrader as the device's software would");
        device_.add_to(upgrade, devsim::UpgradeOptions::kMode);
        upgrade->add_option("pack", pack_, pack_help())->required()->check(CLI::ExistingFile);
        upgrade->add_option("--state", state_,
                            "state word of the shared upgrade memory (shm mode)");
        upgrade->add_option("--shm-key", shm_key_, "key of the segment (shm mode)")
            ->check(CLI::IsMember({"0xA130", "0xa130", "0x1079B", "0x1079b"}));
        add(upgrade, [this] { return start_upgrade(); });
    }

    // The upgrader's command line of the mode, and the pack where it takes it.
    int start_upgrade() {
        devsim::RunOptions& o = device_.run;
        const std::string& mode = device_.upgrade.mode;
        std::string error;
        if (!device_.upgrade.pack_fits(pack_, error)) {
            return bad_input(error);
        }
        o.upgrade_pack = pack_;
        o.upgrade_mode = mode;
        if (mode == "shm") {
            o.shm_pack = pack_;
            o.shm_state = state_;
            o.shm_key = static_cast<int>(std::stoul(shm_key_, nullptr, 16));
            o.command = {"/basic/bin/upgrader"};
        } else {
            o.tmp_files.emplace_back(pack_, "pack");
            o.command = {"/basic/bin/upgrader", "/tmp/pack"};
            if (mode == "bare") {
                o.command.push_back("bare");
            }
        }
        return start_device(true, 300);
    }

    void add_shell() {
        if (!wanted("shell")) {
            return;
        }
        CLI::App* shell = app_.add_subcommand("shell", "an interactive shell on the device");
        device_.add_to(shell, 0);
        add(shell, [this] {
            device_.run.interactive = true;
            device_.run.command = {"/bin/sh", "-i"};
            return start_device(false, 0);  // a shell waits for its user
        });
    }

    void add_flash() {
        if (!wanted("flash")) {
            return;
        }
        CLI::App* flash = app_.add_subcommand("flash", "dump each partition of a kept device");
        flash->add_option("dir", flash_dir_, "the device directory (--device of the runs)")
            ->required();
        flash->add_option("--out", flash_out_, "where the partition files go (default DIR/dump)");
        add(flash, [this] {
            return devsim::dump_flash(flash_dir_,
                                      flash_out_.empty() ? flash_dir_ + "/dump" : flash_out_);
        });
    }

    void add_sweep() {
        if (!wanted("sweep")) {
            return;
        }
        CLI::App* sweep = app_.add_subcommand(
            "sweep",
            "cut the power between and inside the operations of one upgrade and judge what "
            "each cut leaves");
        sweep->add_option("pack", sweep_.pack, pack_help())->required()->check(CLI::ExistingFile);
        sweep_.run.add_to(sweep, devsim::UpgradeOptions::kMode | devsim::UpgradeOptions::kProfile,
                          true);
        sweep->add_option("--jobs", sweep_.jobs, "cut points run at once (default: the processors)")
            ->check(CLI::Range(1u, 256u));
        sweep
            ->add_option("--every", sweep_.every,
                         "every K-th cut point between operations, with each phase's first "
                         "and last (and the cut points inside the operation after each)")
            ->check(CLI::Range(1L, 1L << 30));
        sweep
            ->add_option("--inside", sweep_.inside,
                         "cut points inside each operation, evenly apart (default 3: its start, "
                         "middle and end at 1/4, 1/2, 3/4; 0: between operations only)")
            ->check(CLI::Range(0, 99));
        sweep->add_flag("--by-runs", sweep_.by_runs,
                        "make each cut point's device by an upgrade with its power cut live, "
                        "not by replaying the reference run's journal (slower; the same "
                        "outcomes)");
        sweep->footer(
            "Each cut point stands for the device time from halfway to the cut point before it "
            "to halfway to the next; the summary gives each outcome's share of the upgrade's "
            "time. With a profile that gives the flash no timing ([timing] both 0) the sweep "
            "weights by a default one: 600 ms an erase block, 1 ms a programmed KiB (a "
            "typical 3 V parallel NOR chip).");
        sweep->add_option("--report", sweep_.report_path, "write every cut point as JSON to FILE");
        sweep->add_option("--html", sweep_.html_path, "write the page of the sweep to FILE");
        sweep->add_option("--keep", sweep_.keep_dir,
                          "keep each cut point's reports and consoles in DIR (made if missing)");
        sweep->add_option("--junit", sweep_.junit_path,
                          "write JUnit XML to FILE: one test case per cut point");
        sweep->add_option("--fail-on", fail_on_,
                          "outcomes that end the sweep with status 1 (default "
                          "bricked,data-lost,stuck; none: never)");
        add(sweep, [this] { return start_sweep(); });
    }

    int start_sweep() {
        batch_clock(sweep_.run);
        std::string error;
        if (!sweep_.run.finish(default_upgrader(), true, error) ||
            !sweep_.run.pack_fits(sweep_.pack, error)) {
            return bad_input(error);
        }
        if (fail_on_ && !devsim::sweep::parse_fail_on(*fail_on_, sweep_.fail_on, error)) {
            return bad_input(error);
        }
        for (const std::string* out :
             {&sweep_.report_path, &sweep_.html_path, &sweep_.junit_path}) {
            if (!out->empty() && !hostutil::output_place(*out, error)) {
                return bad_input("cannot write " + error);
            }
        }
        return devsim::sweep::sweep_main(sweep_);
    }

    void add_trial() {
        if (!wanted("trial")) {
            return;
        }
        CLI::App* trial = app_.add_subcommand(
            "trial",
            "try one pack on every kind of device of a fleet (devsim trial merge: join shards)");
        trial->add_option("pack", trial_.pack, pack_help())->check(CLI::ExistingFile);
        trial->add_option("--fleet", trial_.fleet,
                          "the fleet file: [device.NAME] and [matrix.NAME] sections");
        trial->add_option("--jobs,-j", trial_.jobs, "devices run at once (default: the processors)")
            ->check(CLI::Range(1u, 1024u));
        trial->add_option("--shard", shard_, "I/N: every N-th kind from the I-th (from 1)");
        trial_.run.add_to(trial, devsim::UpgradeOptions::kMode, true);
        trial->add_option("--report", trial_.report, "write the trial's JSON report to FILE");
        trial->add_option("--html", trial_.html, "write the trial's page to FILE");
        trial->add_option("--junit", trial_.junit,
                          "write JUnit XML to FILE: one test case per kind, failed when it ended "
                          "otherwise than expected");
        CLI::App* merge =
            trial->add_subcommand("merge", "join shard reports into the report of one run");
        merge
            ->add_option("reports", merge_inputs_,
                         "the shards' reports (each at most " +
                             std::to_string(devsim::trial::kLargestShardReport >> 20) + " MiB)")
            ->required()
            ->check(CLI::ExistingFile);
        merge->add_option("--report", merge_report_, "write the merged report to FILE");
        merge->add_option("--html", merge_html_, "write the merged page to FILE");
        merge->add_option("--junit", merge_junit_, "write the merged JUnit XML to FILE");
        add(trial, [this, merge] {
            return *merge ? devsim::trial::merge_trials(merge_inputs_, merge_report_, merge_html_,
                                                        merge_junit_)
                          : start_trial();
        });
    }

    int start_trial() {
        if (trial_.pack.empty() || trial_.fleet.empty()) {
            return bad_input("trial: give PACK and --fleet FLEET.ini (see devsim trial --help)");
        }
        if (!shard_.empty() && !devsim::trial::parse_shard(shard_, trial_.shard, trial_.shards)) {
            return bad_input("--shard " + shard_ + ": give I/N with I from 1 to N");
        }
        batch_clock(trial_.run);
        std::string error;
        if (!trial_.run.finish(default_upgrader(), true, error) ||
            !trial_.run.pack_fits(trial_.pack, error)) {
            return bad_input(error);
        }
        return devsim::trial::run_trial(trial_);
    }

    int argc_;
    char** argv_;
    bool named_ = false;
    CLI::App app_{"devsim: run the unmodified program on a simulated device"};
    std::vector<Command> commands_;

    DeviceArgs device_;  // run, upgrade, shell
    std::string pack_, shm_key_ = "0xA130";
    int state_ = 0;
    std::string flash_dir_, flash_out_;
    devsim::sweep::SweepOptions sweep_;
    std::optional<std::string> fail_on_;
    devsim::trial::TrialOptions trial_;
    std::string shard_;
    std::vector<std::string> merge_inputs_;
    std::string merge_report_, merge_html_, merge_junit_;
};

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
    return Cli(argc, argv).main();
}
