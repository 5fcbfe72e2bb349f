/*
 * Finds or creates the System V upgrade segment, attaches it, and reaches its state word and ROM
 * area at fixed offsets from the attached address. Both look-ups, here and in share_memory.cpp,
 * end in libupd_attach_segment. The state and ROM accessors need the non-null address it returned.
 */
#include "coordination/libupgrader.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>

#include "logging/rl_log.h"

void* libupd_attach_segment(int shmid, size_t* segment_size) {
    if (segment_size != nullptr) {
        *segment_size = 0;
    }
    shmid_ds ds{};
    // A failed status query does not stop the attach; the caller then gets an address with a size
    // of 0.
    if (shmctl(shmid, IPC_STAT, &ds) == 0) {
        rl_log_info("Size of memory segment is %d\n", static_cast<int>(ds.shm_segsz));
        rl_log_info("Numbre of attaches %d\n", static_cast<int>(ds.shm_nattch));
        if (segment_size != nullptr) {
            *segment_size = ds.shm_segsz;
        }
    } else {
        rl_log_info("shmctl() call failed\n");
    }
    void* address = shmat(shmid, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, which becomes null here.
    if (address == reinterpret_cast<void*>(-1)) {
        rl_log_info("shmat failed\n");
        if (segment_size != nullptr) {
            *segment_size = 0;
        }
        return nullptr;
    }
    rl_log_info("Memory attached at %X\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)));
    return address;
}

void* libupd_get_share_memory(size_t* segment_size) {
    if (segment_size != nullptr) {
        *segment_size = 0;
    }
    // Size 0 without IPC_CREAT matches an existing segment of any size, so it may be smaller than
    // SHM_UPGRADE_SIZE.
    int id = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (id == -1) {
        id = shmget(SHM_KEY_UPGRADE, SHM_UPGRADE_SIZE, IPC_CREAT | 0666);
    }
    if (id == -1) {
        return nullptr;
    }
    return libupd_attach_segment(id, segment_size);
}

// The state word is written by another process; copy it out rather than
// alias the segment as an int.
int libupd_get_state(void* address) {
    int state = 0;
    std::memcpy(&state, static_cast<char*>(address) + SHM_STATE_OFFSET, sizeof state);
    return state;
}

void libupd_set_state(void* address, int state) {
    std::memcpy(static_cast<char*>(address) + SHM_STATE_OFFSET, &state, sizeof state);
}

void* libupd_get_rom_start_addr(void* address) {
    return static_cast<char*>(address) + SHM_ROM_OFFSET;
}

void libupd_delete_share_memory(void* address) {
    if (address == nullptr) {
        return;
    }
    const int id = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (id == -1) {
        return;
    }
    if (shmdt(address) == -1) {
        rl_log_err("detach the shared memory failed");
        return;
    }
    rl_log_info("detach the shared memory");
    // IPC_RMID only marks the segment; its memory lasts until the last attached process detaches.
    if (shmctl(id, IPC_RMID, nullptr) == -1) {
        rl_log_err("Failed to delete shared memory");
    }
}

void show_libupgrader_version() {
    rl_log_info("\nInit %s, Version %s, Build at %s %s\n", "libupgrader", "1.0.0.12", __DATE__,
                __TIME__);
}
