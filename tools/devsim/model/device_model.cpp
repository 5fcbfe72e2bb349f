// The device files of the simulated device, served by libfuse's low-level API
// on one thread of this process, and the seccomp supervisor that answers the
// misc device's by-value requests (the kernel cannot pass those to a FUSE
// file: it would copy from the value as if it were an address).
#define FUSE_USE_VERSION 35
#include "tools/devsim/model/device_model.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/input.h>
#include <mtd/mtd-abi.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "control/misc_device.h"
#include "tools/devsim/model/flash.h"
#include "tools/devsim/model/flash_timing.h"
#include "tools/devsim/model/ipc_connects.h"
#include "tools/devsim/model/misc_filter.h"

namespace devsim {

namespace {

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

// Inode numbers of the device files.
constexpr fuse_ino_t kRoot = 1, kMtd0 = 2, kMtdBlock0 = 12, kEnv = 22, kMisc = 23, kEvent = 24;
constexpr size_t kMaxEnvLine = 4096;

bool is_mtd(fuse_ino_t ino) {
    return ino >= kMtd0 && ino < kMtd0 + 10;
}
bool is_mtdblock(fuse_ino_t ino) {
    return ino >= kMtdBlock0 && ino < kMtdBlock0 + 10;
}

std::string hex_region(uint32_t base, Region r) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x,0x%08x", base + r.start, base + r.end);
    return text;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        if (!out.flush())
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

}  // namespace

struct DeviceModel::Impl {
    Impl(const Profile& p, Timeline& t)
        : profile(p),
          timeline(t),
          flash(profile, timeline),
          timing(profile.erase_ms_per_block, profile.write_us_per_kib) {
        // A dead device answers nobody: waiting key readers get EIO too.
        flash.set_power_cut_handler([this] {
            std::lock_guard<std::mutex> lock(mutex);
            fail_pending_locked(EIO);
        });
    }

    Profile profile;
    Timeline& timeline;
    Flash flash;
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
    size_t keys_recorded = 0;  // scripted events already put on the timeline
    double realtime_t0 = 0;    // wall-clock time of the timeline's t0

    int watchdog_seen = 0, led_seen = 0;

    fuse_session* session = nullptr;
    std::string mount_dir;
    int stop_fd = -1;
    bool stopping = false;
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
    std::atomic<bool> initialized{false}, loop_idle{false};
    FlashTiming timing;  // how long the chip takes (the profile's [timing])

    // --- state ---
    bool load_state(std::string& error);
    void save_env_locked();
    std::string env_text_locked() const;
    void apply_env_line(std::string line);
    void set_mtd_env_locked(int index, Region r);

    // --- FUSE helpers ---
    bool present(fuse_ino_t ino) const {
        if (ino == kMisc)
            return !profile.misc_missing;
        if (ino == kEvent)
            return !profile.input_missing;
        return ino == kRoot || is_mtd(ino) || is_mtdblock(ino) || ino == kEnv;
    }
    struct stat attr(fuse_ino_t ino) const;
    static const char* name_of(fuse_ino_t ino, char* buf, size_t size);

    // --- input ---
    void key_loop();
    bool reply_due_locked(PendingRead& p, double now);
    void fail_pending_locked(int error);

