// Inside the device: reads every clock, sleeps SECONDS (half with nanosleep,
// the rest with an absolute clock_nanosleep on the monotonic clock), reads
// them again and prints what each clock says passed, and whether the program
// was given the vDSO (through which clock reads never enter the kernel).
#include <sys/auxv.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Clock {
    const char* name;
    clockid_t id;
};

constexpr Clock kClocks[] = {{"realtime", CLOCK_REALTIME},
                             {"monotonic", CLOCK_MONOTONIC},
                             {"boottime", CLOCK_BOOTTIME},
                             {"realtime_coarse", CLOCK_REALTIME_COARSE},
                             {"monotonic_coarse", CLOCK_MONOTONIC_COARSE},
                             {"monotonic_raw", CLOCK_MONOTONIC_RAW},
                             {"tai", CLOCK_TAI}};
constexpr int kCount = sizeof kClocks / sizeof kClocks[0];

long long ns(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::atol(argv[1]) : 1;
    std::printf("vdso %d\n", getauxval(AT_SYSINFO_EHDR) != 0 ? 1 : 0);
    timespec before[kCount], after[kCount];
    for (int i = 0; i < kCount; ++i)
        clock_gettime(kClocks[i].id, &before[i]);
    timeval tv_before{}, tv_after{};
    gettimeofday(&tv_before, nullptr);
    const time_t time_before = time(nullptr);

    timespec half{seconds / 2, (seconds % 2) * 500000000L};
    nanosleep(&half, nullptr);
    timespec until = before[1];
    until.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }

    for (int i = 0; i < kCount; ++i)
        clock_gettime(kClocks[i].id, &after[i]);
    gettimeofday(&tv_after, nullptr);
    const time_t time_after = time(nullptr);
    for (int i = 0; i < kCount; ++i)
        std::printf("%s %lld\n", kClocks[i].name, ns(after[i]) - ns(before[i]));
    std::printf("gettimeofday %lld\n",
                (static_cast<long long>(tv_after.tv_sec) - tv_before.tv_sec) * 1000000LL +
                    (tv_after.tv_usec - tv_before.tv_usec));
    std::printf("time %lld\n", static_cast<long long>(time_after - time_before));
    return 0;
}
