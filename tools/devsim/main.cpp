// devsim: the simulated device. Runs commands, the program under test and an
// interactive shell on a device made of a bubblewrap sandbox and a device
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
#include "tools/devsim/init.h"
#include "tools/devsim/support/programs.h"
#include "tools/devsim/support/words.h"

#include "logging/rl_log.h"

namespace {

void add_device_options(CLI::App* app, devsim::RunOptions& o, std::vector<std::string>& binds,
                        std::string& wrap) {
    app->add_option("--profile", o.profile_path,
                    "device profile (the built-in device when absent)");
    app->add_option("--device", o.device_dir,
                    "keep the device (flash, boot environment, /config) in DIR");
    app->add_option("--bind", binds, "bind a host path into the device: SRC:DST")
        ->allow_extra_args(false);
    app->add_option("--report", o.report_path, "write the JSON report to FILE");
    app->add_option("--timeout", o.timeout, "end the device after S seconds (0: never)");
    app->add_option("--wrap", wrap, "start the command under a host tool, e.g. 'strace -f'");
    app->add_option("--upgrader", o.upgrader, "the binary installed as /basic/bin/upgrader");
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

bool finish_options(devsim::RunOptions& o, const std::vector<std::string>& binds,
                    const std::string& wrap) {
    for (const std::string& b : binds) {
        size_t colon = b.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == b.size()) {
            std::fprintf(stderr, "devsim: --bind %s: give SRC:DST\n", b.c_str());
            return false;
        }
        o.binds.emplace_back(b.substr(0, colon), b.substr(colon + 1));
    }
    o.wrap = devsim::split_words(wrap);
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

}  // namespace

int main(int argc, char** argv) {
    // In-device roles of this binary (when no devsim-init lies beside it).
    if (argc > 1 && std::strcmp(argv[1], "__init") == 0) {
        return devsim::init_main(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "__produce") == 0) {
        return devsim::produce_main(argc, argv);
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
    std::vector<std::string> binds;
    std::string wrap;

    CLI::App* run = app.add_subcommand("run", "run a command inside the device");
    add_device_options(run, o, binds, wrap);
    run->add_option("command", o.command, "the command and its arguments (after --)")->required();

    CLI::App* upgrade =
        app.add_subcommand("upgrade", "run the installed upgrader as the device's software would");
    std::string pack, mode = "file", shm_key = "0xA130";
    int state = 0;
    add_device_options(upgrade, o, binds, wrap);
    upgrade->add_option("pack", pack, "the ROM pack")->required()->check(CLI::ExistingFile);
    upgrade
        ->add_option("--mode", mode,
                     "file: /basic/bin/upgrader /tmp/pack; bare: with a second argument; "
                     "shm: through the shared upgrade memory")
        ->check(CLI::IsMember({"file", "bare", "shm"}));
    upgrade->add_option("--state", state, "state word of the shared upgrade memory (shm mode)");
    upgrade->add_option("--shm-key", shm_key, "key of the segment (shm mode)")
        ->check(CLI::IsMember({"0xA130", "0xa130", "0x1079B", "0x1079b"}));

    CLI::App* shell = app.add_subcommand("shell", "an interactive shell on the device");
    add_device_options(shell, o, binds, wrap);

    CLI::App* flash = app.add_subcommand("flash", "dump each partition of a kept device");
    std::string flash_dir, flash_out;
    flash->add_option("dir", flash_dir, "the device directory (--device of the runs)")->required();
    flash->add_option("--out", flash_out, "where the partition files go (default DIR/dump)");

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

    if (*flash) {
        return devsim::dump_flash(flash_dir, flash_out.empty() ? flash_dir + "/dump" : flash_out);
    }
    if (*shell) {
        if (shell->count("--timeout") == 0) {
            o.timeout = 0;
        }
        o.interactive = true;
        o.command = {"/bin/sh", "-i"};
    }
    if (!finish_options(o, binds, wrap)) {
        return 2;
    }
    if (*upgrade) {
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