    // --- misc ---
    void misc_loop();
    void answer_misc(seccomp_notif* req, seccomp_notif_resp* resp);
};

// ---------------------------------------------------------------- state

bool DeviceModel::Impl::load_state(std::string& error) {
    if (mkdir(state_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create device directory " + state_dir + ": " + std::strerror(errno);
        return false;
    }
    if (!flash.open(state_dir + "/flash.img", error))
        return false;

    // The partition map, as moved by relocation requests of earlier runs.
    const std::string layout_path = state_dir + "/layout";
    std::string text;
    std::array<Region, 10> layout = profile.partitions;
    if (read_file(layout_path, text)) {
        std::istringstream in(text);
        for (int i = 0; i < 10; ++i) {
            unsigned long long s = 0, e = 0;
            std::string line;
            if (!std::getline(in, line) || std::sscanf(line.c_str(), "%llx %llx", &s, &e) != 2 ||
                s >= e || e > profile.flash_size) {
                error = "device directory " + state_dir + ": bad partition map in " + layout_path;
                return false;
            }
            layout[i] = Region{static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
        }
    }
    flash.set_layout(layout);

    std::lock_guard<std::mutex> lock(mutex);
    const std::string env_path = state_dir + "/env";
    if (read_file(env_path, text)) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t sep = line.find(' ');
            if (sep != std::string::npos)
                env.emplace_back(line.substr(0, sep), line.substr(sep + 1));
        }
    } else {
        env = profile.env;
        for (int i = 0; i < 10; ++i) {
            const std::string name = "mtd" + std::to_string(i);
            const bool given =
                std::any_of(env.begin(), env.end(), [&](const auto& v) { return v.first == name; });
            if (!given)
                env.emplace_back(name, hex_region(profile.cpu_base, layout[i]));
        }
        save_env_locked();
    }
    return true;
}

std::string DeviceModel::Impl::env_text_locked() const {
    std::string text;
    for (const auto& [name, value] : env)
        text += name + " " + value + "\n";
    return text;
}

void DeviceModel::Impl::save_env_locked() {
    if (state_dir.empty())
        return;
    write_file_atomic(state_dir + "/env", env_text_locked());
    std::string layout;
    for (const Region& r : flash.layout()) {
        char line[40];
        std::snprintf(line, sizeof line, "%08x %08x\n", r.start, r.end);
        layout += line;
    }
    write_file_atomic(state_dir + "/layout", layout);
}

void DeviceModel::Impl::set_mtd_env_locked(int index, Region r) {
    const std::string name = "mtd" + std::to_string(index), value = hex_region(profile.cpu_base, r);
    for (auto& v : env) {
        if (v.first == name) {
            v.second = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

// One line written to the boot environment: "name value" sets, "name" alone
// (or with nothing after the blank) clears. Called with mutex held.
void DeviceModel::Impl::apply_env_line(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return;  // an empty line changes nothing
    line.erase(0, start);
    const size_t sep = line.find_first_of(" \t");
    const std::string name = line.substr(0, sep);
    std::string value = sep == std::string::npos ? std::string() : line.substr(sep + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& v) { return v.first == name; });
    if (value.empty()) {
        if (it != env.end())
            env.erase(it);
        timeline.add("env", {{"name", name}, {"cleared", true}});
    } else {
        if (it != env.end()) {
            it->second = value;
        } else {
            env.emplace_back(name, value);
        }
        timeline.add("env", {{"name", name}, {"value", value}});
    }
    save_env_locked();
}

// ---------------------------------------------------------------- FUSE

const char* DeviceModel::Impl::name_of(fuse_ino_t ino, char* buf, size_t size) {
    if (is_mtd(ino)) {
        std::snprintf(buf, size, "mtd%d", static_cast<int>(ino - kMtd0));
    } else if (is_mtdblock(ino)) {
        std::snprintf(buf, size, "mtdblock%d", static_cast<int>(ino - kMtdBlock0));
    } else if (ino == kEnv) {
        return "env";
    } else if (ino == kMisc) {
        return "misc0";
    } else if (ino == kEvent) {
        return "event0";
    } else {
        return nullptr;
    }
    return buf;
}

struct stat DeviceModel::Impl::attr(fuse_ino_t ino) const {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_nlink = 1;
    // Device files date from the device's power-on.
    st.st_mtim.tv_sec = static_cast<time_t>(realtime_t0);
    st.st_atim = st.st_ctim = st.st_mtim;
    if (ino == kRoot) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0666;
        if (is_mtd(ino) || is_mtdblock(ino)) {
            const Region r =
                flash.region(static_cast<int>(is_mtd(ino) ? ino - kMtd0 : ino - kMtdBlock0));
            st.st_size = r.end - r.start;
        } else if (ino == kEnv) {
            std::lock_guard<std::mutex> lock(mutex);
            st.st_size = static_cast<off_t>(env_text_locked().size());
        }
    }
    return st;
}

namespace {

DeviceModel::Impl* impl_of(fuse_req_t req) {
    return static_cast<DeviceModel::Impl*>(fuse_req_userdata(req));
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* m = impl_of(req);
    if (parent != kRoot) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    char buf[16];
    for (fuse_ino_t ino = kMtd0; ino <= kEvent; ++ino) {
        const char* n = DeviceModel::Impl::name_of(ino, buf, sizeof buf);
        if (n != nullptr && std::strcmp(n, name) == 0 && m->present(ino)) {
            fuse_entry_param e{};
            e.ino = ino;
            e.attr = m->attr(ino);
            e.attr_timeout = 0;
            e.entry_timeout = 0;
            fuse_reply_entry(req, &e);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto* m = impl_of(req);
    if (!m->present(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = m->attr(ino);
    fuse_reply_attr(req, &st, 0);
}

// Truncation and mode changes are ignored: a shell redirection's O_TRUNC must
// not clear the boot environment, and devices have no length to change.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
    op_getattr(req, ino, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    auto* m = impl_of(req);
    if (ino != kRoot) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> out(size);
    size_t used = 0;
    char buf[16];
    off_t next = 0;
    for (fuse_ino_t i = kMtd0; i <= kEvent; ++i) {
        if (!m->present(i))
            continue;
        if (++next <= off)
            continue;
        struct stat st {};
        st.st_ino = i;
        st.st_mode = S_IFREG;
        const size_t need =
            fuse_add_direntry(req, out.data() + used, size - used,
                              DeviceModel::Impl::name_of(i, buf, sizeof buf), &st, next);
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, out.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* m = impl_of(req);
    if (!m->present(ino) || ino == kRoot) {
        fuse_reply_err(req, ino == kRoot ? EISDIR : ENOENT);
        return;
    }
    if (m->flash.dead()) {
        fuse_reply_err(req, EIO);
        return;
    }
    const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (ino == kEnv && writing && m->profile.env_write_refused) {
        fuse_reply_err(req, EACCES);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        DeviceModel::Impl::OpenFile f{ino, fi->flags, {}, {}, 0};
        if (ino == kEnv)
            f.env_text = m->env_text_locked();
        if (ino == kEvent) {
            // Like evdev: a reader sees the events that happen after it opened.
            const double now = m->timeline.now();
            const auto& keys = m->profile.keys;
            while (f.key_cursor < keys.size() && keys[f.key_cursor].at < now)
                ++f.key_cursor;
        }
        fi->fh = m->next_fh++;
        m->opens.emplace(fi->fh, std::move(f));
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* m = impl_of(req);
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        auto it = m->opens.find(fi->fh);
        if (it != m->opens.end()) {
            // A last line written without its line end still counts.
            if (ino == kEnv && !it->second.env_pending.empty() && !m->flash.dead()) {
                m->apply_env_line(it->second.env_pending);
            }
            m->opens.erase(it);
        }
    }
    fuse_reply_err(req, 0);
}

// The boot environment is bound into the device as a single file, a mount
// root that no path walk revalidates: the kernel keeps the file's length from
// its own bookkeeping, and busybox cat (sendfile) reads no further than that.
// So when a writer closes, hand the kernel the new text, which also sets the
// length: a variable the writer added is then seen by the next reader.
void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* m = impl_of(req);
    std::string text;
    bool writer = false;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        auto it = m->opens.find(fi->fh);
        if (ino == kEnv && it != m->opens.end() && (it->second.flags & O_ACCMODE) != O_RDONLY &&
            !m->flash.dead()) {
            if (!it->second.env_pending.empty()) {
                m->apply_env_line(it->second.env_pending);
                it->second.env_pending.clear();
            }
            writer = true;
            text = m->env_text_locked();
        }
    }
    if (writer) {
        fuse_bufvec data = FUSE_BUFVEC_INIT(text.size());
        data.buf[0].mem = text.data();
        fuse_lowlevel_notify_store(m->session, kEnv, 0, &data, FUSE_BUF_NO_SPLICE);
    }
    fuse_reply_err(req, 0);
}

void on_read_interrupt(fuse_req_t req, void* data) {
    auto* m = static_cast<DeviceModel::Impl*>(data);
    std::unique_lock<std::mutex> lock(m->mutex);
    auto it = std::find_if(m->pending.begin(), m->pending.end(),
                           [&](const auto& p) { return p.req == req; });
    if (it == m->pending.end())
        return;
    m->pending.erase(it);
    lock.unlock();
    fuse_reply_err(req, EINTR);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    auto* m = impl_of(req);
    if (m->flash.dead()) {
        fuse_reply_err(req, EIO);
        return;
    }
    if (is_mtd(ino) || is_mtdblock(ino)) {
        const int index = static_cast<int>(is_mtd(ino) ? ino - kMtd0 : ino - kMtdBlock0);
        std::vector<uint8_t> buf(size);
        const ssize_t n = m->flash.read(index, static_cast<uint64_t>(off), buf.data(), size);
        if (n < 0) {
            fuse_reply_err(req, static_cast<int>(-n));
        } else {
            fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        }
        return;
    }
    if (ino == kEnv) {
        std::unique_lock<std::mutex> lock(m->mutex);
        const std::string& text = m->opens[fi->fh].env_text;
        const size_t at = std::min(text.size(), static_cast<size_t>(off));
        const std::string part = text.substr(at, size);
        lock.unlock();
        fuse_reply_buf(req, part.data(), part.size());
        return;
    }
    if (ino == kEvent) {
        if (size < sizeof(input_event)) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        // An interrupt that came before this request was handed over: the
        // callback must not be registered (it would reply at once, inside
        // libfuse's hold of the request).
        if (fuse_req_interrupted(req)) {
            fuse_reply_err(req, EINTR);
            return;
        }
        std::unique_lock<std::mutex> lock(m->mutex);
        DeviceModel::Impl::PendingRead p{req, fi->fh, size, false};
        if (m->reply_due_locked(p, m->timeline.now()))
            return;
        if ((m->opens[fi->fh].flags & O_NONBLOCK) != 0) {
            lock.unlock();
            fuse_reply_err(req, EAGAIN);
            return;
        }
        m->pending.push_back(p);
        lock.unlock();
        // Until the callback is registered the key thread leaves p alone.
        // Interrupts are handled on this (the only FUSE) thread, so none can
        // come in between.
        fuse_req_interrupt_func(req, on_read_interrupt, m);
        lock.lock();
        for (auto& q : m->pending) {
            if (q.req == req)
                q.armed = true;
        }
        m->key_cv.notify_all();
        return;
    }
    fuse_reply_err(req, EINVAL);  // misc0 has nothing to read
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info* fi) {
    auto* m = impl_of(req);
    if (m->flash.dead()) {
        fuse_reply_err(req, EIO);
        return;
    }
    if (is_mtd(ino) || is_mtdblock(ino)) {
        const auto* data = reinterpret_cast<const uint8_t*>(buf);
        const ssize_t n =
            is_mtd(ino)
                ? m->flash.program(static_cast<int>(ino - kMtd0), off, data, size, fi->fh)
                : m->flash.replace(static_cast<int>(ino - kMtdBlock0), off, data, size, fi->fh);
        if (n < 0) {
            fuse_reply_err(req, static_cast<int>(-n));
            return;
        }
        // The block driver erases every block it touches before it programs.
        double seconds = m->timing.write_seconds(static_cast<uint64_t>(n));
        if (is_mtdblock(ino) && n > 0) {
            const uint64_t eb = m->profile.erase_block, first = static_cast<uint64_t>(off) / eb,
                           last = (static_cast<uint64_t>(off) + static_cast<uint64_t>(n) - 1) / eb;
            seconds += m->timing.erase_seconds(last - first + 1);
        }
        m->timing.answer_after(seconds,
                               [req, n] { fuse_reply_write(req, static_cast<size_t>(n)); });
        return;
    }
    if (ino == kEnv) {
        std::unique_lock<std::mutex> lock(m->mutex);
        std::string& pending = m->opens[fi->fh].env_pending;
        pending.append(buf, size);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            m->apply_env_line(line);
        }
        if (pending.size() > kMaxEnvLine) {
            pending.clear();
            lock.unlock();
            fuse_reply_err(req, EINVAL);
            return;
        }
        lock.unlock();
        fuse_reply_write(req, size);
        return;
    }
    fuse_reply_err(req, EINVAL);
}

// The argument record of a request that changes the flash: false (and the
// request answered) when it is short or the file is open for reading only.
template <typename Record>
bool changing_request_record(fuse_req_t req, int flags, const void* in_buf, size_t in_bufsz,
                             Record* record) {
    if (in_bufsz < sizeof *record) {
        fuse_reply_err(req, EFAULT);
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        fuse_reply_err(req, EPERM);
        return false;
    }
    std::memcpy(record, in_buf, sizeof *record);
    return true;
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info* fi, unsigned,
              const void* in_buf, size_t in_bufsz, size_t) {
    auto* m = impl_of(req);
    if (m->flash.dead()) {
        fuse_reply_err(req, EIO);
        return;
    }
    if (!is_mtd(ino)) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    const int index = static_cast<int>(ino - kMtd0);
    int flags;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        flags = m->opens[fi->fh].flags;
    }
    switch (cmd) {
        case MEMGETINFO: {
            const Region r = m->flash.region(index);
            mtd_info_user info{};
            info.type = MTD_NORFLASH;
            info.flags = MTD_CAP_NORFLASH;
            info.size = r.end - r.start;
            info.erasesize = m->profile.erase_block;
            info.writesize = 1;
            info.oobsize = 0;
            fuse_reply_ioctl(req, 0, &info, sizeof info);
            return;
        }
        case MEMERASE: {
            erase_info_user e{};
            if (!changing_request_record(req, flags, in_buf, in_bufsz, &e)) {
                return;
            }
            const int r = m->flash.erase(index, e.start, e.length);
            if (r < 0) {
                fuse_reply_err(req, -r);
            } else {
                m->timing.answer_after(m->timing.erase_seconds(e.length / m->profile.erase_block),
                                       [req] { fuse_reply_ioctl(req, 0, nullptr, 0); });
            }
            return;
        }
        case kMtdRelocateProbe:
            if (m->profile.relocation_supported) {
                fuse_reply_ioctl(req, 0, nullptr, 0);
            } else {
                fuse_reply_err(req, EINVAL);
            }
            return;
        case kMtdRelocate: {
            RelocationRecord rec{};
            if (!changing_request_record(req, flags, in_buf, in_bufsz, &rec)) {
                return;
            }
            const int r = m->flash.relocate(index, rec.offset, rec.size);
            if (r < 0) {
                fuse_reply_err(req, -r);
                return;
            }
            {
                // The boot loader's map follows the kernel's, so the next boot
                // (and the next read of the environment) sees the moved partition.
                std::lock_guard<std::mutex> lock(m->mutex);
                m->set_mtd_env_locked(index, m->flash.region(index));
                m->save_env_locked();
            }
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        }
        default:
            fuse_reply_err(req, ENOTTY);
    }
}

// The kernel is to send a shell redirection's truncation as a setattr, which
// op_setattr answers with the file's real length. With the atomic O_TRUNC of
// open the kernel would set its cached length to 0 itself, the redirection's
// write would leave it at the length of that one line, and every later read
// of the boot environment in the same run would be cut there.
void op_init(void* userdata, fuse_conn_info* conn) {
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    static_cast<DeviceModel::Impl*>(userdata)->initialized = true;
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.read = op_read;
    ops.write = op_write;
    ops.ioctl = op_ioctl;
    return ops;
}();

}  // namespace

// ---------------------------------------------------------------- input

// Replies to p with the scripted events that are due, as many whole events as
// fit; false when none is due yet. Called with mutex held.
bool DeviceModel::Impl::reply_due_locked(PendingRead& p, double now) {
    auto& f = opens[p.fh];
    const auto& keys = profile.keys;
    std::vector<input_event> out;
    while (f.key_cursor < keys.size() && keys[f.key_cursor].at <= now &&
           out.size() < p.size / sizeof(input_event)) {
        const Profile::Key& k = keys[f.key_cursor++];
        const double real = realtime_t0 + k.at;
        input_event ev{};
        ev.time.tv_sec = static_cast<time_t>(real);
        ev.time.tv_usec =
            static_cast<suseconds_t>((real - static_cast<double>(ev.time.tv_sec)) * 1e6);
        ev.type = k.type;
        ev.code = k.code;
        ev.value = k.value;
        out.push_back(ev);
    }
    if (out.empty())
        return false;
    fuse_reply_buf(p.req, reinterpret_cast<const char*>(out.data()),
                   out.size() * sizeof(input_event));
    return true;
}

void DeviceModel::Impl::key_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    const auto& keys = profile.keys;
    while (!stopping) {
        const double now = timeline.now();
        // Put the events that came due on the timeline, readers or not.
        while (keys_recorded < keys.size() && keys[keys_recorded].at <= now) {
            const Profile::Key& k = keys[keys_recorded++];
            size_t readers = 0;
            for (const auto& [fh, f] : opens)
                readers += f.ino == kEvent;
            timeline.add(
                "key",
                {{"type", k.type}, {"code", k.code}, {"value", k.value}, {"readers", readers}});
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->armed && reply_due_locked(*it, now)) {
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        if (keys_recorded < keys.size()) {
            const double wait = keys[keys_recorded].at - timeline.now();
            key_cv.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.0)));
        } else {
            key_cv.wait(lock);
        }
    }
}

