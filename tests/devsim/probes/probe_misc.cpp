// Inside the device: the foundation's misc-device operations.
//   watchdog  CloseWatchDog(0) then CloseWatchDog(1)
//   led       set_led(3)
//   thread    the LED thread in state 0 for 1.8 seconds
//   reboot    a line on stdout (not flushed), then the reboot request, as the
//             program does at its end
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/process_control.h"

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
        int r = std::system("/sbin/reboot");
        usleep(5000 * 1000);
        std::printf("reboot did not end the device: %d\n", r);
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
