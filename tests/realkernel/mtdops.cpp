// mtdops: runs MTD character-device operations and prints one line per
// operation with what the kernel answered (return value, errno, a digest of
// the bytes read). The same static binary runs in a VM on a real kernel's MTD
// driver and inside the simulated device, and the two transcripts are compared
// line by line: any difference is a place where the simulator's flash does
// not behave as the kernel's.
//
//   mtdops script FILE            the operations of FILE, one a line
//   mtdops random SEED COUNT N..  COUNT random sequences on partitions N..
//
// Script lines ('#' starts a comment, "case NAME" starts a case):
//   open N ro|rw|wo    close    info    infotype    relocprobe    procmtd
//   digest    erase START LEN    unlock START LEN    seek OFF set|cur|end
//   write LEN BYTE|rand    read LEN    pread LEN OFF
// Numbers may be decimal or 0x-hexadecimal, and "end", "end-K", "end+K",
// "eb", "eb+K" and "eb-K" stand for the open partition's size and erase block.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint64_t fnv64(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

// splitmix64: the same sequence from the same seed on every machine.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

std::string errno_name(int e) {
    switch (e) {
        case EINVAL:
            return "EINVAL";
        case EPERM:
            return "EPERM";
        case EBADF:
            return "EBADF";
        case ENOSPC:
            return "ENOSPC";
        case EFAULT:
            return "EFAULT";
        case ENOTTY:
            return "ENOTTY";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case EROFS:
            return "EROFS";
        case EIO:
            return "EIO";
        case ENOENT:
            return "ENOENT";
        case EACCES:
            return "EACCES";
        case ENXIO:
            return "ENXIO";
        case ENODEV:
            return "ENODEV";
        default:
            return "errno" + std::to_string(e);
    }
}

std::string failed() {
    return "-1 " + errno_name(errno);
}

std::string bytes_text(const uint8_t* p, size_t n) {
    char buf[40];
    if (n <= 8) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", p[i]);
            s += buf;
        }
        return s;
    }
    std::snprintf(buf, sizeof buf, "fnv %016llx", static_cast<unsigned long long>(fnv64(p, n)));
    return buf;
}

// One open partition: its descriptor, what MEMGETINFO said of it, and the
// file position as the answers so far have moved it.
struct Open {
    int fd = -1;
    uint64_t size = 0, erasesize = 0;
    uint64_t pos = 0;
    // The bytes as they must be now (random sequences only): a write lands
    // only where it clears bits, so NOR and plain overwriting agree.
    std::vector<uint8_t> shadow;
};

bool parse_number(const std::string& t, const Open& o, uint64_t& out) {
    auto based = [&](const std::string& name, uint64_t base) -> int {
        if (t.compare(0, name.size(), name) != 0)
            return 0;
        const std::string rest = t.substr(name.size());
        if (rest.empty()) {
            out = base;
            return 1;
        }
        if (rest[0] != '+' && rest[0] != '-')
            return 0;
        char* end = nullptr;
        const uint64_t k = std::strtoull(rest.c_str() + 1, &end, 0);
        if (*end != '\0')
            return -1;
        out = rest[0] == '+' ? base + k : base - k;
        return 1;
    };
    for (const auto& [name, base] : {std::pair<std::string, uint64_t>{"end", o.size},
                                     std::pair<std::string, uint64_t>{"eb", o.erasesize}}) {
        const int r = based(name, base);
        if (r != 0)
            return r > 0;
    }
    char* end = nullptr;
    out = std::strtoull(t.c_str(), &end, 0);
    return !t.empty() && *end == '\0';
}

std::string do_info(Open& o) {
    mtd_info_user info{};
    if (ioctl(o.fd, MEMGETINFO, &info) != 0)
        return failed();
    o.size = info.size;
    o.erasesize = info.erasesize;
    char buf[160];
    std::snprintf(buf, sizeof buf, "size 0x%x erasesize 0x%x writesize %u oobsize %u", info.size,
                  info.erasesize, info.writesize, info.oobsize);
    return buf;
}

