// Local-socket messaging: a module listens on /var/ipc/<number>; a sender
// connects, writes one framed message and closes. Senders never wait for a
// receiver, and a receiver survives whatever a peer writes.
#include "messaging/ipc.h"

#include <errno.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "logging/rl_log.h"

#ifdef __mips__
// The device's kernel numbers its socket requests differently from the
// generic table; a wrong value here would leave sends blocking.
static_assert(FIONBIO == 0x667E, "FIONBIO on the device's MIPS kernel is 0x667E");
#endif

namespace {

constexpr const char* kName = "libipc";
constexpr const char* kVersion = "1.0.0.23";
constexpr int kBacklog = 64;
// A sender writes its whole message at once and closes; a peer that stays
// silent longer than this is dropped so that it cannot block the module.
constexpr int kReceiveTimeoutSeconds = 2;
// Pause after a failed accept, so that a persistent failure (no descriptors
// left) does not turn into a busy loop that floods the log.
constexpr useconds_t kAcceptRetryMicros = 100000;

struct ipc_data {
    int32_t id;             // own module number, 0 when unregistered
    int32_t socket;         // listening socket, 0 when not listening
    pthread_t thread;       // listener thread, 0 when none is running
    ipc_callback callback;  // called for every received message
    void* argument;         // handed to the callback
};
#ifdef __mips__
static_assert(sizeof(ipc_data) == 5 * sizeof(int32_t));
#endif

ipc_data g_ipc_data = {};
std::atomic<int> g_quitflag{0};
// Set by ipc_unregister before it wakes the listener out of accept.
std::atomic<bool> g_listener_stop{false};

// Reads until `size` bytes, end of stream or an error: a stream socket may
// hand over one write in several pieces. Returns the count read, or -1 when
// the first read already failed.
int read_full(int fd, char* buffer, int size) {
    int got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buffer + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return got > 0 ? got : -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<int>(n);
    }
    return got;
}

// Accepts one connection and reads its message into buffer (IPC_MAX_MSG
// bytes), closing the connection before the message is handed on; the
// message's length, or -1 when none came or it was dropped.
int receive_one(int listener, char* buffer) {
    const upg::UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
        if (!g_listener_stop.load()) {
            rl_log_err("accept failed: %s", strerror(errno));
            usleep(kAcceptRetryMicros);
        }
        return -1;
    }
    timeval timeout = {kReceiveTimeoutSeconds, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return ipc_receive(connection.get(), buffer);
}

void* read_thread(void* socket_word) {
    const int listener = static_cast<int>(reinterpret_cast<intptr_t>(socket_word));
    rl_log_debug("This is thread, thread id is %u, gettid()=%d\n",
                 static_cast<unsigned>(pthread_self()), static_cast<int>(syscall(SYS_gettid)));
    prctl(PR_SET_NAME, "ipc_read", 0, 0, 0);

    // One message at a time, each handed to the callback before the next.
    char message[IPC_MAX_MSG];
    while (get_quitflag() == 0 && !g_listener_stop.load()) {
        if (receive_one(listener, message) < 0) {
            continue;
        }
        if (g_ipc_data.callback != nullptr) {
            g_ipc_data.callback(message, g_ipc_data.argument);
        }
    }
    return nullptr;
}

int socket_address(int id, sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    return ipc_socket_path(id, address->sun_path, sizeof address->sun_path);
}

// Binds fd to the module's socket path, replacing a stale socket file.
int bind_module(int fd, const sockaddr_un& address) {
    unlink(address.sun_path);
    const auto* bound = reinterpret_cast<const sockaddr*>(&address);
    if (bind(fd, bound, sizeof address) == 0) {
        return 0;
    }
    // /var is a fresh tmpfs after every boot: create the directory once.
    // Its status is not needed: the second bind reports the outcome.
    [[maybe_unused]] const int status = system("mkdir -p /var/ipc/");
    return bind(fd, bound, sizeof address);
}

// Writes the header (with this module as the sender) and the payload, if
// any, to buffer; returns the message's length. length is at most IPC_MAX_DATA.
int frame_message(char* buffer, int type, int param1, int param2, const void* data, int length) {
    ipc_msg_header header = {IPC_HEADER_SIZE, type, g_ipc_data.id, param1, param2};
    if (data != nullptr && length >= 1) {
        memcpy(buffer + IPC_HEADER_SIZE, data, static_cast<size_t>(length));
        header.length = length + IPC_HEADER_SIZE;
    }
    memcpy(buffer, &header, sizeof header);
    return header.length;
}

// A non-blocking connection to module destination's socket, or an invalid
// descriptor: a failure to make the socket is logged; nobody listening, no
// such socket or a full backlog is silent (the message is simply not sent).
upg::UniqueFd connect_module(int destination) {
    upg::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        rl_log_err("socket failed: %s", strerror(errno));
        return fd;
    }
    int on = 1;
    if (ioctl(fd.get(), FIONBIO, &on) != 0) {
        rl_log_err("ioctl failed: %s", strerror(errno));
        return upg::UniqueFd();
    }
    sockaddr_un address;
    if (socket_address(destination, &address) != 0 ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return upg::UniqueFd();
    }
    return fd;
}

}  // namespace

int ipc_socket_path(int id, char* path, int size) {
    const int n = snprintf(path, static_cast<size_t>(size), "%s%d", IPC_DIR, id);
    return n >= 0 && n < size ? 0 : -1;
}

