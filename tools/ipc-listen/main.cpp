// ipc-listen N: receive the messages sent to module N and print one line per
// message, until SIGINT or SIGTERM. Lets an engineer watch a device's
// broadcasts (modules 1 to 15 receive them).
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/rl_log.h"
#include "messaging/ipc.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: ipc-listen N\n"
            "  receive the messages sent to module N (1..15 are the device's modules)\n"
            "  and print one line each: type, sender, param1, param2, payload length\n");
}

// A message may be as short as 8 bytes: print the fields it holds.
int print_message(const char* message, void*) {
    int32_t words[5] = {};
    int32_t length = 0;
    memcpy(&length, message, sizeof length);
    const int held = length / 4 < 5 ? length / 4 : 5;
    memcpy(words, message, static_cast<size_t>(held) * sizeof words[0]);
    static const char* const names[5] = {"length", "type", "sender", "param1", "param2"};
    for (int i = 1; i < held; ++i) {
        printf("%s%s=%d", i > 1 ? " " : "", names[i], words[i]);
    }
    if (length >= IPC_HEADER_SIZE) {
        printf(" payload=%d\n", length - IPC_HEADER_SIZE);
    } else {
        printf(" (%d-byte message)\n", length);
    }
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("ipc-listen %s\n", UPG_VERSION);
        return 0;
    }
    if (argc != 2) {
        usage();
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const long id = strtol(argv[1], &end, 10);
    char path[108];
    if (argv[1][0] == '\0' || *end != '\0' || errno != 0 || id <= 0 || id > INT_MAX ||
        ipc_socket_path(static_cast<int>(id), path, sizeof path) != 0) {
        fprintf(stderr, "ipc-listen: bad module number '%s': expected a positive integer\n",
                argv[1]);
        usage();
        return 2;
    }

    // Lines appear one by one even when the output is a pipe; the library's
    // log lines share standard output, and debug chatter is left out.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    rl_log_init("ipc-listen", 6);

    // Blocked before the listener thread exists, so that it inherits the mask
    // and the signals are taken here only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ipc_register(static_cast<int>(id));
    if (ipc_run(print_message, nullptr) != 0) {
        fprintf(stderr, "ipc-listen: cannot listen on %s\n", path);
        ipc_unregister();
        rl_log_deinit();
        return 1;
    }
    // Remember which socket file is ours: another listener of the same number
    // started later replaces it, and that one must not be removed on exit.
    struct stat own = {};
    const bool have_own = stat(path, &own) == 0;
    fprintf(stderr, "ipc-listen: listening on %s\n", path);

    int signal_number = 0;
    while (sigwait(&stop, &signal_number) != 0) {
    }

    ipc_unregister();
    struct stat now = {};
    if (have_own && stat(path, &now) == 0 && now.st_dev == own.st_dev && now.st_ino == own.st_ino) {
        unlink(path);
    }
    rl_log_deinit();
    return 0;
}