// What kind of device the driver says it is, apart from its sizes.
std::string do_info_type(const Open& o) {
    mtd_info_user info{};
    if (ioctl(o.fd, MEMGETINFO, &info) != 0)
        return failed();
    char buf[64];
    std::snprintf(buf, sizeof buf, "type %u flags 0x%x", info.type, info.flags);
    return buf;
}

// The device kernel's own request that asks whether partitions can be
// moved, _IOR('M', 18, 4 bytes), made as the program makes it: no argument.
std::string do_relocation_probe(const Open& o) {
    return ioctl(o.fd, _IOR('M', 18, uint32_t), nullptr) != 0 ? failed() : "0";
}

std::string do_open(Open& o, int index, const std::string& mode) {
    if (o.fd >= 0)
        close(o.fd);
    const int flags = mode == "ro" ? O_RDONLY : mode == "wo" ? O_WRONLY : O_RDWR;
    const std::string path = "/dev/mtd" + std::to_string(index);
    o = Open{};
    o.fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (o.fd < 0)
        return failed();
    mtd_info_user info{};
    if (ioctl(o.fd, MEMGETINFO, &info) == 0) {
        o.size = info.size;
        o.erasesize = info.erasesize;
    }
    return "0";
}

std::string do_erase(Open& o, uint64_t start, uint64_t len, bool track) {
    erase_info_user e{static_cast<uint32_t>(start), static_cast<uint32_t>(len)};
    if (ioctl(o.fd, MEMERASE, &e) != 0)
        return failed();
    if (track) {
        for (uint64_t i = start; i < start + len && i < o.shadow.size(); ++i)
            o.shadow[i] = 0xFF;
    }
    return "0";
}

std::string do_unlock(Open& o, uint64_t start, uint64_t len) {
    erase_info_user e{static_cast<uint32_t>(start), static_cast<uint32_t>(len)};
    return ioctl(o.fd, MEMUNLOCK, &e) != 0 ? failed() : "0";
}

std::string do_seek(Open& o, int64_t off, const std::string& whence) {
    const int w = whence == "cur" ? SEEK_CUR : whence == "end" ? SEEK_END : SEEK_SET;
    const off_t r = lseek(o.fd, static_cast<off_t>(off), w);
    if (r < 0)
        return failed();
    o.pos = static_cast<uint64_t>(r);
    return "0x" + [&] {
        char b[24];
        std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(r));
        return std::string(b);
    }();
}

std::string do_write(Open& o, std::vector<uint8_t> data, bool track) {
    const ssize_t n = ::write(o.fd, data.data(), data.size());
    if (n < 0)
        return failed();
    if (track) {
        for (ssize_t i = 0; i < n && o.pos + static_cast<uint64_t>(i) < o.shadow.size(); ++i)
            o.shadow[o.pos + static_cast<uint64_t>(i)] = data[static_cast<size_t>(i)];
    }
    o.pos += static_cast<uint64_t>(n);
    return std::to_string(n);
}

std::string do_pread(const Open& o, uint64_t len, uint64_t at) {
    std::vector<uint8_t> buf(len);
    const ssize_t n = ::pread(o.fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0)
        return failed();
    return std::to_string(n) + " " + bytes_text(buf.data(), static_cast<size_t>(n));
}

std::string do_read(Open& o, uint64_t len, bool track) {
    std::vector<uint8_t> buf(len);
    const ssize_t n = ::read(o.fd, buf.data(), buf.size());
    if (n < 0)
        return failed();
    std::string s = std::to_string(n) + " " + bytes_text(buf.data(), static_cast<size_t>(n));
    // What the sequence put there, or a word that says it did not hold.
    if (track && o.pos + static_cast<uint64_t>(n) <= o.shadow.size() &&
        std::memcmp(buf.data(), o.shadow.data() + o.pos, static_cast<size_t>(n)) != 0)
        s += " (not what was written)";
    o.pos += static_cast<uint64_t>(n);
    return s;
}