int ipc_receive(int connection, char* buffer) {
    int32_t msg_len = 0;
    const int got = read_full(connection, buffer, sizeof msg_len);
    if (got != static_cast<int>(sizeof msg_len)) {
        rl_log_err("read len failed: read_len = %d", got);
        return -1;
    }
    memcpy(&msg_len, buffer, sizeof msg_len);
    if (msg_len < IPC_MIN_RECV || msg_len > IPC_MAX_MSG) {
        rl_log_err("msg len failed: msg_len = %d", msg_len);
        return -1;
    }
    const int want = msg_len - static_cast<int>(sizeof msg_len);
    const int read_len = read_full(connection, buffer + sizeof msg_len, want);
    if (read_len != want) {
        rl_log_err("msg_len != read_len: msg_len = %d, read_len = %d", want, read_len);
        return -1;
    }
    return msg_len;
}

char* ipc_read_message(int connection, int* length) {
    char message[IPC_MAX_MSG];
    const int got = ipc_receive(connection, message);
    if (got < 0) {
        return nullptr;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(got)));
    if (copy == nullptr) {
        rl_log_err("malloc msg buffer failed.");
        return nullptr;
    }
    memcpy(copy, message, static_cast<size_t>(got));
    *length = got;
    return copy;
}

int ipc_register(int id) {
    g_ipc_data.id = id;
    return 0;
}

int ipc_run(ipc_callback callback, void* argument) {
    if (g_ipc_data.id <= 0) {
        rl_log_err("registe ipc failed");
        return -1;
    }
    g_ipc_data.callback = callback;
    g_ipc_data.argument = argument;

    upg::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        rl_log_err("create socket failed: %s", strerror(errno));
        return -1;
    }
    sockaddr_un address;
    socket_address(g_ipc_data.id, &address);  // a decimal int always fits
    const char* failed = bind_module(fd.get(), address) != 0 ? "bind"
                         : listen(fd.get(), kBacklog) != 0   ? "listen"
                                                             : nullptr;
    if (failed != nullptr) {
        const int saved = errno;
        unlink(address.sun_path);
        rl_log_err("%s failed: %s", failed, strerror(saved));
        return -1;
    }
    chmod(address.sun_path, 0777);  // every process of the device may send
    g_ipc_data.socket = fd.release();

    g_listener_stop.store(false);
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, read_thread,
                                  reinterpret_cast<void*>(intptr_t{g_ipc_data.socket}));
    if (rc == 0) {
        rl_log_debug("create thread sucess\n");
        g_ipc_data.thread = thread;
    } else {
        rl_log_err("pthread_create failed: %s", strerror(rc));
    }
    return 0;
}

// The listener is woken out of accept by shutting the listening socket down
// rather than cancelled: a message being read or handed to the callback is
// always finished and released, and nothing is unwound behind the thread's
// back. Joined, so that no thread is left using the descriptor closed below.
int ipc_unregister() {
    if (g_ipc_data.thread != 0) {
        const pthread_t thread = g_ipc_data.thread;
        g_ipc_data.thread = 0;
        g_listener_stop.store(true);
        shutdown(g_ipc_data.socket, SHUT_RD);
        if (pthread_equal(thread, pthread_self())) {
            pthread_detach(thread);  // from a callback: it ends when that returns
        } else {
            pthread_join(thread, nullptr);
        }
    }
    rl_log_debug("leave thread\n");
    g_ipc_data.callback = nullptr;
    g_ipc_data.argument = nullptr;
    g_ipc_data.id = 0;
    if (g_ipc_data.socket > 0) {
        close(g_ipc_data.socket);
    }
    g_ipc_data.socket = 0;
    return 0;
}

int ipc_send(int destination, int type, int param1, int param2, const void* data, int length) {
    if (length > IPC_MAX_DATA) {
        rl_log_err("data len %d is larger than %d\n", length, IPC_MAX_DATA);
        return 1;
    }
    if (g_ipc_data.id <= 0) {
        return -1;
    }
    char buffer[IPC_MAX_MSG];
    const int framed = frame_message(buffer, type, param1, param2, data, length);
    const upg::UniqueFd fd = connect_module(destination);
    if (!fd) {
        return -1;
    }
    // One write of the whole message. No SIGPIPE: a receiver that has already
    // dropped the connection must not end the sending process.
    if (send(fd.get(), buffer, static_cast<size_t>(framed), MSG_NOSIGNAL) < 0) {
        rl_log_err("write failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int ipc_broadcast(int type, int param1, int param2, const void* data, int length) {
    for (int id = IPC_BROADCAST_FIRST; id <= IPC_BROADCAST_LAST; ++id) {
        ipc_send(id, type, param1, param2, data, length);
    }
    return 0;
}

int get_quitflag() {
    return g_quitflag.load(std::memory_order_relaxed);
}

void set_quitflag(int value) {
    g_quitflag.store(value, std::memory_order_relaxed);
}

void ipc_show_version() {
    rl_log_info("Init %s, Version %s, Build at %s %s", kName, kVersion, __DATE__, __TIME__);
}

void ipc_init() {
    rl_log_info("Init %s, Version %s, Build at %s %s", kName, kVersion, __DATE__, __TIME__);
}
