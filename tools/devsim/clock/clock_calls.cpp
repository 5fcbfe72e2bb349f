/*
 * Drives both the seccomp filter and the decoding of its notifications from one table of system
 * calls. add_clock_rules turns the entries into rules that notify the supervisor, with argument
 * conditions that leave out calls carrying no time-out. clock_call_info takes the architecture and
 * number of a notification and finds the entry again in a map made from the same table. An entry
 * added to kEntries therefore reaches both, and the map is built while the rules are added, so
 * later lookups only read it.
 */
#include "tools/devsim/clock/clock_calls.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace devsim {
namespace {

// The last three look at arguments, so a poll with -1 or a select with a null time-out, which
// waits without a limit, matches no rule here.
enum class Rule { always, non_negative_int, non_null, futex_wait };

// time_arg counts arguments from 0. Rule::always does not test it; the other rules do.
struct Entry {
    const char* name;
    ClockCall call;
    int time_arg;
    Rule rule;
    bool always_wide;  // the call's time fields are 64-bit on every architecture
};

// clang-format off
constexpr Entry kEntries[] = {
    {"clock_gettime",          ClockCall::get_time,        1, Rule::always, false},
    {"clock_gettime64",        ClockCall::get_time,        1, Rule::always, true},
    {"gettimeofday",           ClockCall::get_time_of_day, 0, Rule::always, false},
    {"time",                   ClockCall::time,            0, Rule::always, false},
    {"nanosleep",              ClockCall::sleep,           0, Rule::always, false},
    {"clock_nanosleep",        ClockCall::clock_sleep,     2, Rule::always, false},
    {"clock_nanosleep_time64", ClockCall::clock_sleep,     2, Rule::always, true},
    {"poll",                   ClockCall::poll_ms,         2, Rule::non_negative_int, false},
    {"epoll_wait",             ClockCall::poll_ms,         3, Rule::non_negative_int, false},
    {"epoll_pwait",            ClockCall::poll_ms,         3, Rule::non_negative_int, false},
    {"ppoll",                  ClockCall::wait_timespec,   2, Rule::non_null, false},
    {"ppoll_time64",           ClockCall::wait_timespec,   2, Rule::non_null, true},
    {"pselect6",               ClockCall::wait_timespec,   4, Rule::non_null, false},
    {"pselect6_time64",        ClockCall::wait_timespec,   4, Rule::non_null, true},
    {"epoll_pwait2",           ClockCall::wait_timespec,   3, Rule::non_null, true},
    {"futex",                  ClockCall::wait_timespec,   3, Rule::futex_wait, false},
    {"futex_time64",           ClockCall::wait_timespec,   3, Rule::futex_wait, true},
    {"semtimedop",             ClockCall::wait_timespec,   3, Rule::non_null, false},
    {"semtimedop_time64",      ClockCall::wait_timespec,   3, Rule::non_null, true},
    {"rt_sigtimedwait",        ClockCall::wait_timespec,   2, Rule::non_null, false},
    {"rt_sigtimedwait_time64", ClockCall::wait_timespec,   2, Rule::non_null, true},
    {"select",                 ClockCall::wait_timeval,    4, Rule::non_null, false},
    {"_newselect",             ClockCall::wait_timeval,    4, Rule::non_null, false},
    {"alarm",                  ClockCall::alarm,           0, Rule::non_null, false},
    {"setitimer",              ClockCall::set_timer,       1, Rule::non_null, false},
    {"timer_settime",          ClockCall::set_timer,       2, Rule::non_null, false},
    {"timer_settime64",        ClockCall::set_timer,       2, Rule::non_null, true},
    {"timerfd_settime",        ClockCall::set_timer,       2, Rule::non_null, false},
    {"timerfd_settime64",      ClockCall::set_timer,       2, Rule::non_null, true},
};
// clang-format on

constexpr uint32_t kArches[] = {SCMP_ARCH_NATIVE, SCMP_ARCH_X86, SCMP_ARCH_X32};

bool add_rule(scmp_filter_ctx ctx, int nr, const Entry& e) {
    const unsigned arg = static_cast<unsigned>(e.time_arg);
    switch (e.rule) {
        case Rule::always:
            return seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 0) == 0;
        case Rule::non_negative_int: {
            // Only bit 31, the sign of the int, is compared: 0 and 500 (0x1f4) match, -1
            // (0xffffffff) does not. The upper half of a 64-bit register is ignored too.
            const scmp_arg_cmp c = {arg, SCMP_CMP_MASKED_EQ, 0x80000000u, 0};
            return seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, nr, 1, &c) == 0;
        }
        case Rule::non_null: {
            // Serves pointers and alarm's count of seconds alike: alarm(0), which only cancels,
            // does not match.
            const scmp_arg_cmp c = {arg, SCMP_CMP_NE, 0, 0};
            return seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, nr, 1, &c) == 0;
        }
        case Rule::futex_wait:
            // FUTEX_WAIT and FUTEX_WAIT_BITSET (private or not, either clock)
            // with a time-out; every other futex call is no wait in time.
            for (uint64_t op : {0u, 9u}) {
                // The mask drops the private (128) and realtime (256) flags: 0x189 & 0x7f is 9.
                // Both comparisons of a rule must hold, so each operation needs a rule of its own.
                const scmp_arg_cmp c[2] = {{1, SCMP_CMP_MASKED_EQ, 0x7f, op},
                                           {arg, SCMP_CMP_NE, 0, 0}};
                if (seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, nr, 2, c) != 0) {
                    return false;
                }
            }
            return true;
    }
    return false;
}

using Table = std::map<std::pair<uint32_t, int>, ClockCallInfo>;

const Table& table() {
    static const Table t = [] {
        Table out;
        for (uint32_t arch : kArches) {
            // A notification names the real architecture, so libseccomp's native token is resolved
            // before it becomes part of the key.
            const uint32_t real_arch = arch == SCMP_ARCH_NATIVE ? seccomp_arch_native() : arch;
            for (const Entry& e : kEntries) {
                const int nr = seccomp_syscall_resolve_name_arch(real_arch, e.name);
                if (nr < 0) {
                    continue;  // not a call of this architecture
                }
                ClockCallInfo info;
                info.call = e.call;
                // On 32-bit x86 the name decides: clock_gettime has 32-bit fields there,
                // clock_gettime64 has 64-bit ones.
                info.wide = e.always_wide || real_arch != SCMP_ARCH_X86;
                info.time_arg = e.time_arg;
                info.name = e.name;
                // emplace keeps the first entry of a key, so on a 32-bit x86 host the second pass
                // over that architecture changes nothing.
                out.emplace(std::make_pair(real_arch, nr), info);
            }
        }
        return out;
    }();
    return t;
}

}  // namespace

bool add_clock_rules(scmp_filter_ctx ctx) {
    for (const Entry& e : kEntries) {
        const int nr = seccomp_syscall_resolve_name(e.name);
        // Other negative numbers are kept: on x86-64 clock_gettime64 resolves to a negative pseudo
        // number, which libseccomp still translates for a 32-bit x86 part of the filter.
        if (nr == __NR_SCMP_ERROR) {
            continue;  // unknown to this libseccomp
        }
        if (!add_rule(ctx, nr, e)) {
            return false;
        }
    }
    (void)table();  // built here, before any fork: it allocates
    return true;
}

// A pair outside the table gives the default info, whose call is ClockCall::none.
ClockCallInfo clock_call_info(uint32_t arch, int nr) {
    const Table& t = table();
    auto it = t.find(std::make_pair(arch, nr));
    return it == t.end() ? ClockCallInfo{} : it->second;
}

}  // namespace devsim
