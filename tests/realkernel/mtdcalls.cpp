// mtdcalls: preloaded into the program in the VM, records each erase, write
// and read request it makes on an MTD device, with the kernel's answer, one
// line a request appended to $MTDCALLS_LOG:
//   erase N START LENGTH RESULT   write N BYTES RESULT   read N OFFSET BYTES RESULT
// (RESULT is the return value, or -errno). It changes nothing: every call
// goes on to the C library as it was made. The simulated device records the
// same requests in its timeline, so the two can be compared request by
// request, and the VM's run can be summed up as devsim sums up its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using IoctlFn = int (*)(int, unsigned long, void*);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

WriteFn real_write() {
    static WriteFn fn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    return fn;
}

// The partition number of an open /dev/mtdN, or -1.
int mtd_index(int fd) {
    char link[32], target[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    int index = -1;
    char rest = 0;
    return std::sscanf(target, "/dev/mtd%d%c", &index, &rest) == 1 ? index : -1;
}

void record(const char* fmt, ...) {
    const char* path = std::getenv("MTDCALLS_LOG");
    if (path == nullptr)
        return;
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    const int len = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    real_write()(fd, line, static_cast<size_t>(len));
    close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const ssize_t r = real_write()(fd, data, size);
    const int e = errno;
    const int index = mtd_index(fd);
    if (index >= 0)
        record("write %d %zu %zd\n", index, size, r < 0 ? -static_cast<ssize_t>(e) : r);
    errno = e;
    return r;
}

extern "C" ssize_t pread(int fd, void* out, size_t size, off_t offset) {
    static PreadFn fn = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
    const ssize_t r = fn(fd, out, size, offset);
    const int e = errno;
    const int index = mtd_index(fd);
    if (index >= 0)
        record("read %d %lld %zu %zd\n", index, static_cast<long long>(offset), size,
               r < 0 ? -static_cast<ssize_t>(e) : r);
    errno = e;
    return r;
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int r = fn(fd, request, arg);
    const int e = errno;
    if (static_cast<unsigned>(request) == static_cast<unsigned>(MEMERASE) && arg != nullptr) {
        const int index = mtd_index(fd);
        erase_info_user region{};
        std::memcpy(&region, arg, sizeof region);
        if (index >= 0)
            record("erase %d %u %u %d\n", index, region.start, region.length, r < 0 ? -e : r);
    }
    errno = e;
    return r;
}
