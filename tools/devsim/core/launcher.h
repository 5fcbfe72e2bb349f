// The launch of the device's keeper (devsim-init __sandbox, keeper.h): its
// descriptors made (init's channel, the keeper's word, the filter's socket
// and memory file at the numbers sandbox_plan.h gives them; the console and
// standard error unless the terminal is the device's), and the keeper
// started with vfork, so that no copy of devsim's memory (the model's
// mappings and threads) is made for the few calls before its exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace devsim {

struct KeeperLaunch {
    std::vector<std::string> argv;  // the keeper's program first
    std::vector<std::string> env;
    std::vector<uint8_t> filter;  // the device's seccomp program (classic BPF)
    bool interactive = false;     // the terminal is the device's console
};

// devsim's ends of the keeper's descriptors.
struct Keeper {
    pid_t pid = -1;
    upg::UniqueFd channel;        // init's datagram channel
    upg::UniqueFd word;           // the keeper's word of init's pid
    upg::UniqueFd filter_socket;  // init sends the filter's listener here
    upg::UniqueFd console;        // the pseudo-terminal's master (none when interactive)
    upg::UniqueFd err;            // the keeper's and the device's standard error (idem)
    // The keeper's own ends, closed here once it has started.
    struct Ends {
        upg::UniqueFd channel, word, filter_socket, console, err, devnull;
    } ends;
};

// The keeper's descriptors, made while the device's filter is still being
// built; a set-up error when they cannot be.
Keeper keeper_descriptors(bool interactive);
// Starts the keeper with them; a set-up error when it cannot be.
void start_keeper(Keeper& keeper, const KeeperLaunch& launch);

// Init's host pid from the keeper's word; false when the keeper ended
// without one (it could not make the device, and said why on stderr).
bool read_init_pid(int word_fd, pid_t& init);

}  // namespace devsim
