// The device's producer of the shared upgrade memory, started as the
// device's command ahead of the program (produce_args, sandbox_plan.h).
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coordination/libupgrader.h"
#include "coordination/semctrl.h"
#include "tools/devsim/init/init.h"

namespace devsim {

// The device's producer of the shared upgrade memory: creates the segment,
// takes the memory semaphore, places the pack at offset 8 and the state word
// at offset 4, gives the semaphore back and starts the upgrader.
int produce_main(int argc, char** argv) {
    ProducePlan plan;
    std::string error;
    if (!parse_produce_args(argc, argv, plan, error)) {
        std::fprintf(stderr, "devsim-produce: %s\n", error.c_str());
        return 127;
    }
    const char* pack_path = plan.pack.c_str();
    const int state = plan.state;
    const int key = plan.key;
    std::FILE* f = std::fopen(pack_path, "rb");
    if (!f) {
        std::fprintf(stderr, "devsim-produce: cannot read %s\n", pack_path);
        return 127;
    }
    std::vector<char> pack(static_cast<size_t>(SHM_ROM_CAPACITY) + 1);
    size_t size = std::fread(pack.data(), 1, pack.size(), f);
    std::fclose(f);
    if (size > static_cast<size_t>(SHM_ROM_CAPACITY)) {
        std::fprintf(stderr,
                     "devsim-produce: the pack is larger than the %d bytes of the segment\n",
                     SHM_ROM_CAPACITY);
        return 127;
    }
    void* address = nullptr;
    if (key == SHM_KEY_UPGRADE) {
        address = libupd_get_share_memory();
    } else {
        int id = ::shmget(key, SHM_UPGRADE_SIZE, IPC_CREAT | 0666);
        address = id < 0 ? nullptr : libupd_attach_segment(id);
    }
    if (!address) {
        std::fprintf(stderr,
                     "devsim-produce: cannot create the shared upgrade memory (key 0x%X): %s\n",
                     key, std::strerror(errno));
        return 127;
    }
    int semid = binary_sem_create_key(SEM_KEY_MEMORY);
    if (semid < 0 || lock_binary_sem(semid) != 0) {
        std::fprintf(stderr, "devsim-produce: cannot take the memory semaphore: %s\n",
                     std::strerror(errno));
        return 127;
    }
    std::memcpy(libupd_get_rom_start_addr(address), pack.data(), size);
    libupd_set_state(address, state);
    unlock_binary_sem(semid);
    ::shmdt(address);
    std::fflush(stdout);
    std::vector<char*> command;
    for (std::string& word : plan.command) {
        command.push_back(word.data());
    }
    command.push_back(nullptr);
    ::execvp(command[0], command.data());
    std::fprintf(stderr, "devsim: cannot start %s in the device: %s\n", plan.command[0].c_str(),
                 std::strerror(errno));
    return 127;
}

}  // namespace devsim
