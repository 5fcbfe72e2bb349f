// The simulated device's hardware, served from one process outside the
// sandbox: the NOR flash with its ten MTD partitions, the boot environment,
// the misc device (watchdog, LED) and the key input device, as FUSE files,
// with the by-value misc requests answered through seccomp user notification.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/model/journal.h"
#include "tools/devsim/model/profile.h"
#include "tools/devsim/model/timeline.h"

namespace devsim {

struct PartitionStats {
    Region region;
    uint64_t erased_blocks, written_bytes, nor_violations;
    uint64_t read_requests, read_bytes;  // reads of /dev/mtdN and /dev/mtdblock/N
};

class DeviceModel {
  public:
    DeviceModel(const Profile& profile, Timeline& timeline);
    ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // state_dir: where the flash image and boot environment live (kept between
    // runs with --device); created from the profile when absent.
    bool open_state(const std::string& state_dir, std::string& error);
    // A device made from the profile for one run alone: its flash and boot
    // environment live in memory and go with the model.
    bool open_fresh_state(std::string& error);
    // Mounts a FUSE file system at mount_dir holding the device files
    // mtd0..mtd9, the folder mtdblock with 0..9, env, misc0, event0 (the
    // sandbox binds them to /dev/mtdN, /dev/mtdblock, /proc/avalanche/env,
    // /dev/misc0, /dev/input/event0) and serves it on its own threads. misc0 and event0 are
    // absent when the profile says the device is missing.
    bool start(const std::string& mount_dir, std::string& error);
    // start() in two steps: the mount and its threads, then the wait until
    // the mount answers (the kernel's INIT taken), which must come before
    // supervise. A caller may start the sandbox in between: its requests
    // wait in the kernel meanwhile.
    bool start_serving(const std::string& mount_dir, std::string& error);
    bool wait_until_up(std::string& error);
    // Join, flush state to state_dir, unmount; safe to call twice. With
    // keep_mount all but the unmount: a later stop() ends it, after the
    // caller has taken the mount away with the tree that holds it (one
    // unmount for both).
    void stop(bool keep_mount = false);
    // Called once when a power cut fires, synchronously on the thread of the
    // flash request that cut it, before that request is answered: the device
    // does nothing more after the cut. It must not call back into the model.
    void set_power_cut_handler(std::function<void()> fn);
    // The device is being ended: the flash requests the chip's time still
    // holds are answered at once, and every later one too. A process killed
    // inside a request the device serves dies only once it is answered, and
    // on the device clock that answer's time never comes while it waits.
    void answer_held_requests();
    // Before start(): every operation of the power-cut count done from then
    // on goes into the run's journal (journal.h), with its device times.
    void record_journal();
    // After stop(): the journal, its end the device's time now.
    Journal take_journal();
    // Before start(): a file "ctl" among the device files; each line written
    // to it is given to fn on the FUSE thread before the write returns.
    void set_control_handler(std::function<void(const std::string&)> fn);

    // seccomp user notification for the by-value misc requests: builds the
    // filter and installs it in the calling process (NO_NEW_PRIVS, filter,
    // the listener sent over socket_fd). It allocates: a child of fork() in a
    // process with threads builds the filter before the fork instead
    // (misc_filter.h: prepare_misc_filter, install_prepared_misc_filter).
    static bool install_misc_filter(int socket_fd);
    // parent: receive the listener and answer it on a model thread.
    bool supervise(int socket_fd, std::string& error);

    // The module sockets (file name under /var/ipc/ -> module). The filter
    // above also traps every connect; a connect to one of these is recorded
    // with its time, so that a message taken later is placed when it was sent.
    void set_ipc_sockets(std::map<std::string, int> names);
    // When process pid (host pid, the peer of an accepted connection) sent
    // its earliest message to the module not asked for yet; none when unseen.
    std::optional<Stamp> ipc_sent_at(int module, pid_t pid);

    std::vector<std::pair<std::string, std::string>> env() const;  // boot environment now
    PartitionStats stats(int index) const;
    std::string partition_sha256(
        int index) const;  // of the partition's current region in the flash image
    // Of the partition as the run found it (its region and bytes before the
    // run changed anything); worked out on first need.
    std::string partition_sha256_at_start(int index);
    // Works those out now, beside the device's start.
    void take_start_digests_in_background();
    std::vector<uint8_t> partition_bytes(int index) const;

    // Reads of /dev/input/event0 the device holds until their next key is due.
    size_t waiting_key_reads() const;
    // Waits until waiting_key_reads() == n, at most timeout_s: false if it never was.
    bool wait_for_waiting_key_reads(size_t n, double timeout_s) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
