// The device files of the simulated device, served by libfuse's low-level API
// on one thread of this process, and the seccomp supervisor that answers the
// misc device's by-value requests (the kernel cannot pass those to a FUSE
// file: it would copy from the value as if it were an address).
#define FUSE_USE_VERSION 35
#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/device_model_impl.h"

#include "tools/devsim/clock/quiet_probes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace devsim {

// The FUSE loop tells start() that it is up (INIT answered, waiting for the
// next request) or that it has ended.
void DeviceModel::Impl::announce_loop(bool ended) {
    {
        std::lock_guard<std::mutex> lock(up_mutex);
        (ended ? loop_ended : loop_up) = true;
    }
    up_cv.notify_all();
}

// ---------------------------------------------------------------- DeviceModel

DeviceModel::DeviceModel(const Profile& profile, Timeline& timeline)
    : impl_(new Impl(profile, timeline)) {}

DeviceModel::~DeviceModel() {
    stop();
    impl_->flash.join_power_cut();
}

bool DeviceModel::open_state(const std::string& state_dir, std::string& error) {
    impl_->state_dir = state_dir;
    if (!impl_->load_state(error))
        return false;
    impl_->state_open = true;
    return true;
}

bool DeviceModel::open_fresh_state(std::string& error) {
    impl_->state_dir.clear();
    if (!impl_->load_state(error))
        return false;
    impl_->state_open = true;
    return true;
}

void DeviceModel::answer_held_requests() {
    impl_->timing.stop();
}

void DeviceModel::record_journal() {
    impl_->flash.record_journal(&impl_->journal);
}

Journal DeviceModel::take_journal() {
    impl_->flash.record_journal(nullptr);
    Journal j = std::move(impl_->journal);
    impl_->journal = Journal{};
    j.end = std::max(impl_->timeline.now(), j.ops.empty() ? 0.0 : j.ops.back().end);
    return j;
}

bool DeviceModel::start(const std::string& mount_dir, std::string& error) {
    return start_serving(mount_dir, error) && wait_until_up(error);
}

bool DeviceModel::start_serving(const std::string& mount_dir, std::string& error) {
    Impl& m = *impl_;
    if (!m.state_open) {
        error = "device model: open_state must come before start";
        return false;
    }
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    m.realtime_t0 =
        static_cast<double>(rt.tv_sec) + static_cast<double>(rt.tv_nsec) * 1e-9 - m.timeline.now();

    // As root, allow_other lets a sandbox run the program under another user
    // id; the mount lies in the caller's private directory all the same.
    const char* argv[] = {"devsim", "-o",
                          geteuid() == 0 ? "fsname=devsim,subtype=devsim,allow_other"
                                         : "fsname=devsim,subtype=devsim"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    m.session = fuse_session_new(&args, &kOps, sizeof kOps, &m);
    fuse_opt_free_args(&args);
    if (m.session == nullptr) {
        error = "cannot create the FUSE session for the device files";
        return false;
    }
    if (fuse_session_mount(m.session, mount_dir.c_str()) != 0) {
        fuse_session_destroy(m.session);
        m.session = nullptr;
        error =
            "cannot mount the device files at " + mount_dir +
            " with FUSE: run as root, or install fuse3 (fusermount3) and give this user /dev/fuse";
        return false;
    }
    m.mount_dir = mount_dir;
    m.stop_fd = eventfd(0, EFD_CLOEXEC);
    m.misc_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m.misc_stop_fd = eventfd(0, EFD_CLOEXEC);
    m.stopping = false;
    m.threads_stopped = false;
    {
        std::lock_guard<std::mutex> lock(m.up_mutex);
        m.loop_up = m.loop_ended = false;
    }
    m.loop_thread = std::thread([&m] {
        fuse_buf buf{};
        const int fd = fuse_session_fd(m.session);
        bool announced = false;
        while (!fuse_session_exited(m.session)) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m.stop_fd, POLLIN, 0}};
            if (m.initialized && !announced) {
                announced = true;
                m.announce_loop(false);
            }
            const int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0)
                break;
            // The clock stands still while a request is taken and served.
            DeviceClock::Busy busy(m.timeline.clock());
            const int r = fuse_session_receive_buf(m.session, &buf);
            if (r == -EINTR || r == -EAGAIN)
                continue;
            if (r <= 0)
                break;
            fuse_session_process_buf(m.session, &buf);
        }
        std::free(buf.mem);
        m.announce_loop(true);
    });
    m.key_thread = std::thread([&m] { m.key_loop(); });
    m.misc_thread = std::thread([&m] { m.misc_loop(); });
    return true;
}

