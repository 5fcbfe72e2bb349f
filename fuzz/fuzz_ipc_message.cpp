// The message decoders of the local-socket messaging (messaging/ipc.h: the
// listener's ipc_receive into its fixed buffer, and ipc_read_message's
// malloc'd copy), each fed the input as the byte stream of one connection.
// Besides no crash, it must hold that:
// - both decoders take the same messages, with the same bytes;
// - a message is taken exactly when the first word announces 8 to 3092
//   bytes and the stream holds that many; its length is the announced one
//   and its bytes are the stream's first bytes;
// - the decoder never reads past the announced length (the rest stays in
//   the connection).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "messaging/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logging();
    // A socket buffer holds far more than the largest message.
    if (size > 8192) {
        return 0;
    }
    int pair[2];
    FUZZ_REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    FUZZ_REQUIRE(size == 0 || write(pair[0], data, size) == static_cast<ssize_t>(size), "write");
    shutdown(pair[0], SHUT_WR);

    int length = -1;
    char* message = ipc_read_message(pair[1], &length);
    int32_t announced = 0;
    if (size >= 4) {
        std::memcpy(&announced, data, 4);
    }
    const bool whole = size >= 4 && announced >= IPC_MIN_RECV && announced <= IPC_MAX_MSG &&
                       size >= static_cast<size_t>(announced);
    FUZZ_REQUIRE((message != nullptr) == whole, "message %p for %d announced of %zu",
                 static_cast<void*>(message), announced, size);
    if (message != nullptr) {
        FUZZ_REQUIRE(length == announced, "length %d, announced %d", length, announced);
        FUZZ_REQUIRE(std::memcmp(message, data, static_cast<size_t>(length)) == 0, "bytes differ");
        std::free(message);
        // What follows the message is still in the connection.
        char rest[8192];
        size_t left = 0;
        for (ssize_t n; (n = read(pair[1], rest + left, sizeof rest - left)) > 0;) {
            left += static_cast<size_t>(n);
        }
        FUZZ_REQUIRE(left == size - static_cast<size_t>(length), "%zu bytes left of %zu", left,
                     size - static_cast<size_t>(length));
    }
    close(pair[0]);
    close(pair[1]);

    // The listener's decoder, into a buffer of exactly the documented size
    // (on the heap, so that a write past it is seen).
    FUZZ_REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    FUZZ_REQUIRE(size == 0 || write(pair[0], data, size) == static_cast<ssize_t>(size), "write");
    shutdown(pair[0], SHUT_WR);
    std::unique_ptr<char[]> buffer(new char[IPC_MAX_MSG]);
    const int received = ipc_receive(pair[1], buffer.get());
    FUZZ_REQUIRE((received >= 0) == whole, "ipc_receive %d for %d announced of %zu", received,
                 announced, size);
    if (received >= 0) {
        FUZZ_REQUIRE(received == announced, "received %d, announced %d", received, announced);
        FUZZ_REQUIRE(std::memcmp(buffer.get(), data, static_cast<size_t>(received)) == 0,
                     "received bytes differ");
        char rest[8192];
        size_t left = 0;
        for (ssize_t n; (n = read(pair[1], rest + left, sizeof rest - left)) > 0;) {
            left += static_cast<size_t>(n);
        }
        FUZZ_REQUIRE(left == size - static_cast<size_t>(received), "%zu bytes left after receive",
                     left);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