void DeviceModel::Impl::fail_pending_locked(int error) {
    for (auto& p : pending)
        fuse_reply_err(p.req, error);
    pending.clear();
}

// ---------------------------------------------------------------- misc

void DeviceModel::Impl::answer_misc(seccomp_notif* req, seccomp_notif_resp* resp) {
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = 0;
    // Only requests on the misc device are ours; the same numbers on any other
    // file run as the kernel would run them.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(req->pid),
                  static_cast<int>(req->data.args[0]));
    // Without a request to our own FUSE server (AT_STATX_DONT_SYNC: the
    // kernel's inode numbers): a thread of this process waiting on its own
    // mount could never be ended if the server thread were gone.
    struct statx stx {};
    const bool ours =
        !profile.misc_missing && statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_INO, &stx) == 0 &&
        makedev(stx.stx_dev_major, stx.stx_dev_minor) == misc_dev && stx.stx_ino == kMisc;
    if (!ours) {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return;
    }
    if (flash.dead()) {
        resp->error = -EIO;
        return;
    }
    const uint32_t request = static_cast<uint32_t>(req->data.args[1]);
    const uint32_t value = static_cast<uint32_t>(req->data.args[2]);
    const bool watchdog = request == kMiscWatchdog;
    std::lock_guard<std::mutex> lock(mutex);
    int& seen = watchdog ? watchdog_seen : led_seen;
    const int refuse = watchdog ? profile.watchdog_refuse : profile.led_refuse;
    const bool refused = refuse < 0 || seen < refuse;
    ++seen;
    timeline.add(watchdog ? "watchdog" : "led", {{"value", value}, {"refused", refused}});
    if (refused)
        resp->error = -EIO;
}

