// Thin layer over System V semaphores. A binary semaphore is a set of one
// semaphore whose value is 1 when free and 0 when taken.
#pragma once

#include <cstdint>

// Keys of the semaphores the upgrade uses.
inline constexpr int SEM_KEY_SAVE_FILE = 0xB012;  // configuration writer
inline constexpr int SEM_KEY_UPGRADER_PROCESS = 0xC002;
inline constexpr int SEM_KEY_UPGRADER_TOOL_PROCESS = 0xC003;
inline constexpr int SEM_KEY_BURN_FLASH = 0xC004;
inline constexpr int SEM_KEY_MEMORY = 0xA130;  // shared upgrade memory

void show_semctrl_version();
int sem_create_private(int nsems);
int binary_sem_create_private();
int sem_create_key(int nsems, int key);
int binary_sem_create_key(int key);
int get_sem_by_key(int key);
int sem_free(int id);
int sem_set_value(int id, int number, int value);
int binary_sem_set_value(int id);
int set_sem_values(int id, const uint16_t* values);
int try_lock_sem(int id, int number);
int try_lock_binary_sem(int id);
int lock_sem(int id, int number);
int lock_binary_sem(int id);
// Gives back a semaphore taken with lock (recorded for undo as well, so the
// two cancel out at process end): the memory semaphore 0xA130.
int unlock_sem(int id, int number);
int unlock_binary_sem(int id);
// Gives back a semaphore taken with try-lock (no undo on either side): the
// configuration semaphore 0xB012. An unlock with undo here would leave an
// adjustment that takes the semaphore again when the process ends.
int unlock_sem_no_undo(int id, int number);
int unlock_binary_sem_no_undo(int id);
