// tools/ipc-listen as an engineer runs it: a child process listening on a
// module number, fed by a broadcast, ended by a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "messaging/ipc.h"

namespace {

// Runs the listener as a separate process and checks its output, its exit status and its socket
// file. start returns a Child holding the read ends of two pipes, and finish reaps the process and
// closes them. Cases that send messages first wait for the "listening on" line, because a send
// before that could find no socket. They must also signal the tool before calling finish, which
// blocks until it has ended.
struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

// Starts the tool with the given arguments (through the emulator when the
// tests run for the target).
Child start(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    std::string emulator = UPG_EMULATOR;
    // Splits the emulator command at each bar: "a|b" gives "a", then "b", where find returns npos
    // and the loop ends. An empty command adds nothing.
    for (size_t at = 0; !emulator.empty();) {
        const size_t bar = emulator.find('|', at);
        argv.push_back(emulator.substr(at, bar - at));
        if (bar == std::string::npos) {
            break;
        }
        at = bar + 1;
    }
    argv.push_back(IPC_LISTEN);
    argv.insert(argv.end(), args.begin(), args.end());

    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // These pointers refer to the strings in argv, which must stay unchanged until execvp. The
        // array needs a closing null pointer.
        std::vector<char*> v;
        for (auto& a : argv) {
            v.push_back(a.data());
        }
        v.push_back(nullptr);
        execvp(v[0], v.data());
        // Reached only when execvp fails; it stops the copy from going on with the tests.
        _exit(127);
    }
    // The parent must drop its write ends, or read_all would never see the end of the stream.
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Reads one line (without its newline) within the time-out; "" on time-out.
std::string read_line(int fd, int timeout_ms = 20000) {
    std::string line;
    char ch = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
        // The time-out starts afresh for each byte.
        if (poll(&p, 1, timeout_ms) != 1 || read(fd, &ch, 1) != 1 || ch == '\n') {
            return line;
        }
        line += ch;
    }
}

std::string read_all(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

int finish(Child& c) {
    int status = 0;
    // The pipes stay open until the tool has ended, so a late write by it cannot raise SIGPIPE.
    waitpid(c.pid, &status, 0);
    close(c.out);
    close(c.err);
    return status;
}

TEST(IpcListen, PrintsEachBroadcastUntilTerminated) {
    Child c = start({"13"});
    ASSERT_EQ(read_line(c.err), "ipc-listen: listening on /var/ipc/13");

    // The test process sends as module 6, which is the sender number in both lines below.
    ipc_register(6);
    ASSERT_EQ(ipc_broadcast(4, 2, 0, nullptr, 0), 0);
    EXPECT_EQ(read_line(c.out), "type=4 sender=6 param1=2 param2=0 payload=0");
    const char payload[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ipc_send(13, 3, -1, 7, payload, 5), 0);
    EXPECT_EQ(read_line(c.out), "type=3 sender=6 param1=-1 param2=7 payload=5");
    ipc_unregister();

    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    const int status = finish(c);
    // True only if the tool handled the signal and exited by itself; SIGTERM's default action
    // would show as a death by signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    EXPECT_NE(stat("/var/ipc/13", &st), 0) << "its own socket file is removed";
    EXPECT_EQ(stat("/var/ipc", &st), 0);
}

TEST(IpcListen, ShortMessageShowsTheFieldsItHolds) {
    Child c = start({"14"});
    ASSERT_EQ(read_line(c.err), "ipc-listen: listening on /var/ipc/14");
    for (const auto& [words, expect] : std::vector<std::pair<std::vector<int32_t>, std::string>>{
             {{8, 4}, "type=4 (8-byte message)"},
             {{16, 4, 6, 9}, "type=4 sender=6 param1=9 (16-byte message)"},
         }) {
        // ipc_send puts out a full 20-byte header, so shorter messages need a raw socket. The
        // first word is the length in bytes: {16, 4, 6, 9} is four words and stops before param2.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ipc_socket_path(14, a.sun_path, sizeof a.sun_path);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(write(fd, words.data(), words.size() * 4),
                  static_cast<ssize_t>(words.size() * 4));
        close(fd);
        EXPECT_EQ(read_line(c.out), expect);
    }
    ASSERT_EQ(kill(c.pid, SIGINT), 0);
    const int status = finish(c);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IpcListen, BadModuleNumberIsRefusedWithUsage) {
    // Covers a missing and a surplus argument, numbers below 1, text, trailing characters, an
    // empty string and a value too large for 32 bits.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"0"}, {"-3"}, {"abc"}, {"7x"}, {""}, {"99999999999"}, {"1", "2"}}) {
        Child c = start(args);
        const std::string err = read_all(c.err);
        const std::string out = read_all(c.out);
        const int status = finish(c);
        ASSERT_TRUE(WIFEXITED(status));
        // Status 2 also tells a refusal apart from the 127 of a tool that could not be started.
        EXPECT_EQ(WEXITSTATUS(status), 2) << err;
        EXPECT_NE(err.find("usage: ipc-listen N"), std::string::npos) << err;
        EXPECT_EQ(out, "");
        // Only a single argument can be quoted back as the bad number.
        if (args.size() == 1) {
            EXPECT_NE(err.find("bad module number '" + args[0] + "'"), std::string::npos) << err;
        }
    }
}

}  // namespace
