// cuse-stand-in: the device's two kernel files that a stock kernel lacks,
// served in the VM through CUSE (character devices in user space), for the
// program's file mode on the real kernel's MTD driver:
//
//   cuse-stand-in misc0 LOG        /dev/misc0: the watchdog and LED requests,
//                                  by value; each recorded, answered 0
//   cuse-stand-in env TEXT LOG     /dev/avalanche_env (bound over
//                                  /proc/avalanche/env): the boot environment
//                                  kept in the file TEXT, read as its text,
//                                  written a "name value" line at a time
//
// Each request is appended to LOG ("watchdog V", "led V", "env NAME VALUE",
// "env NAME cleared") before it is answered, so that LOG holds the device's
// requests in the order the program made them. The rules are the simulated
// device's: a line sets its variable (kept in its place, a new one at the
// end), a name alone clears it, a reader sees the text as it was when it
// opened. The program runs once the device node exists: the first process
// returns when it does, and the server goes on in the background.
//
// Written against the kernel's FUSE protocol directly (linux/fuse.h), so that
// it builds static for either architecture without libfuse.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/misc_device.h"

namespace {

// The misc device's requests, in the encoding of the architecture built for.
constexpr uint32_t kWatchdog = static_cast<uint32_t>(MISC_IOCS_WATCHDOG);
constexpr uint32_t kLed = static_cast<uint32_t>(MISC_IOCS_LED);

struct Server {
    int fd = -1;
    std::string kind, text_path, log_path;
    std::map<uint64_t, std::string> snapshots;  // per open file: the text left to read
    std::map<uint64_t, std::string> pending;    // per open file: a line not yet ended
    uint64_t next_fh = 1;
};

void append(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) {
        // Nothing to do: the log is for the comparison, the device goes on.
    }
    close(fd);
}

std::string read_text(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

void write_text(const std::string& path, const std::string& text) {
    const std::string fresh = path + ".new";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (ok)
        rename(fresh.c_str(), path.c_str());
}

// One written line of the boot environment, by the simulated device's rule.
void apply_env_line(Server& s, std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return;
    line.erase(0, start);
    const size_t sep = line.find_first_of(" \t");
    const std::string name = line.substr(0, sep);
    std::string value = sep == std::string::npos ? std::string() : line.substr(sep + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    std::vector<std::pair<std::string, std::string>> env;
    const std::string text = read_text(s.text_path);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string l = text.substr(at, nl - at);
        const size_t sp = l.find(' ');
        if (sp != std::string::npos)
            env.emplace_back(l.substr(0, sp), l.substr(sp + 1));
        at = nl + 1;
    }
    bool found = false;
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it->first != name)
            continue;
        found = true;
        if (value.empty()) {
            env.erase(it);
        } else {
            it->second = value;
        }
        break;
    }
    if (!found && !value.empty())
        env.emplace_back(name, value);
    std::string out;
    for (const auto& [n, v] : env)
        out += n + " " + v + "\n";
    write_text(s.text_path, out);
    append(s.log_path, "env " + name + " " + (value.empty() ? "cleared" : value));
}

void reply(const Server& s, uint64_t unique, int error, const void* body, size_t size) {
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(sizeof h + size);
    h.error = -error;
    h.unique = unique;
    std::vector<char> out(sizeof h + size);
    std::memcpy(out.data(), &h, sizeof h);
    if (size)
        std::memcpy(out.data() + sizeof h, body, size);
    if (write(s.fd, out.data(), out.size()) < 0) {
        // The kernel has dropped the request (interrupted): nothing to answer.
    }
}

void on_init(Server& s, const fuse_in_header& h, const char* body) {
    cuse_init_in in{};
    std::memcpy(&in, body, sizeof in);
    cuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = 31;
    // By-value requests need the unrestricted form: the value arrives as the
    // argument itself, not as an address to copy from.
    out.flags = CUSE_UNRESTRICTED_IOCTL;
    out.max_read = out.max_write = 65536;
    const std::string info = "DEVNAME=" + std::string(s.kind == "env" ? "avalanche_env" : "misc0");
    std::vector<char> body_out(sizeof out + info.size() + 1, 0);
    std::memcpy(body_out.data(), &out, sizeof out);
    std::memcpy(body_out.data() + sizeof out, info.data(), info.size());
    reply(s, h.unique, 0, body_out.data(), body_out.size());
}

