// What the parts of the device model share: the device files' inode numbers
// and request codes, and DeviceModel::Impl, whose member functions are defined
// by device: boot_env.cpp (the kept state and the boot environment),
// device_files.cpp (the FUSE files: flash, env, misc, input), input.cpp (the
// key device's scripted events), misc_supervisor.cpp (the by-value misc
// requests through seccomp) and device_model.cpp (start and stop).
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse_lowlevel.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/misc_device.h"
#include "tools/devsim/clock/clock_calls.h"
#include "tools/devsim/clock/device_clock.h"
#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/flash.h"
#include "tools/devsim/model/flash_timing.h"
#include "tools/devsim/model/ipc_connects.h"

namespace devsim {

// The misc driver's requests as the program running in the simulator (the
// native build) encodes them.
constexpr uint32_t kMiscWatchdog = MISC_IOCS_WATCHDOG;
constexpr uint32_t kMiscLed = MISC_IOCS_LED;
// The device kernel's relocation requests on an MTD char device.
constexpr uint32_t kMtdRelocate = _IOW('M', 17, uint64_t);       // {offset, size}
constexpr uint32_t kMtdRelocateProbe = _IOR('M', 18, uint32_t);  // null argument

struct RelocationRecord {
    uint32_t offset, size;
};

// Inode numbers of the device files. The block devices are in a folder of
// their own, as /dev/mtdblock/ is on the device (the sandbox binds it whole).
constexpr fuse_ino_t kRoot = 1, kMtd0 = 2, kMtdBlock0 = 12, kEnv = 22, kMisc = 23, kEvent = 24,
                     kMtdBlockDir = 25, kCtl = 26;
constexpr size_t kMaxEnvLine = 4096;

inline bool is_mtd(fuse_ino_t ino) {
    return ino >= kMtd0 && ino < kMtd0 + 10;
}
inline bool is_mtdblock(fuse_ino_t ino) {
    return ino >= kMtdBlock0 && ino < kMtdBlock0 + 10;
}

struct DeviceModel::Impl {
    Impl(const Profile& p, Timeline& t)
        : profile(p),
          timeline(t),
          flash(profile, timeline),
          timing(t.clock(), profile.erase_ms_per_block, profile.write_us_per_kib) {
        // A dead device answers nobody: waiting key readers get EIO too.
        flash.set_power_cut_handler([this] {
            std::lock_guard<std::mutex> lock(mutex);
            fail_pending_locked(EIO);
        });
    }

    Profile profile;
    Timeline& timeline;
    Flash flash;
    Journal journal;  // what record_journal() asked for (under the flash's lock while it runs)
    std::string state_dir;
    bool state_open = false;

    mutable std::mutex mutex;  // everything below
    std::vector<std::pair<std::string, std::string>> env;

    struct OpenFile {
        fuse_ino_t ino;
        int flags;
        std::string env_text;     // env: the text as it was at open
        std::string env_pending;  // env: a written line not yet ended
        size_t key_cursor = 0;    // event0: next scripted event for this reader
    };
    std::map<uint64_t, OpenFile> opens;
    uint64_t next_fh = 1;

    // event0 reads waiting for their next event (deferred replies).
    struct PendingRead {
        fuse_req_t req;
        uint64_t fh;
        size_t size;
        bool armed;  // the interrupt callback is registered: the key thread may reply
    };
    std::vector<PendingRead> pending;
    std::condition_variable key_cv;
    // Told whenever a read is armed in or leaves `pending`: what
    // wait_for_waiting_key_reads() waits on.
    std::condition_variable pending_cv;
    size_t keys_recorded = 0;            // scripted events already put on the timeline
    size_t key_timer_for = SIZE_MAX;     // the key whose time the clock will wake the loop at
    DeviceClock::TimerId key_timer = 0;  // taken back at stop()
    double realtime_t0 = 0;              // wall-clock time of the timeline's t0

    int watchdog_seen = 0, led_seen = 0;
    // The simulator's control file: each line written, as it is written.
    std::function<void(const std::string&)> on_control;

    fuse_session* session = nullptr;
    std::string mount_dir;
    int stop_fd = -1;
    bool stopping = false;
    bool threads_stopped = false;  // stop() has joined them (the mount may stay)
    std::thread loop_thread, key_thread, misc_thread;
    std::vector<int> listeners;  // seccomp listeners being answered
    int misc_wake_fd = -1;       // tells the misc thread of a new listener
    int misc_stop_fd = -1;       // ends the misc thread (before the FUSE loop: it stats our files)
    dev_t misc_dev = 0;
    IpcConnects connects;  // connects to the module sockets, trapped by the same filter
    // The kernel's INIT was answered / the FUSE loop waits for the next
    // request: start() returns only then, so that a fork right after it (the
    // sandbox, whose child allocates before exec) never meets the loop
    // thread in the middle of its work.
    std::atomic<bool> initialized{false};
    bool loop_up = false, loop_ended = false;  // under up_mutex, for start()
    std::mutex up_mutex;
    std::condition_variable up_cv;
    void announce_loop(bool ended);
    FlashTiming timing;  // how long the chip takes (the profile's [timing])

    // --- state ---
    // private_copy: the state's flash image copied on write and nothing
    // written back to state_dir (a replay's device in memory).
    bool load_state(std::string& error, bool private_copy = false);
    void save_env_locked();
    std::string env_text_locked() const;
    void apply_env_line(std::string line);
    void set_env_locked(const std::string& name, const std::string& value);
    void set_mtd_env_locked(int index, Region r);
    int relocate(int index, uint32_t flash_offset, uint32_t size);

    // --- FUSE helpers ---
    bool present(fuse_ino_t ino) const {
        if (ino == kMisc)
            return !profile.misc_missing;
        if (ino == kEvent)
            return !profile.input_missing;
        if (ino == kCtl)
            return static_cast<bool>(on_control);
        return ino == kRoot || ino == kMtdBlockDir || is_mtd(ino) || is_mtdblock(ino) ||
               ino == kEnv;
    }
    struct stat attr(fuse_ino_t ino) const;
    // The name in its folder: the root, or kMtdBlockDir for the block devices.
    static const char* name_of(fuse_ino_t ino, char* buf, size_t size);
    static fuse_ino_t folder_of(fuse_ino_t ino) { return is_mtdblock(ino) ? kMtdBlockDir : kRoot; }
    static bool is_folder(fuse_ino_t ino) { return ino == kRoot || ino == kMtdBlockDir; }

    // --- input ---
    void key_loop();
    void serve_due_keys_locked();
    bool reply_due_locked(PendingRead& p, double now);
    void fail_pending_locked(int error);
    size_t waiting_reads_locked() const;

    bool queues_empty();  // the device clock's probe: no request waits to be taken

    // --- misc ---
    void misc_loop();
    void answer_misc(seccomp_notif* req, seccomp_notif_resp* resp);
    bool answer_clock(int fd, const ClockCallInfo& info, seccomp_notif* req,
                      seccomp_notif_resp* resp);
};

// The FUSE operations of the device files (device_files.cpp).
extern const fuse_lowlevel_ops kOps;

}  // namespace devsim