// The whole partition through pread, so the position stays where it is.
std::string do_digest(Open& o) {
    std::vector<uint8_t> all(o.size);
    size_t got = 0;
    while (got < all.size()) {
        const ssize_t n = pread(o.fd, all.data() + got, all.size() - got, static_cast<off_t>(got));
        if (n < 0)
            return failed();
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return std::to_string(got) + " " + bytes_text(all.data(), got);
}

std::vector<std::string> proc_mtd() {
    std::vector<std::string> lines;
    std::ifstream in("/proc/mtd");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (lines.empty())
        lines.push_back("(no /proc/mtd)");
    return lines;
}

std::vector<uint8_t> pattern(uint64_t len, const std::string& what, uint64_t pos) {
    std::vector<uint8_t> data(len);
    if (what == "rand") {
        Rng r{pos * 31 + len};
        for (auto& b : data)
            b = static_cast<uint8_t>(r.next());
    } else {
        std::memset(data.data(), static_cast<int>(std::strtoul(what.c_str(), nullptr, 16)), len);
    }
    return data;
}

// One script line; the answer, or an empty string for a line that is not an
// operation.
std::string run_line(Open& o, const std::string& line) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    uint64_t x = 0, y = 0;
    const bool have_a = parse_number(a, o, x), have_b = parse_number(b, o, y);
    if (op == "open")
        return do_open(o, static_cast<int>(x), b);
    if (op == "procmtd") {
        std::string all;
        for (const std::string& l : proc_mtd())
            all += (all.empty() ? "" : " | ") + l;
        return all;
    }
    if (o.fd < 0)
        return "no partition open";
    if (op == "close") {
        const int r = close(o.fd);
        o.fd = -1;
        return r == 0 ? "0" : failed();
    }
    if (op == "info")
        return do_info(o);
    if (op == "infotype")
        return do_info_type(o);
    if (op == "relocprobe")
        return do_relocation_probe(o);
    if (op == "pread" && have_a && have_b)
        return do_pread(o, x, y);
    if (op == "digest")
        return do_digest(o);
    if (op == "erase" && have_a && have_b)
        return do_erase(o, x, y, false);
    if (op == "unlock" && have_a && have_b)
        return do_unlock(o, x, y);
    if (op == "seek") {
        int64_t off = 0;
        if (!a.empty() && a[0] == '-')
            off = -static_cast<int64_t>(std::strtoull(a.c_str() + 1, nullptr, 0));
        else if (have_a)
            off = static_cast<int64_t>(x);
        return do_seek(o, off, b);
    }
    if (op == "write" && have_a)
        return do_write(o, pattern(x, b, o.pos), false);
    if (op == "read" && have_a)
        return do_read(o, x, false);
    return "bad line";
}

int run_script(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "mtdops: cannot read %s\n", path);
        return 2;
    }
    Open o;
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        if (line.compare(0, 5, "case ") == 0) {
            std::printf("%s\n", line.c_str());
            continue;
        }
        const std::string answer = run_line(o, line);
        std::printf("  %s => %s\n", line.c_str(), answer.c_str());
        if (answer == "bad line" || answer == "no partition open") {
            std::fprintf(stderr, "mtdops: %s: %s\n", path, line.c_str());
            return 2;  // a script fault, not an answer of the driver
        }
    }
    if (o.fd >= 0)
        close(o.fd);
    return 0;
}

// An offset near the places where the driver decides something: the start,
// erase-block boundaries, the end and just past it; else anywhere.
uint64_t edge_offset(Rng& r, const Open& o) {
    const uint64_t blocks = o.size / o.erasesize;
    switch (r.below(6)) {
        case 0:
            return 0;
        case 1:
            return r.below(blocks + 1) * o.erasesize;
        case 2:
            return o.size - r.below(17);
        case 3:
            return o.size + r.below(3);
        case 4:
            return r.below(blocks) * o.erasesize + o.erasesize - r.below(17);
        default:
            return r.below(o.size);
    }
}

