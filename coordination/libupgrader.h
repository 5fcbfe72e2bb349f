// Shared upgrade memory: a System V segment holding a state word at offset 4
// and a whole ROM pack from offset 8, handed over by the device's producer.
#pragma once

#include <cstddef>

inline constexpr int SHM_KEY_UPGRADE = 0xA130;
inline constexpr int SHM_KEY_UPGRADE_ALT = 0x1079B;
inline constexpr int SHM_STATE_OFFSET = 4;
inline constexpr int SHM_ROM_OFFSET = 8;
inline constexpr int SHM_ROM_CAPACITY = 8 * 1024 * 1024;
inline constexpr int SHM_UPGRADE_SIZE = SHM_ROM_CAPACITY + SHM_ROM_OFFSET;

// Finds the segment with key 0xA130, creating it (8 MiB + 8 bytes, 0666) when
// absent, and attaches it; null on failure.
void* libupd_get_share_memory(size_t* segment_size = nullptr);
int libupd_get_state(void* address);
void libupd_set_state(void* address, int state);
void* libupd_get_rom_start_addr(void* address);
// Detaches address and removes the segment with key 0xA130.
void libupd_delete_share_memory(void* address);
void show_libupgrader_version();

// Logs the segment's size and attach count, then attaches it read-write.
// Shared by the producer's and the program's way in. segment_size, when
// given, receives the size (0 when the status could not be read).
void* libupd_attach_segment(int shmid, size_t* segment_size = nullptr);
