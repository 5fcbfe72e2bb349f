#include "tools/devsim/model/misc_filter.h"

#include <linux/filter.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "control/misc_device.h"
#include "tools/devsim/model/clock_calls.h"
#include "tools/devsim/model/denied_calls.h"
#include "tools/devsim/support/filter_handoff.h"

namespace devsim {
namespace {

constexpr uint32_t kMiscWatchdog = static_cast<uint32_t>(MISC_IOCS_WATCHDOG);
constexpr uint32_t kMiscLed = static_cast<uint32_t>(MISC_IOCS_LED);

bool add_rules(scmp_filter_ctx ctx, bool device_clock, bool misc) {
    // The other architectures this kernel runs (a 32-bit x86 program in the
    // device): their system calls run too, and their misc requests are
    // answered by the same rules (a filter of the native architecture alone
    // kills a program of another on its first system call).
#if defined(__x86_64__)
    for (uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
        if (seccomp_arch_add(ctx, arch) != 0 && seccomp_arch_exist(ctx, arch) != 0) {
            return false;
        }
    }
#endif
    if (!add_denied_rules(ctx)) {
        return false;
    }
    if (!misc) {
        return true;
    }
    // MASKED_EQ: a request held in an int is sign-extended in the register.
    return seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, kMiscWatchdog)) == 0 &&
           seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, kMiscLed)) == 0 &&
           // Every connect: the supervisor notes when a module socket is
           // reached (the moment a message is sent) and lets it run.
           seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(connect), 0) == 0 &&
           (!device_clock || add_clock_rules(ctx));
}

}  // namespace

bool prepare_misc_filter(MiscFilter& out, bool device_clock, bool misc) {
    out.bpf.clear();
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        return false;
    }
    const upg::UniqueFd mem(::memfd_create("devsim-misc-filter", MFD_CLOEXEC));
    bool ok = mem && add_rules(ctx, device_clock, misc) &&
              seccomp_export_bpf(ctx, mem.get()) == 0 && ::lseek(mem.get(), 0, SEEK_SET) == 0;
    seccomp_release(ctx);
    uint8_t buffer[4096];
    while (ok) {
        const ssize_t n = ::read(mem.get(), buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.bpf.insert(out.bpf.end(), buffer, buffer + n);
    }
    return ok && !out.bpf.empty() && out.bpf.size() % sizeof(sock_filter) == 0;
}

bool install_prepared_misc_filter(const MiscFilter& filter, int socket_fd) {
    return install_filter_with_listener(filter.bpf.data(), filter.bpf.size(), socket_fd);
}

}  // namespace devsim
