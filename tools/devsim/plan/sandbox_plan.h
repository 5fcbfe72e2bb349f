// What devsim tells the device's keeper and init (devsim-init), and what the
// keeper tells back: the descriptors the keeper is started with, the plan
// of the device's sandbox and of its init, the word of init's pid, and how a
// keeper that could not make the device ends. devsim writes the plans and
// devsim-init reads them with the serialiser below, so that neither side
// spells an argument or a number the other must match.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace devsim {

// The roles of devsim-init's binary, its argv[1].
inline constexpr char kSandboxRole[] = "__sandbox";  // the keeper
inline constexpr char kProduceRole[] = "__produce";  // the shared-memory producer

// The keeper's descriptors beside 0 to 2.
inline constexpr int kChannelFd = 3;       // init's datagram channel to devsim
inline constexpr int kKeeperWordFd = 4;    // the keeper's word of init's pid (keeper_word)
inline constexpr int kFilterSocketFd = 5;  // init sends the seccomp filter's listener here
inline constexpr int kFilterFd = 6;        // the memory file holding the filter (filter_handoff.h)

// A semaphore another program of the device holds from power-on.
struct HeldSemaphore {
    int key = 0;
    int value = 0;
};

// What the device's init does: its semaphores, how it treats a reboot, and
// the command it starts.
struct InitPlan {
    bool reboot_does_nothing = false;
    bool console = false;  // the terminal is the device's console
    bool wait_go = false;  // the device clock: the command waits for devsim's "go"
    std::vector<HeldSemaphore> holds;
    std::vector<std::string> command;  // argv in the device; never empty
};

// A bind of a host path: into the run folder (target relative to it), at a
// path of the device, or read-only at its own path.
struct HostBind {
    std::string source, target;
    bool read_only = false;
};

struct HostLink {
    std::string target, path;  // a link of the device's root at path
};

// The device's sandbox, as the keeper makes it (keeper.cpp, device_tree.cpp).
struct SandboxPlan {
    std::string run;                     // the run folder, as the host names it (free of links)
    unsigned uid = 0, gid = 0;           // the host's user and group of the device's root; never 0
    std::vector<HostLink> links;         // the host's /lib links
    std::vector<HostBind> host_folders;  // read-only, at their own path (the host's /lib folders)
    std::vector<HostBind> run_binds;     // into the run folder's places
    std::vector<HostBind> device_binds;  // at a path of the device
    InitPlan init;
};

// The keeper's argv after argv[0]: "__sandbox" and the plan.
std::vector<std::string> sandbox_args(const SandboxPlan& plan);
// The plan from the keeper's whole argv; false (error set) for a bad one.
bool parse_sandbox_args(int argc, char* const* argv, SandboxPlan& plan, std::string& error);

// The device's shared-memory producer, started as the device's command
// ahead of the program: the pack it places in the segment and how.
struct ProducePlan {
    std::string pack;  // device path of the pack
    int state = 0;
    int key = 0;
    std::vector<std::string> command;  // what it execs then; never empty
};

// The producer's argv, from the program on ("/run/devsim/init __produce ...").
std::vector<std::string> produce_args(const ProducePlan& plan);
bool parse_produce_args(int argc, char* const* argv, ProducePlan& plan, std::string& error);

// The keeper's word of init's host pid, on kKeeperWordFd.
std::string keeper_word(pid_t init);
// Whether text holds a whole word yet; init's pid from it (false for none).
bool keeper_word_complete(const std::string& text);
bool parse_keeper_word(const std::string& text, pid_t& init);

// How a keeper that could not make the device ends (its exit status, before
// init ran): devsim tells the engineer what to change from it.
enum class SetupFault : int {
    none = 0,
    other = 1,             // the reason is in the keeper's line on stderr
    root_not_a_mount = 3,  // the host's / is not a mount point (a chroot)
    namespaces = 4,        // the user, PID or mount namespace could not be made
    bad_plan = 127,
};
// What to do about a fault, for devsim's set-up error.
std::string setup_fault_hint(int keeper_exit_status, bool as_root);

}  // namespace devsim