// Answers every listener handed over by supervise(); a listener whose
// filtered tasks have all ended reports POLLHUP and is closed.
void DeviceModel::Impl::misc_loop() {
    seccomp_notif* req = nullptr;
    seccomp_notif_resp* resp = nullptr;
    if (seccomp_notify_alloc(&req, &resp) != 0)
        return;
    for (;;) {
        std::vector<pollfd> fds = {{misc_stop_fd, POLLIN, 0}, {misc_wake_fd, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int fd : listeners)
                fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0) {
            uint64_t n;
            if (read(misc_wake_fd, &n, sizeof n) < 0) {
                // Nothing to drain.
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            if ((fds[i].revents & POLLIN) != 0) {
                std::memset(req, 0, sizeof *req);
                if (seccomp_notify_receive(fd, req) != 0)
                    continue;  // the caller went away
                if (req->data.nr == SYS_connect && req->data.arch == seccomp_arch_native()) {
                    // Recorded before it runs: the sender is held until answered.
                    connects.record(static_cast<pid_t>(req->pid), req->data.args[1],
                                    req->data.args[2], timeline.now());
                    resp->id = req->id;
                    resp->val = 0;
                    resp->error = 0;
                    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                } else {
                    answer_misc(req, resp);
                }
                if (seccomp_notify_id_valid(fd, req->id) == 0)
                    seccomp_notify_respond(fd, resp);
            } else if (fds[i].revents != 0) {
                std::lock_guard<std::mutex> lock(mutex);
                listeners.erase(std::find(listeners.begin(), listeners.end(), fd));
                close(fd);
            }
        }
    }
    seccomp_notify_free(req, resp);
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

bool DeviceModel::start(const std::string& mount_dir, std::string& error) {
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
    m.loop_thread = std::thread([&m] {
        fuse_buf buf{};
        const int fd = fuse_session_fd(m.session);
        while (!fuse_session_exited(m.session)) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m.stop_fd, POLLIN, 0}};
            m.loop_idle = true;
            const int ready = poll(fds, 2, -1);
            m.loop_idle = false;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0)
                break;
            const int r = fuse_session_receive_buf(m.session, &buf);
            if (r == -EINTR || r == -EAGAIN)
                continue;
            if (r <= 0)
                break;
            fuse_session_process_buf(m.session, &buf);
        }
        std::free(buf.mem);
    });
    m.key_thread = std::thread([&m] { m.key_loop(); });
    m.misc_thread = std::thread([&m] { m.misc_loop(); });
    // Up when the loop has answered the kernel's INIT and waits again (ten
    // seconds at most: a server that does not answer is a setup error).
    for (int i = 0; i < 10000 && !(m.initialized && m.loop_idle); ++i) {
        usleep(1000);
    }
    if (!(m.initialized && m.loop_idle)) {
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
    return true;
}

