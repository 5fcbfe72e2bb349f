// Messaging over real UNIX sockets in the test's own /var/ipc/ (see
// tests/isolate): raw sockets stand in for the peers, so that what goes on
// the wire is checked byte by byte.
#include "messaging/ipc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/capture.h"
#include "support/wait.h"

namespace {

using Bytes = std::vector<unsigned char>;

sockaddr_un address_of(int id) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_EQ(ipc_socket_path(id, a.sun_path, sizeof a.sun_path), 0);
    return a;
}

Bytes words(std::initializer_list<int32_t> list) {
    Bytes b(list.size() * 4);
    memcpy(b.data(), std::data(list), b.size());
    return b;
}

// A raw receiver bound at /var/ipc/<id>.
struct RawListener {
    upg::UniqueFd fd;
    explicit RawListener(int id, int backlog = 16) {
        const sockaddr_un a = address_of(id);
        unlink(a.sun_path);
        fd.reset(socket(AF_UNIX, SOCK_STREAM, 0));
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
            << strerror(errno);
        EXPECT_EQ(listen(fd.get(), backlog), 0);
    }
    bool pending() const {
        pollfd p{fd.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Accepts one connection and reads it to its end.
    Bytes receive() const {
        Bytes out;
        const upg::UniqueFd c(accept(fd.get(), nullptr, nullptr));
        EXPECT_TRUE(c.valid());
        unsigned char buf[4096];
        ssize_t n;
        while ((n = read(c.get(), buf, sizeof buf)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

// Empties and removes the test's own /var/ipc (see tests/isolate): 0, or -1
// with errno.
int remove_var_ipc() {
    if (DIR* d = opendir("/var/ipc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                unlink((std::string("/var/ipc/") + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    return rmdir("/var/ipc");
}

class Ipc : public ::testing::Test {
  protected:
    void TearDown() override {
        ipc_unregister();
        set_quitflag(0);
    }
};

TEST_F(Ipc, SendFramesHeaderAndPayload) {
    ipc_register(6);
    RawListener peer(3);
    Bytes payload(IPC_MAX_DATA);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<unsigned char>(i * 7);
    }
    ASSERT_EQ(ipc_send(3, 9, 11, -12, payload.data(), IPC_MAX_DATA), 0);
    Bytes got = peer.receive();
    ASSERT_EQ(got.size(), 3092u);
    Bytes head = words({3092, 9, 6, 11, -12});
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 20));

    // No data pointer, or no positive length: a bare header.
    ASSERT_EQ(ipc_send(3, 1, 2, 3, nullptr, 100), 0);
    EXPECT_EQ(peer.receive(), words({20, 1, 6, 2, 3}));
    ASSERT_EQ(ipc_send(3, 1, 2, 3, payload.data(), -5), 0);
    EXPECT_EQ(peer.receive(), words({20, 1, 6, 2, 3}));
}

TEST_F(Ipc, OversizedPayloadIsRefusedBeforeConnecting) {
    ipc_register(6);
    RawListener peer(3);
    Bytes payload(IPC_MAX_DATA + 1);
    const int fds = open_fds();
    int rc = 0;
    const std::string out = testsupport::capture_stdout(
        [&] { rc = ipc_send(3, 1, 0, 0, payload.data(), IPC_MAX_DATA + 1); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find(",l3: data len 3073 is larger than 3072\n \n"), std::string::npos) << out;
    EXPECT_FALSE(peer.pending());
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(Ipc, SendBeforeRegisterFailsSilently) {
    RawListener peer(3);
    int rc = 0;
    const std::string out =
        testsupport::capture_stdout([&] { rc = ipc_send(3, 1, 0, 0, nullptr, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(peer.pending());
}

TEST_F(Ipc, FailedSendsLeaveNoDescriptorOpen) {
    // Allocations are checked by the leak sanitizer at exit; descriptors here.
    ipc_register(6);
    const int fds = open_fds();
    EXPECT_EQ(ipc_send(14, 1, 0, 0, nullptr, 0), -1);  // no socket file at all
    { RawListener gone(14); }                          // socket file left, nobody listening
    EXPECT_EQ(ipc_send(14, 1, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(Ipc, SendDoesNotWaitForAFullReceiver) {
    // A receiver that never accepts: once its backlog is full, connects fail
    // at once instead of blocking the sender.
    ipc_register(6);
    RawListener stuck(5, 0);
    int failed = 0;
    for (int i = 0; i < 64 && failed == 0; ++i) {
        failed += ipc_send(5, 1, 0, 0, nullptr, 0) == -1;
    }
    EXPECT_EQ(failed, 1);
}

TEST_F(Ipc, BroadcastReachesOneToFifteenIncludingItself) {
    ipc_register(6);
    EXPECT_EQ(ipc_broadcast(4, 2, 0, nullptr, 0), 0);  // nobody listening yet

    std::vector<std::unique_ptr<RawListener>> peers;
    for (int id = 0; id <= 16; ++id) {
        peers.push_back(std::make_unique<RawListener>(id));
    }
    EXPECT_EQ(ipc_broadcast(4, 2, 0, nullptr, 0), 0);
    for (int id = 0; id <= 16; ++id) {
        const bool reached = id >= 1 && id <= 15;
        ASSERT_EQ(peers[id]->pending(), reached) << "module " << id;
        if (reached) {
            EXPECT_EQ(peers[id]->receive(), words({20, 4, 6, 2, 0})) << "module " << id;
        }
    }
}

TEST_F(Ipc, BannerAndQuitFlag) {
    const std::string out = testsupport::capture_stdout([] {
        ipc_show_version();
        ipc_init();
    });
    const std::string banner = ",l6: Init libipc, Version 1.0.0.23, Build at ";
    const auto first = out.find(banner);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(banner, first + 1), std::string::npos) << out;
    EXPECT_EQ(get_quitflag(), 0);
    set_quitflag(5);
    EXPECT_EQ(get_quitflag(), 5);
}

// Messages delivered to a listener's callback.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bytes> got;
    static int callback(const char* message, void* self) {
        auto* inbox = static_cast<Inbox*>(self);
        int32_t length = 0;
        memcpy(&length, message, 4);
        std::lock_guard<std::mutex> lock(inbox->m);
        inbox->got.emplace_back(message, message + length);
        inbox->cv.notify_all();
        return 0;
    }
    // Waits for the next message to arrive after `count` received ones.
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= count; });
    }
};

// Waits until the peer has read everything written to fd so far (the bytes
// a UNIX stream socket still holds for its peer drop to 0), up to 10 s.
bool wait_until_read(int fd) {
    int queued = -1;
    return testsupport::poll_until(
               [&] { return ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0; }) &&
           queued == 0;
}

// Connects to a module and writes pieces; with split, each piece only once
// the listener has read the one before, so that it sees them one by one.
// Closes.
void raw_send(int id, const std::vector<Bytes>& pieces, bool split = false) {
    const sockaddr_un a = address_of(id);
    const upg::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
        << strerror(errno);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && split) {
            ASSERT_TRUE(wait_until_read(fd.get())) << "piece " << i - 1 << " never read";
        }
        // No SIGPIPE: a listener that drops the connection early must fail
        // the test, not end it.
        ASSERT_EQ(send(fd.get(), pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(pieces[i].size()))
            << "piece " << i << ": " << strerror(errno);
    }
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

TEST_F(Ipc, ListenerRefusesBadMessagesAndKeepsServing) {
    const Bytes full = words({20, 4, 9, 1, 2});
    const Bytes eight = words({8, 77});
    struct Case {
        const char* what;
        std::vector<Bytes> pieces;
        int split;         // 1: pieces one by one; -1: a silent sender
        const char* line;  // the error line expected, or null
        Bytes delivered;   // what the callback gets, or empty
    };
    const std::vector<Case> cases = {
        {"length 7", {words({7, 1})}, 0, "msg len failed: msg_len = 7", {}},
        {"length 3093", {words({3093, 1, 2, 3, 4})}, 0, "msg len failed: msg_len = 3093", {}},
        {"length -1", {words({-1})}, 0, "msg len failed: msg_len = -1", {}},
        {"length 8", {eight}, 0, nullptr, eight},
        {"closed after 10 of 20",
         {slice(full, 0, 10)},
         0,
         "msg_len != read_len: msg_len = 16, read_len = 6",
         {}},
        {"closed inside the length word",
         {slice(full, 0, 3)},
         0,
         "read len failed: read_len = 3",
         {}},
        {"closed at once", {}, 0, "read len failed: read_len = 0", {}},
        {"two pieces", {slice(full, 0, 12), slice(full, 12, 20)}, 1, nullptr, full},
        {"length word split", {slice(full, 0, 2), slice(full, 2, 20)}, 1, nullptr, full},
        {"silent sender times out", {}, -1, "read len failed: read_len = -1", {}},
    };

    Inbox inbox;
    ipc_register(9);
    ASSERT_EQ(ipc_run(Inbox::callback, &inbox), 0);
    std::string out = testsupport::capture_stdout([&] {
        for (const Case& c : cases) {
            const size_t before = inbox.got.size();
            if (c.split < 0) {
                // Connected, never writes, stays open until well after the
                // listener's receive time-out.
                const sockaddr_un a = address_of(9);
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
                ASSERT_EQ(ipc_send(9, 99, 0, 0, nullptr, 0), 0);  // queued behind it
                ASSERT_TRUE(inbox.wait_for(before + 1)) << c.what;
                close(fd);
            } else {
                raw_send(9, c.pieces, c.split > 0);
                // A well-formed message after each case shows the listener
                // still serves, and orders the case's log line before it.
                ASSERT_EQ(ipc_send(9, 99, 0, 0, nullptr, 0), 0);
                ASSERT_TRUE(inbox.wait_for(before + 1 + !c.delivered.empty())) << c.what;
            }
            std::lock_guard<std::mutex> lock(inbox.m);
            ASSERT_EQ(inbox.got.size(), before + 1 + !c.delivered.empty()) << c.what;
            if (!c.delivered.empty()) {
                EXPECT_EQ(inbox.got[before], c.delivered) << c.what;
            }
            EXPECT_EQ(inbox.got.back(), words({20, 99, 9, 0, 0})) << c.what;
        }
    });
    for (const Case& c : cases) {
        if (c.line != nullptr) {
            EXPECT_NE(out.find(std::string(",l3: ") + c.line + " \n"), std::string::npos)
                << c.what << "\n"
                << out;
        }
    }
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char name[64] = {};
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (FILE* f = fopen(path.c_str(), "r")) {
            if (fgets(name, sizeof name, f) != nullptr) {
                names.emplace_back(name, strcspn(name, "\n"));
            }
            fclose(f);
        }
    }
    closedir(d);
    return names;
}

int count(const std::vector<std::string>& v, const char* s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// Listener threads still alive, waiting up to 5 s for them to go: a joined
// thread's kernel task can outlive the join by a moment (the join returns
// when the thread has cleared its id), most of all under an emulator.
int listener_threads_left() {
    int left = 0;
    testsupport::poll_until([&] { return (left = count(thread_names(), "ipc_read")) == 0; },
                            std::chrono::seconds(5));
    return left;
}

TEST_F(Ipc, RunListensUntilUnregister) {
    Inbox inbox;
    std::string out = testsupport::capture_stdout([&] {
        ipc_register(11);
        ASSERT_EQ(ipc_run(Inbox::callback, &inbox), 0);
        struct stat st {};
        ASSERT_EQ(stat("/var/ipc/11", &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0777u);
        ASSERT_EQ(ipc_send(11, 3, 0, 0, nullptr, 0), 0);
        ASSERT_TRUE(inbox.wait_for(1));
        EXPECT_EQ(count(thread_names(), "ipc_read"), 1);
        EXPECT_EQ(ipc_unregister(), 0);
    });
    EXPECT_EQ(inbox.got[0], words({20, 3, 11, 0, 0}));
    EXPECT_NE(out.find(",l7: create thread sucess\n \n"), std::string::npos) << out;
    EXPECT_NE(out.find(",l7: This is thread, thread id is "), std::string::npos) << out;
    EXPECT_NE(out.find(",l7: leave thread\n \n"), std::string::npos) << out;
    EXPECT_EQ(listener_threads_left(), 0);
    // The socket file stays; nobody accepts any more, and sending needs a
    // registration again.
    struct stat st {};
    EXPECT_EQ(stat("/var/ipc/11", &st), 0);
    EXPECT_EQ(ipc_send(11, 3, 0, 0, nullptr, 0), -1);
    ipc_register(6);
    EXPECT_EQ(ipc_send(11, 3, 0, 0, nullptr, 0), -1);

    // A second run of the same number replaces the stale file.
    ipc_register(11);
    ASSERT_EQ(ipc_run(Inbox::callback, &inbox), 0);
    ASSERT_EQ(ipc_send(11, 5, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.got[1], words({20, 5, 11, 0, 0}));
}

TEST_F(Ipc, RunBeforeRegisterFails) {
    int rc = 0;
    const std::string out =
        testsupport::capture_stdout([&] { rc = ipc_run(Inbox::callback, nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find(",l3: registe ipc failed \n"), std::string::npos) << out;
    EXPECT_EQ(listener_threads_left(), 0);
}

TEST_F(Ipc, RunCreatesTheMissingDirectory) {
    ASSERT_EQ(remove_var_ipc(), 0) << strerror(errno);
    Inbox inbox;
    ipc_register(2);
    ASSERT_EQ(ipc_run(Inbox::callback, &inbox), 0);
    ASSERT_EQ(ipc_send(2, 4, 1, 0, nullptr, 0), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0], words({20, 4, 2, 1, 0}));
}

TEST_F(Ipc, RunReportsABindFailure) {
    // A path that cannot be bound even after the directory is made: /var/ipc
    // replaced by a plain file.
    ASSERT_EQ(remove_var_ipc(), 0) << strerror(errno);
    FILE* f = fopen("/var/ipc", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const int fds = open_fds();
    ipc_register(2);
    int rc = 0;
    const std::string out =
        testsupport::capture_stdout([&] { rc = ipc_run(Inbox::callback, nullptr); });
    unlink("/var/ipc");
    mkdir("/var/ipc", 0755);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find(",l3: bind failed: Not a directory \n"), std::string::npos) << out;
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(listener_threads_left(), 0);
}

TEST_F(Ipc, QuitFlagStopsTheListenerBeforeItsNextAccept) {
    Inbox inbox;
    ipc_register(12);
    ASSERT_EQ(ipc_run(Inbox::callback, &inbox), 0);
    ASSERT_EQ(ipc_send(12, 1, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(inbox.wait_for(1));  // the listener is in its loop
    set_quitflag(1);
    // A thread already waiting in accept takes one more message, then stops;
    // one that has not reached accept yet stops at once.
    ASSERT_EQ(ipc_send(12, 2, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(listener_threads_left(), 0);
    EXPECT_EQ(ipc_unregister(), 0);  // joins the ended thread
    std::lock_guard<std::mutex> lock(inbox.m);
    EXPECT_LE(inbox.got.size(), 2u);
}

}  // namespace
