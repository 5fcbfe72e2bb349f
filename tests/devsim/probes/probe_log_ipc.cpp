// Inside the device: logs through the log facility and broadcasts through the
// messaging module, as the program does.
#include <cstdio>

#include "logging/rl_log.h"
#include "messaging/ipc.h"

int main() {
    rl_log_init("probe", 7);
    rl_log_info("hello %d", 42);
    rl_log_err("trouble %s", "here");
    ipc_register(6);
    ipc_broadcast(4, 2, 0, nullptr, 0);
    ipc_send(3, 7, 1, -1, "abc", 3);
    ipc_unregister();
    rl_log_deinit();
    return 0;
}