void on_request(Server& s, const fuse_in_header& h, const char* body) {
    switch (h.opcode) {
        case FUSE_OPEN: {
            fuse_open_out out{};
            out.fh = s.next_fh++;
            out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE;
            if (s.kind == "env")
                s.snapshots[out.fh] = read_text(s.text_path);
            reply(s, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_READ: {
            fuse_read_in in{};
            std::memcpy(&in, body, sizeof in);
            // A character device is a stream (CUSE gives no offset): each
            // read takes what the last one left.
            std::string& text = s.snapshots[in.fh];
            const size_t n = std::min<size_t>(text.size(), in.size);
            reply(s, h.unique, s.kind == "env" ? 0 : EINVAL, text.data(), n);
            text.erase(0, n);
            return;
        }
        case FUSE_WRITE: {
            fuse_write_in in{};
            std::memcpy(&in, body, sizeof in);
            if (s.kind != "env") {
                reply(s, h.unique, EINVAL, nullptr, 0);
                return;
            }
            std::string& p = s.pending[in.fh];
            p.append(body + sizeof in, in.size);
            size_t nl;
            while ((nl = p.find('\n')) != std::string::npos) {
                apply_env_line(s, p.substr(0, nl));
                p.erase(0, nl + 1);
            }
            fuse_write_out out{};
            out.size = in.size;
            reply(s, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_IOCTL: {
            fuse_ioctl_in in{};
            std::memcpy(&in, body, sizeof in);
            const char* what = in.cmd == kWatchdog ? "watchdog" : in.cmd == kLed ? "led" : nullptr;
            if (s.kind != "misc0" || what == nullptr) {
                reply(s, h.unique, ENOTTY, nullptr, 0);
                return;
            }
            append(s.log_path, std::string(what) + " " + std::to_string(in.arg));
            fuse_ioctl_out out{};
            reply(s, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_RELEASE: {
            fuse_release_in in{};
            std::memcpy(&in, body, sizeof in);
            // A last line without its line end still counts.
            if (!s.pending[in.fh].empty())
                apply_env_line(s, s.pending[in.fh]);
            s.pending.erase(in.fh);
            s.snapshots.erase(in.fh);
            reply(s, h.unique, 0, nullptr, 0);
            return;
        }
        case FUSE_FLUSH:
            reply(s, h.unique, 0, nullptr, 0);
            return;
        case FUSE_INTERRUPT:
        case FUSE_FORGET:
            return;  // no answer is expected
        default:
            reply(s, h.unique, ENOSYS, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Server s;
    if (argc == 3 && std::strcmp(argv[1], "misc0") == 0) {
        s.kind = "misc0";
        s.log_path = argv[2];
    } else if (argc == 4 && std::strcmp(argv[1], "env") == 0) {
        s.kind = "env";
        s.text_path = argv[2];
        s.log_path = argv[3];
    } else {
        std::fprintf(stderr, "usage: cuse-stand-in misc0 LOG | cuse-stand-in env TEXT LOG\n");
        return 2;
    }
    s.fd = open("/dev/cuse", O_RDWR | O_CLOEXEC);
    if (s.fd < 0) {
        std::perror("cuse-stand-in: /dev/cuse");
        return 1;
    }
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    const pid_t child = fork();
    if (child > 0) {  // returns once the device node is there
        close(ready[1]);
        char c = 0;
        const bool up = read(ready[0], &c, 1) == 1;
        return up ? 0 : 1;
    }
    close(ready[0]);
    std::vector<char> buf(65536 + 4096);
    bool initialised = false;
    for (;;) {
        const ssize_t n = read(s.fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return n < 0 ? 1 : 0;
        fuse_in_header h{};
        std::memcpy(&h, buf.data(), sizeof h);
        const char* body = buf.data() + sizeof h;
        if (!initialised && h.opcode == CUSE_INIT) {
            // The kernel adds the device, its node in /dev included, while
            // it takes this answer.
            on_init(s, h, body);
            initialised = true;
            if (write(ready[1], "r", 1) != 1)
                return 1;
            close(ready[1]);
            continue;
        }
        on_request(s, h, body);
    }
}
