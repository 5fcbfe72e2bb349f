// The device tests' fixture: devsim runs in a folder of the test's own, its
// report read back, and the events a test waits for while a device runs.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "reboot_cases.h"
#include "support/process.h"

namespace devsimtest {

class Device : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    static int entries(const std::string& d);
    std::string profile(const std::string& text);
    // Runs devsim; the report (when one was written) lands in report_.
    int devsim(std::vector<std::string> args, const std::vector<std::string>& env = {});
    pid_t start(std::vector<std::string> args, const std::vector<std::string>& env = {});
    int finish(pid_t pid);
    std::vector<std::string> stdout_lines() const;
    std::vector<nlohmann::json> events(const std::string& kind) const;
    // Runs one of the reboot cases (reboot_cases.h) under its profile.
    int run_reboot_case(const RebootCase& c);
    // As root: a copy of a program where nobody (uid 65534) may run it (the
    // build tree may lie where only root may go, a clone in /root).
    std::string copy_for_nobody(const std::string& program);
    // As root: devsim (a copy) run as nobody with the shell words args,
    // under a /dev/fuse node of the test's own, bound over the host's in a
    // mount namespace of the test's (the host's node is never touched).
    // The shell's status; its standard error in err_.
    int devsim_as_nobody(const std::string& args);

    testsupport::TempDir temp_{"devsim-test"};
    std::string dir_, tmp_, err_, out_;
    nlohmann::json report_;
    int profiles_ = 0;
};

// A sleep no other test process runs: "sleep 42NN.<pid>".
std::string sleep_cmd(int n);

// Host processes whose command line begins with the text (devsim's own
// command line, which holds the device's command, does not count).
int host_processes_with(const std::string& text);

// A FIFO of the test's folder, bound into the device at /up with bind(): the
// device's command writes a line to it once it has got where the test waits
// for it ("echo up >/up"). Its reading end is open before devsim starts, so
// the device's writer never blocks.
class DeviceSignal {
  public:
    // The FIFO is dir/name.
    explicit DeviceSignal(const std::string& dir, const std::string& name = "up");
    std::string bind() const { return path_ + ":/up"; }
    // The next line the device writes; "" when none came within the time.
    std::string line(int timeout_ms = 30000);
    // True once every writer has closed it (what they wrote is dropped);
    // false when one still holds it after the time.
    bool writers_gone(int timeout_ms = 30000);

  private:
    std::string path_, pending_;
    upg::UniqueFd fd_;
};

// While it lives, this test process is the reaper of what devsim leaves when
// it is killed (PR_SET_CHILD_SUBREAPER): its sandbox is reparented here, and
// the end of the sandbox is the exit of a child, an event this thread waits
// for with SIGCHLD blocked, instead of a state to look for in /proc.
class OrphanReaper {
  public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
    // Reaps children until none is left (start devsim after this object, and
    // wait for it first); false when some are still running after the time.
    bool all_gone(int timeout_ms = 30000);

  private:
    sigset_t old_mask_{};
};

}  // namespace devsimtest
