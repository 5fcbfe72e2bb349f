/*
 * Looks up without IPC_CREAT, so a missing segment yields null instead of a new empty one;
 * libupd_attach_segment does the rest.
 */
#include "coordination/share_memory.h"

#include <sys/shm.h>

#include "coordination/libupgrader.h"

void* get_share_memory(size_t* segment_size) {
    if (segment_size != nullptr) {
        *segment_size = 0;
    }
    int id = shmget(SHM_KEY_UPGRADE_ALT, 0, 0);
    if (id == -1) {
        id = shmget(SHM_KEY_UPGRADE, 0, 0);
    }
    if (id == -1) {
        return nullptr;
    }
    return libupd_attach_segment(id, segment_size);
}
