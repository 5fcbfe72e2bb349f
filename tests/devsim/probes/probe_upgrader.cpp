// Installed as /basic/bin/upgrader: shows what the device's software handed
// over. No argument: the shared upgrade memory, found as the program finds it,
// read through the shared-memory module (state word, the memory semaphore, a
// digest of the whole ROM area). With arguments: argv and the file's digest.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdio>

#include "coordination/libupgrader.h"
#include "coordination/semctrl.h"
#include "coordination/share_memory.h"

static uint64_t fnv1a(const unsigned char* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 1) {
        std::printf("argv0=%s\n", argv[0]);
        std::printf("alt_segment=%d\n", shmget(SHM_KEY_UPGRADE_ALT, 0, 0) >= 0);
        void* address = get_share_memory();
        if (!address) {
            std::printf("no segment\n");
            return 1;
        }
        int semid = get_sem_by_key(SEM_KEY_MEMORY);
        std::printf("memsem_trylock=%d\n", try_lock_binary_sem(semid));
        std::printf("state=%d\n", libupd_get_state(address));
        std::printf("rom_fnv=%016llx\n",
                    static_cast<unsigned long long>(
                        fnv1a(static_cast<const unsigned char*>(libupd_get_rom_start_addr(address)),
                              SHM_ROM_CAPACITY)));
        return 0;
    }
    for (int i = 0; i < argc; ++i) {
        std::printf("argv%d=%s\n", i, argv[i]);
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::printf("cannot open %s\n", argv[1]);
        return 1;
    }
    static unsigned char buf[1 << 20];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::printf("file_fnv=%016llx size=%zu\n", static_cast<unsigned long long>(fnv1a(buf, n)), n);
    return 0;
}