uint64_t edge_length(Rng& r, const Open& o) {
    switch (r.below(5)) {
        case 0:
            return r.below(3);
        case 1:
            return 1 + r.below(64);
        case 2:
            return o.erasesize * (1 + r.below(2));
        case 3:
            return r.below(3000);
        default:
            return o.erasesize - r.below(5) + r.below(5);
    }
}

// One random operation of a sequence; its line and its answer.
std::string random_op(Rng& r, Open& o) {
    char line[96];
    switch (r.below(5)) {
        case 0: {  // aligned erases (the unaligned ones are an edge row of their own)
            const uint64_t blocks = o.size / o.erasesize;
            const uint64_t start = r.below(blocks + 1) * o.erasesize;
            const uint64_t len = r.below(3) * o.erasesize;
            std::snprintf(line, sizeof line, "erase 0x%llx 0x%llx", (unsigned long long)start,
                          (unsigned long long)len);
            return std::string(line) + " => " + do_erase(o, start, len, true);
        }
        case 1: {
            // Past the end is an edge row of its own: the simulated device's
            // file system cannot refuse it.
            const uint64_t at = std::min(edge_offset(r, o), o.size);
            std::snprintf(line, sizeof line, "seek 0x%llx set", (unsigned long long)at);
            return std::string(line) + " => " + do_seek(o, static_cast<int64_t>(at), "set");
        }
        case 2:
        case 3: {
            // Writes of 0 bytes too are an edge row of their own.
            const uint64_t len = std::max<uint64_t>(1, edge_length(r, o));
            std::vector<uint8_t> data(len);
            for (uint64_t i = 0; i < len; ++i) {
                // Only bits the partition still has set are cleared: legal NOR
                // programming, the same bytes on any MTD driver.
                const uint64_t at = o.pos + i;
                const uint8_t now = at < o.shadow.size() ? o.shadow[at] : 0xFF;
                data[i] = static_cast<uint8_t>(r.next()) & now;
            }
            std::snprintf(line, sizeof line, "write 0x%llx at 0x%llx", (unsigned long long)len,
                          (unsigned long long)o.pos);
            return std::string(line) + " => " + do_write(o, std::move(data), true);
        }
        default: {
            const uint64_t len = edge_length(r, o);
            std::snprintf(line, sizeof line, "read 0x%llx at 0x%llx", (unsigned long long)len,
                          (unsigned long long)o.pos);
            return std::string(line) + " => " + do_read(o, len, true);
        }
    }
}

int run_random(uint64_t seed, uint64_t count, const std::vector<int>& parts) {
    Rng r{seed};
    for (uint64_t k = 0; k < count; ++k) {
        const int index = parts[r.below(parts.size())];
        Open o;
        std::printf("sequence %llu on mtd%d: open => %s\n", (unsigned long long)k, index,
                    do_open(o, index, "rw").c_str());
        if (o.fd < 0 || o.erasesize == 0)
            return 1;
        // Every sequence starts from an erased partition, so that its shadow
        // knows every byte.
        std::printf("  erase all => %s\n", do_erase(o, 0, o.size, false).c_str());
        o.shadow.assign(o.size, 0xFF);
        const uint64_t ops = 4 + r.below(12);
        for (uint64_t i = 0; i < ops; ++i)
            std::printf("  %s\n", random_op(r, o).c_str());
        std::printf("  digest => %s\n", do_digest(o).c_str());
        close(o.fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "script") == 0)
        return run_script(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "random") == 0) {
        std::vector<int> parts;
        for (int i = 4; i < argc; ++i)
            parts.push_back(std::atoi(argv[i]));
        return run_random(std::strtoull(argv[2], nullptr, 0), std::strtoull(argv[3], nullptr, 0),
                          parts);
    }
    std::fprintf(stderr, "usage: mtdops script FILE | mtdops random SEED COUNT N...\n");
    return 2;
}
