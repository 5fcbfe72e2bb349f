// Inside the device: System V state through the semaphore module.
//   leave KEY SHMKEY  takes semaphore KEY (try-lock, no undo) and creates a
//                     4096-byte segment SHMKEY, both left behind
//   wait KEY          try-locks KEY, then waits for it; prints both results
//                     and the milliseconds waited
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coordination/semctrl.h"

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "leave") == 0) {
        int id = binary_sem_create_key(static_cast<int>(std::strtol(argv[2], nullptr, 0)));
        std::printf("trylock=%d\n", try_lock_binary_sem(id));
        std::printf("shm=%d\n", shmget(static_cast<int>(std::strtol(argv[3], nullptr, 0)), 4096,
                                       IPC_CREAT | 0666) >= 0);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "wait") == 0) {
        int id = binary_sem_create_key(static_cast<int>(std::strtol(argv[2], nullptr, 0)));
        std::printf("trylock=%d\n", try_lock_binary_sem(id));
        auto t0 = std::chrono::steady_clock::now();
        int r = lock_binary_sem(id);
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
        std::printf("lock=%d\nwaited_ms=%ld\n", r, ms);
        return 0;
    }
    return 2;
}
