#include "coordination/semctrl.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "logging/rl_log.h"

namespace {

constexpr int kMode = 0666;

// The argument of semctl, which the caller declares (see semctl(2)).
union semun {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

int semop_one(int id, int number, short change, short flags) {
    sembuf op{};
    op.sem_num = static_cast<unsigned short>(number);
    op.sem_op = change;
    op.sem_flg = flags;
    return semop(id, &op, 1);
}

}  // namespace

void show_semctrl_version() {
    rl_log_info("\nInit %s, Version %s, Build at %s %s\n", "semctrl", "1.0.0.2", __DATE__,
                __TIME__);
}

int sem_create_private(int nsems) {
    return semget(IPC_PRIVATE, nsems, IPC_CREAT | IPC_EXCL | kMode);
}

int binary_sem_create_private() {
    const int id = sem_create_private(1);
    if (id < 0) {
        return id;
    }
    return binary_sem_set_value(id) == 0 ? id : -1;
}

int sem_create_key(int nsems, int key) {
    const int id = semget(key, nsems, IPC_CREAT | IPC_EXCL | kMode);
    if (id == -1 && errno == EEXIST) {
        return get_sem_by_key(key);
    }
    return id;
}

int binary_sem_create_key(int key) {
    // Another process (a second upgrade started at the same moment, the
    // configuration writer) may create the set between the look-up and the
    // create: the create then reports that it exists, and the look-up is
    // made again. A set removed in between is created anew; the attempts are
    // bounded so that a key that keeps coming and going cannot hold us.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int existing = get_sem_by_key(key);
        if (existing != -1) {
            return existing;  // keeps whatever value its holders left
        }
        const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
        if (id != -1) {
            return binary_sem_set_value(id) == 0 ? id : -1;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

int get_sem_by_key(int key) {
    return semget(key, 0, kMode);
}

int sem_free(int id) {
    return semctl(id, 0, IPC_RMID) == -1 ? -1 : 0;
}

int sem_set_value(int id, int number, int value) {
    semun arg{};
    arg.val = value;
    return semctl(id, number, SETVAL, arg) == -1 ? -1 : 0;
}

int binary_sem_set_value(int id) {
    return sem_set_value(id, 0, 1);
}

int set_sem_values(int id, const uint16_t* values) {
    semun arg{};
    arg.array = const_cast<unsigned short*>(values);  // SETALL only reads it
    return semctl(id, 0, SETALL, arg) == -1 ? -1 : 0;
}

// try-lock: no undo, so a semaphore taken this way stays taken after the
// process ends. lock and unlock are recorded for undo at process exit.
int try_lock_sem(int id, int number) {
    return semop_one(id, number, -1, IPC_NOWAIT) == -1 ? -1 : 0;
}

int try_lock_binary_sem(int id) {
    return try_lock_sem(id, 0);
}

int lock_sem(int id, int number) {
    return semop_one(id, number, -1, SEM_UNDO) == -1 ? -1 : 0;
}

int lock_binary_sem(int id) {
    return lock_sem(id, 0);
}

int unlock_sem(int id, int number) {
    return semop_one(id, number, 1, SEM_UNDO) == -1 ? -1 : 0;
}

int unlock_binary_sem(int id) {
    return unlock_sem(id, 0);
}

// The release that matches a try-lock: not recorded for undo either, so the
// kernel takes nothing back when the process ends.
int unlock_sem_no_undo(int id, int number) {
    return semop_one(id, number, 1, 0) == -1 ? -1 : 0;
}

int unlock_binary_sem_no_undo(int id) {
    return unlock_sem_no_undo(id, 0);
}