void DeviceModel::stop() {
    Impl& m = *impl_;
    if (m.session == nullptr)
        return;
    // The misc thread first: telling a misc request from others stats the
    // caller's descriptor, which may be one of our files and needs the loop.
    const uint64_t one = 1;
    if (write(m.misc_stop_fd, &one, sizeof one) < 0) {
        // An eventfd cannot overflow with one write; nothing else to do.
    }
    if (m.misc_thread.joinable())
        m.misc_thread.join();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.stopping = true;
        m.key_cv.notify_all();
    }
    if (write(m.stop_fd, &one, sizeof one) < 0) {
    }
    if (m.loop_thread.joinable())
        m.loop_thread.join();
    if (m.key_thread.joinable())
        m.key_thread.join();
    m.timing.stop();  // answers what the chip still held, before the session goes
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.fail_pending_locked(EINTR);
        m.save_env_locked();
    }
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
    m.flash.flush();
    m.flash.join_power_cut();
}

void DeviceModel::set_power_cut_handler(std::function<void()> fn) {
    impl_->flash.set_power_cut_immediate(std::move(fn));
}

bool DeviceModel::install_misc_filter(int socket_fd) {
    MiscFilter filter;
    return prepare_misc_filter(filter) && install_prepared_misc_filter(filter, socket_fd);
}

bool DeviceModel::supervise(int socket_fd, std::string& error) {
    Impl& m = *impl_;
    if (m.session == nullptr) {
        error = "device model: start must come before supervise";
        return false;
    }
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC);
    cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
        error =
            "the device's misc-request filter could not be installed (seccomp user notification)";
        return false;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.listeners.push_back(fd);
    }
    const uint64_t one = 1;
    if (write(m.misc_wake_fd, &one, sizeof one) < 0) {
        // An eventfd write of one cannot fail here.
    }
    return true;
}

void DeviceModel::set_ipc_sockets(std::map<std::string, int> names) {
    impl_->connects.set_sockets(std::move(names));
}

std::optional<double> DeviceModel::ipc_sent_at(int module, pid_t pid) {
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
std::vector<uint8_t> DeviceModel::partition_bytes(int index) const {
    return impl_->flash.bytes(index);
}

}  // namespace devsim
