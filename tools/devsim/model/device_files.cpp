// The device files as FUSE serves them: /dev/mtdN and /dev/mtdblock/N over the
// flash (mtdN and mtdblock/N in the mount), /proc/avalanche/env, /dev/misc0
// and /dev/input/event0.
#include "tools/devsim/model/device_model_impl.h"

#include <fcntl.h>
#include <linux/input.h>
#include <mtd/mtd-abi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim {

// ---------------------------------------------------------------- FUSE

const char* DeviceModel::Impl::name_of(fuse_ino_t ino, char* buf, size_t size) {
    if (is_mtd(ino)) {
        std::snprintf(buf, size, "mtd%d", static_cast<int>(ino - kMtd0));
    } else if (is_mtdblock(ino)) {
        std::snprintf(buf, size, "%d", static_cast<int>(ino - kMtdBlock0));
    } else if (ino == kEnv) {
        return "env";
    } else if (ino == kMisc) {
        return "misc0";
    } else if (ino == kEvent) {
        return "event0";
    } else if (ino == kCtl) {
        return "ctl";
    } else if (ino == kMtdBlockDir) {
        return "mtdblock";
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
    if (is_folder(ino)) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = ino == kRoot ? 3 : 2;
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

// The entry of a device file: the names never change while the model runs,
// so the kernel may keep them (the sandbox's binds look each up more than
// once); sizes do (a relocation), so the attributes are asked for every time.
fuse_entry_param entry_of(const DeviceModel::Impl& m, fuse_ino_t ino) {
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = m.attr(ino);
    e.attr_timeout = 0;
    e.entry_timeout = 86400;
    return e;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* m = impl_of(req);
    char buf[16];
    for (fuse_ino_t ino = kMtd0; ino <= kCtl; ++ino) {
        const char* n = DeviceModel::Impl::name_of(ino, buf, sizeof buf);
        if (n != nullptr && DeviceModel::Impl::folder_of(ino) == parent &&
            std::strcmp(n, name) == 0 && m->present(ino)) {
            const fuse_entry_param e = entry_of(*m, ino);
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

// A folder's entries; with plus, each with its entry as a lookup gives it,
// so that one request tells the kernel every name of the folder (init binds
// them all, one after another).
void read_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    auto* m = impl_of(req);
    if (!DeviceModel::Impl::is_folder(ino)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> out(size);
    size_t used = 0;
    char buf[16];
    off_t next = 0;
    for (fuse_ino_t i = kMtd0; i <= kCtl; ++i) {
        if (!m->present(i) || DeviceModel::Impl::folder_of(i) != ino)
            continue;
        if (++next <= off)
            continue;
        const char* name = DeviceModel::Impl::name_of(i, buf, sizeof buf);
        size_t need = 0;
        if (plus) {
            const fuse_entry_param e = entry_of(*m, i);
            need = fuse_add_direntry_plus(req, out.data() + used, size - used, name, &e, next);
        } else {
            struct stat st {};
            st.st_ino = i;
            st.st_mode = DeviceModel::Impl::is_folder(i) ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry(req, out.data() + used, size - used, name, &st, next);
        }
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, out.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    read_folder(req, ino, size, off, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    read_folder(req, ino, size, off, true);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* m = impl_of(req);
    if (!m->present(ino) || DeviceModel::Impl::is_folder(ino)) {
        fuse_reply_err(req, DeviceModel::Impl::is_folder(ino) ? EISDIR : ENOENT);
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
    m->pending_cv.notify_all();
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
        m->pending_cv.notify_all();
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
            m->flash.time_last_ops(m->timeline.now(), m->timeline.now());
            fuse_reply_err(req, static_cast<int>(-n));
            return;
        }
        // The block driver erases every block it touches before it programs.
        double seconds = m->timing.write_seconds(static_cast<uint64_t>(n));
        if (is_mtdblock(ino) && n > 0) {
            const uint64_t eb = m->profile.erase_block_of(static_cast<int>(ino - kMtdBlock0)),
                           first = static_cast<uint64_t>(off) / eb,
                           last = (static_cast<uint64_t>(off) + static_cast<uint64_t>(n) - 1) / eb;
            seconds += m->timing.erase_seconds(last - first + 1);
        }
        const FlashTiming::Span span = m->timing.answer_after(
            seconds, [req, n] { fuse_reply_write(req, static_cast<size_t>(n)); });
        m->flash.time_last_ops(span.start, span.end);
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
            if (m->flash.dead()) {  // the power went with that line
                lock.unlock();
                fuse_reply_err(req, EIO);
                return;
            }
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
    if (ino == kCtl) {
        // Each whole line is handed on before the write returns: the record
        // takes its place among the device's acts as the writer made it.
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            std::string& pending = m->opens[fi->fh].env_pending;
            pending.append(buf, size);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            if (pending.size() > kMaxEnvLine)
                pending.clear();
        }
        for (const std::string& line : lines)
            m->on_control(line);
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
            info.erasesize = m->profile.erase_block_of(index);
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
                m->flash.time_last_ops(m->timeline.now(), m->timeline.now());
                fuse_reply_err(req, -r);
            } else {
                const FlashTiming::Span span = m->timing.answer_after(
                    m->timing.erase_seconds(e.length / m->profile.erase_block_of(index)),
                    [req] { fuse_reply_ioctl(req, 0, nullptr, 0); });
                m->flash.time_last_ops(span.start, span.end);
            }
            return;
        }
        case MEMLOCK:
        case MEMUNLOCK: {
            // Requests the MTD core knows: refused on a read-only open like
            // the other changing ones, else answered that the chip's driver
            // has no lock bits, as the kernel answers for such a chip.
            erase_info_user e{};
            if (changing_request_record(req, flags, in_buf, in_bufsz, &e)) {
                fuse_reply_err(req, EOPNOTSUPP);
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
            const int r = m->relocate(index, rec.offset, rec.size);
            if (r < 0) {
                fuse_reply_err(req, -r);
                return;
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

}  // namespace

extern const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.open = op_open;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.read = op_read;
    ops.write = op_write;
    ops.ioctl = op_ioctl;
    return ops;
}();

}  // namespace devsim
