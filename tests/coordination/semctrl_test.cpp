// semctrl over real System V semaphores in the test's private IPC namespace:
// creation by key, values, and the undo rules seen from processes that end.
#include "coordination/semctrl.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/child.h"
#include "support/wait.h"

using testsupport::run_child;

namespace {

// The key whose next look-up (semget without IPC_CREAT) is raced: right after
// the look-up finds nothing, another holder creates the set and takes it, as
// a second upgrade started at the same moment would.
int g_raced_key = 0;
int g_raced_id = -1;

}  // namespace

// Every semget of this test program, semctrl's included, passes through here
// to the C library's own.
extern "C" int semget(key_t key, int nsems, int flags) noexcept {
    using Semget = int (*)(key_t, int, int);
    static const Semget real = reinterpret_cast<Semget>(dlsym(RTLD_NEXT, "semget"));
    const int result = real(key, nsems, flags);
    if (g_raced_key != 0 && key == g_raced_key && (flags & IPC_CREAT) == 0 && result == -1) {
        g_raced_key = 0;
        const int saved = errno;
        g_raced_id = real(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        semctl(g_raced_id, 0, SETVAL, 0);
        errno = saved;
    }
    return result;
}

namespace {

int value_of(int id, int number = 0) {
    return semctl(id, number, GETVAL);
}

class Semctrl : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int key : {SEM_KEY_SAVE_FILE, SEM_KEY_UPGRADER_PROCESS, SEM_KEY_UPGRADER_TOOL_PROCESS,
                        SEM_KEY_BURN_FLASH, SEM_KEY_MEMORY}) {
            const int id = semget(key, 0, 0);
            if (id != -1) {
                semctl(id, 0, IPC_RMID);
            }
        }
    }
    // Exit code of body run in a child process that then ends.
    static int in_child(const std::function<int()>& body) {
        const auto c = run_child(body);
        return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    }
};

