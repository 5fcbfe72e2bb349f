// Inside the device: logs through the log facility and broadcasts through the
// messaging module, as the program does.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/rl_log.h"
#include "messaging/ipc.h"

// A sender that announces 20 bytes and writes 10 (the receiver must drop it).
static int short_message(int module) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", module);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return 1;
    }
    int32_t words[5] = {20, 4, 9, 0, 0};
    ssize_t n = write(fd, words, 10);
    close(fd);
    return n == 10 ? 0 : 1;
}

// "many N": N steps of one log line and one broadcast (param1 = the step),
// as fast as the sender can go.
static int many(int steps) {
    rl_log_init("probe", 7);
    ipc_register(6);
    for (int i = 0; i < steps; ++i) {
        rl_log_info("step %d", i);
        ipc_broadcast(5, i, 0, nullptr, 0);
    }
    ipc_unregister();
    rl_log_deinit();
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "short") == 0) {
        return short_message(5);
    }
    if (argc > 2 && std::strcmp(argv[1], "many") == 0) {
        return many(std::atoi(argv[2]));
    }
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
