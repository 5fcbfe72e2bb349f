// Local-socket messaging shared by the device's processes. One message per
// connection to /var/ipc/<module>; all words little-endian (host order).
#pragma once

#include <cstdint>

inline constexpr int IPC_HEADER_SIZE = 20;
inline constexpr int IPC_MAX_DATA = 3072;
inline constexpr int IPC_MAX_MSG = IPC_HEADER_SIZE + IPC_MAX_DATA;
inline constexpr int IPC_MIN_RECV = 8;
inline constexpr int IPC_BROADCAST_FIRST = 1;
inline constexpr int IPC_BROADCAST_LAST = 15;
inline constexpr const char* IPC_DIR = "/var/ipc/";

struct ipc_msg_header {
    int32_t length;  // 20 + payload length
    int32_t type;
    int32_t sender;
    int32_t param1;
    int32_t param2;
};
static_assert(sizeof(ipc_msg_header) == IPC_HEADER_SIZE);

// Called on the listener thread with exactly `length` bytes (first word);
// the buffer is reused for the next message once the callback returns. The
// result is ignored.
using ipc_callback = int (*)(const char* message, void* argument);

int ipc_register(int id);
int ipc_run(ipc_callback callback, void* argument);
int ipc_unregister();
int ipc_send(int destination, int type, int param1, int param2, const void* data, int length);
int ipc_broadcast(int type, int param1, int param2, const void* data, int length);
int get_quitflag();
void set_quitflag(int value);
void ipc_show_version();
void ipc_init();

// Wire helpers shared by the listener thread and other receivers (the device
// simulator's capture): the socket path of a module, and the reading of one
// framed message from an accepted connection. ipc_socket_path writes
// "/var/ipc/<id>" and returns 0, or -1 when it does not fit in size bytes.
// ipc_receive reads until the announced length (8 to 3092) or the end of the
// stream, as a sender's one write may arrive in pieces, into buffer (at least
// IPC_MAX_MSG bytes), and returns the message's length, or -1 after logging
// why the message was dropped; it never reads past the announced length and
// leaves the connection open. ipc_read_message does the same and returns a
// malloc'd copy of exactly *length bytes, or null. A receive time-out on the
// connection is the caller's choice (the listener thread sets one, so that a
// silent peer cannot stall it).
int ipc_socket_path(int id, char* path, int size);
int ipc_receive(int connection, char* buffer);
char* ipc_read_message(int connection, int* length);