TEST_F(Semctrl, CreateKeyOnANewKeyStartsFreeAndTryLockTakesIt) {
    const int id = binary_sem_create_key(SEM_KEY_UPGRADER_PROCESS);
    ASSERT_GE(id, 0);
    EXPECT_EQ(value_of(id), 1);
    EXPECT_EQ(try_lock_binary_sem(id), 0);
    EXPECT_EQ(value_of(id), 0);
    errno = 0;
    EXPECT_EQ(try_lock_binary_sem(id), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Found again, with its value left alone.
    EXPECT_EQ(binary_sem_create_key(SEM_KEY_UPGRADER_PROCESS), id);
    EXPECT_EQ(value_of(id), 0);
}

TEST_F(Semctrl, CreateKeyOnAnExistingTakenKeyKeepsItTaken) {
    // Another program created it and holds it (value 0).
    const int theirs = semget(SEM_KEY_SAVE_FILE, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(sem_set_value(theirs, 0, 0), 0);
    EXPECT_EQ(binary_sem_create_key(SEM_KEY_SAVE_FILE), theirs);
    EXPECT_EQ(value_of(theirs), 0);
    EXPECT_EQ(try_lock_binary_sem(theirs), -1);
    EXPECT_EQ(get_sem_by_key(SEM_KEY_SAVE_FILE), theirs);
}

TEST_F(Semctrl, CreateKeyFindsASetCreatedBetweenLookUpAndCreate) {
    g_raced_key = SEM_KEY_UPGRADER_PROCESS;
    const int id = binary_sem_create_key(SEM_KEY_UPGRADER_PROCESS);
    ASSERT_EQ(g_raced_key, 0) << "the look-up was not raced";
    ASSERT_GE(g_raced_id, 0);
    EXPECT_EQ(id, g_raced_id);
    // The other holder's value stands: taken, so our try-lock fails.
    EXPECT_EQ(value_of(g_raced_id), 0);
    EXPECT_EQ(try_lock_binary_sem(id), -1);
}

TEST_F(Semctrl, UndoRulesWhenTheProcessEnds) {
    struct Case {
        const char* name;
        int (*body)(int id);
        int value_after_exit;
    };
    const Case cases[] = {
        // Not recorded for undo: stays taken after the holder is gone.
        {"try-lock",
         [](int id) { return try_lock_binary_sem(id) == 0 && value_of(id) == 0 ? 0 : 1; }, 0},
        // Undone by the kernel when the holder ends.
        {"lock", [](int id) { return lock_binary_sem(id) == 0 && value_of(id) == 0 ? 0 : 1; }, 1},
        // The unlock is undone, the try-lock is not: back to 0.
        {"try-lock then unlock",
         [](int id) {
             return try_lock_binary_sem(id) == 0 && unlock_binary_sem(id) == 0 && value_of(id) == 1
                        ? 0
                        : 1;
         },
         0},
        // The release that matches a try-lock: free after the process is gone
        // (the configuration writer is not locked out).
        {"try-lock then unlock without undo",
         [](int id) {
             return try_lock_binary_sem(id) == 0 && unlock_binary_sem_no_undo(id) == 0 &&
                            value_of(id) == 1
                        ? 0
                        : 1;
         },
         1},
        // A lock and its unlock cancel out as well.
        {"lock then unlock",
         [](int id) {
             return lock_binary_sem(id) == 0 && unlock_binary_sem(id) == 0 && value_of(id) == 1 ? 0
                                                                                                : 1;
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = binary_sem_create_key(SEM_KEY_BURN_FLASH);
        ASSERT_GE(id, 0);
        ASSERT_EQ(value_of(id), 1);
        EXPECT_EQ(in_child([&] { return c.body(id); }), 0);
        EXPECT_EQ(value_of(id), c.value_after_exit);
        ASSERT_EQ(sem_free(id), 0);
    }
}

// lock waits as long as the holder holds; the holder's end releases it.
TEST_F(Semctrl, LockWaitsUntilTheHolderEnds) {
    const int id = binary_sem_create_key(SEM_KEY_MEMORY);
    ASSERT_GE(id, 0);
    int go[2];
    int held[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        char ch = 0;
        const bool ok = lock_binary_sem(id) == 0;
        ssize_t n = write(held[1], "x", 1);
        n += read(go[0], &ch, 1);  // until told to end
        _exit(ok && n == 2 ? 0 : 1);
    }
    char ch = 0;
    ASSERT_EQ(read(held[0], &ch, 1), 1);
    const pid_t waiter = fork();
    if (waiter == 0) {
        const bool ok = lock_binary_sem(id) == 0 && value_of(id) == 0;
        _exit(ok ? 0 : 1);
    }
    // The waiter is asleep in the kernel, waiting for the value to rise.
    EXPECT_TRUE(testsupport::poll_until([&] { return semctl(id, 0, GETNCNT) == 1; }));
    int status = 0;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value_of(id), 1);  // both locks undone
    for (int fd : {go[0], go[1], held[0], held[1]}) {
        close(fd);
    }
}

TEST_F(Semctrl, BadIdsFail) {
    EXPECT_EQ(try_lock_binary_sem(-1), -1);
    EXPECT_EQ(lock_binary_sem(-1), -1);
    EXPECT_EQ(unlock_binary_sem(-1), -1);
    EXPECT_EQ(unlock_binary_sem_no_undo(-1), -1);
    EXPECT_EQ(try_lock_sem(-1, 0), -1);
    EXPECT_EQ(sem_set_value(-1, 0, 1), -1);
    EXPECT_EQ(binary_sem_set_value(-1), -1);
    EXPECT_EQ(sem_free(-1), -1);
    EXPECT_EQ(get_sem_by_key(SEM_KEY_UPGRADER_TOOL_PROCESS), -1);
    EXPECT_EQ(errno, ENOENT);
    const int id = binary_sem_create_key(SEM_KEY_UPGRADER_TOOL_PROCESS);
    ASSERT_GE(id, 0);
    EXPECT_EQ(try_lock_sem(id, 1), -1);  // no semaphore 1 in a binary set
    EXPECT_EQ(errno, EFBIG);
}

TEST_F(Semctrl, SetsByKeyAndPrivateSets) {
    const int id = sem_create_key(3, SEM_KEY_UPGRADER_TOOL_PROCESS);
    ASSERT_GE(id, 0);
    const uint16_t values[3] = {0, 1, 2};
    ASSERT_EQ(set_sem_values(id, values), 0);
    // An existing key is found, not recreated, and keeps its values.
    EXPECT_EQ(sem_create_key(1, SEM_KEY_UPGRADER_TOOL_PROCESS), id);
    EXPECT_EQ(value_of(id, 0), 0);
    EXPECT_EQ(value_of(id, 1), 1);
    EXPECT_EQ(value_of(id, 2), 2);
    EXPECT_EQ(try_lock_sem(id, 0), -1);
    EXPECT_EQ(try_lock_sem(id, 2), 0);
    EXPECT_EQ(value_of(id, 2), 1);
    EXPECT_EQ(sem_set_value(id, 1, 5), 0);
    EXPECT_EQ(value_of(id, 1), 5);
    EXPECT_EQ(sem_free(id), 0);
    EXPECT_EQ(get_sem_by_key(SEM_KEY_UPGRADER_TOOL_PROCESS), -1);

    const int a = sem_create_private(2);
    const int b = binary_sem_create_private();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(value_of(a, 1), 0);
    EXPECT_EQ(value_of(b), 1);
    EXPECT_EQ(sem_create_private(-1), -1);
    EXPECT_EQ(sem_free(a), 0);
    EXPECT_EQ(sem_free(b), 0);
}

TEST_F(Semctrl, Banner) {
    const auto c = run_child([] {
        show_semctrl_version();
        return 0;
    });
    EXPECT_TRUE(std::regex_search(
        c.out,
        std::regex(",l6: \nInit semctrl, Version 1\\.0\\.0\\.2, Build at [A-Z][a-z]{2} [ 0-9][0-9] "
                   "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n \n$")))
        << c.out;
}

}  // namespace
