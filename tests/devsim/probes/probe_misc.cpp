// Inside the device: the foundation's misc-device operations.
//   watchdog  CloseWatchDog(0) then CloseWatchDog(1)
//   led       set_led(3)
//   blinks N  the LED thread in state 0, its pauses cut short: "blinking" on
//             stdout after its first request, and after its Nth the period it
//             asked for and the end (N = 0: it blinks until the device ends)
//   thread    the LED thread in state 0 with its own pauses, for 1.8 seconds
//             (the length of a measurement of its period)
//   reboot    a line on stdout (not flushed), then the reboot request, as the
//             program does at its end
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/process_control.h"

namespace {

long g_blinks_wanted = 0;
std::atomic<long> g_blinks{0};
std::atomic<long> g_period_ms{0};
sem_t g_blinked;

// Runs after each LED request of the thread, in its place of the 400 ms sleep.
void count_blink(long period_ms) {
    g_period_ms.store(period_ms);
    const long n = ++g_blinks;
    if (n == 1) {
        static const char line[] = "blinking\n";
        (void)!::write(1, line, sizeof line - 1);
    }
    if (n == g_blinks_wanted) {
        sem_post(&g_blinked);
        for (;;) {
            pause();  // no request after the Nth
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    if (std::strcmp(argv[1], "watchdog") == 0) {
        int a = CloseWatchDog(0);
        int b = CloseWatchDog(1);
        std::printf("results=%d,%d\n", a, b);
    } else if (std::strcmp(argv[1], "led") == 0) {
        std::printf("result=%d\n", set_led(3));
    } else if (std::strcmp(argv[1], "reboot") == 0) {
        std::printf("before reboot\n");
        std::system("/sbin/reboot");
        // The reboot ends the device, this process with it.
        for (;;) {
            pause();
        }
    } else if (std::strcmp(argv[1], "blinks") == 0 && argc >= 3) {
        g_blinks_wanted = std::atol(argv[2]);
        sem_init(&g_blinked, 0, 0);
        led_state_thread_set_pause(count_blink);
        set_led_state(0);
        pthread_t t;
        pthread_create(&t, nullptr, led_state_thread, nullptr);
        while (sem_wait(&g_blinked) != 0) {
        }
        std::printf("blinks=%ld period_ms=%ld\n", g_blinks.load(), g_period_ms.load());
    } else if (std::strcmp(argv[1], "thread") == 0) {
        set_led_state(0);
        pthread_t t;
        pthread_create(&t, nullptr, led_state_thread, nullptr);
        usleep(1800 * 1000);
        std::printf("done\n");
    }
    std::fflush(stdout);
    _exit(0);
}