bool DeviceModel::wait_until_up(std::string& error) {
    Impl& m = *impl_;
    const std::string mount_dir = m.mount_dir;
    // Up when the loop has answered the kernel's INIT and waits again (ten
    // seconds at most: a server that does not answer is a setup error).
    bool up = false;
    {
        std::unique_lock<std::mutex> lock(m.up_mutex);
        m.up_cv.wait_for(lock, std::chrono::seconds(10),
                         [&m] { return m.loop_up || m.loop_ended; });
        up = m.loop_up && !m.loop_ended;
    }
    if (!up) {
        error = "the device files at " + mount_dir + " do not answer";
        stop();
        return false;
    }
    // The mount's device number, from the mount point itself: no lookup by
    // this process in its own FUSE file system, which it could never leave
    // if it were killed while the request was out (the sandbox finds a
    // server that does not answer soon enough).
    struct statx stx {};
    if (statx(AT_FDCWD, mount_dir.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0) {
        error = "the device files at " + mount_dir + " do not answer";
        stop();
        return false;
    }
    m.misc_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (m.timeline.clock().is_device()) {
        // No request of the device may wait in a queue while its time moves:
        // the FUSE device's and the listeners'. (One being served holds the
        // clock itself, see the loops.)
        m.timeline.clock().add_quiet_probe([&m](std::string& why) {
            if (m.queues_empty()) {
                return true;
            }
            why = "a flash, key or misc request queued";
            return false;
        });
    }
    return true;
}

bool DeviceModel::Impl::queues_empty() {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (session == nullptr || stopping)
            return true;  // the device is going
        fds.push_back(fuse_session_fd(session));
        fds.insert(fds.end(), listeners.begin(), listeners.end());
    }
    return !any_unread(fds, false);
}

void DeviceModel::stop(bool keep_mount) {
    Impl& m = *impl_;
    if (m.session == nullptr)
        return;
    if (!m.threads_stopped) {
        m.threads_stopped = true;
        // The misc thread first: telling a misc request from others stats the
        // caller's descriptor, which may be one of our files and needs the loop.
        const uint64_t one = 1;
        if (write(m.misc_stop_fd, &one, sizeof one) < 0) {
            // An eventfd cannot overflow with one write; nothing else to do.
        }
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            m.stopping = true;
        }
        if (m.misc_thread.joinable())
            m.misc_thread.join();
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            m.key_cv.notify_all();
        }
        if (write(m.stop_fd, &one, sizeof one) < 0) {
        }
        if (m.loop_thread.joinable())
            m.loop_thread.join();
        if (m.key_thread.joinable())
            m.key_thread.join();
        m.timeline.clock().cancel(m.key_timer);
        m.timing.stop();  // answers what the chip still held, before the session goes
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            m.fail_pending_locked(EINTR);  // (the state was saved with each change)
        }
        m.flash.flush();
    }
    if (keep_mount)
        return;
    // A mount already taken away with the tree that held it reads as gone
    // here, and is left as it is.
    fuse_session_unmount(m.session);
    fuse_session_destroy(m.session);
    m.session = nullptr;
    for (int fd : m.listeners)
        close(fd);
    m.listeners.clear();
    close(m.misc_wake_fd);
    m.misc_wake_fd = -1;
    close(m.misc_stop_fd);
    m.misc_stop_fd = -1;
    close(m.stop_fd);
    m.stop_fd = -1;
    m.flash.join_power_cut();
}

void DeviceModel::set_power_cut_handler(std::function<void()> fn) {
    impl_->flash.set_power_cut_immediate(std::move(fn));
}

void DeviceModel::set_control_handler(std::function<void(const std::string&)> fn) {
    impl_->on_control = std::move(fn);
}

void DeviceModel::set_ipc_sockets(std::map<std::string, int> names) {
    impl_->connects.set_sockets(std::move(names));
}

std::optional<Stamp> DeviceModel::ipc_sent_at(int module, pid_t pid) {
    return impl_->connects.take(module, pid);
}

std::vector<std::pair<std::string, std::string>> DeviceModel::env() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->env;
}

PartitionStats DeviceModel::stats(int index) const {
    return impl_->flash.stats(index);
}
std::string DeviceModel::partition_sha256(int index) const {
    return impl_->flash.sha256(index);
}
std::string DeviceModel::partition_sha256_at_start(int index) {
    return impl_->flash.start_sha256(index);
}
void DeviceModel::take_start_digests_in_background() {
    impl_->flash.take_start_digests_in_background();
}
std::vector<uint8_t> DeviceModel::partition_bytes(int index) const {
    return impl_->flash.bytes(index);
}

}  // namespace devsim
