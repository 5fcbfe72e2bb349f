// get_share_memory finds the producer's segment by its two keys. Real System V
// segments in the test's private IPC namespace.
#include "coordination/share_memory.h"

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstring>
#include <string>

#include "coordination/libupgrader.h"
#include "support/child.h"

using testsupport::count_of;
using testsupport::run_child;

namespace {

// Works on both keys around each test: segments outlive the processes that made them, so one left
// under either key would change what the next test finds.
class ShareMemory : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int key : {SHM_KEY_UPGRADE, SHM_KEY_UPGRADE_ALT}) {
            const int id = shmget(key, 0, 0);
            if (id != -1) {
                shmctl(id, IPC_RMID, nullptr);
            }
        }
    }
    // Creates a segment and writes a marker at the state word's place.
    static int make_segment(int key, size_t size, int marker) {
        // With IPC_EXCL an existing segment under the key gives -1 instead of being reused with
        // its old size and contents.
        const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
        if (id == -1) {
            return -1;
        }
        void* at = shmat(id, nullptr, 0);
        libupd_set_state(at, marker);
        // Detached before the child starts, so that the attach count it logs is 0; the segment and
        // its marker stay.
        shmdt(at);
        return id;
    }
};

TEST_F(ShareMemory, NeitherKeyGivesNullWithoutALine) {
    auto c = run_child([] {
        // Starts at 99 so that a 0 afterwards proves the failed look-up wrote the size itself.
        size_t size = 99;
        return get_share_memory(&size) == nullptr && size == 0 ? 0 : 1;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(c.out, "");
}

TEST_F(ShareMemory, FindsTheMainKeyWhenTheOtherIsAbsent) {
    ASSERT_NE(make_segment(SHM_KEY_UPGRADE, 8192, 2), -1);
    auto c = run_child([] {
        size_t size = 0;
        void* at = get_share_memory(&size);
        return at != nullptr && libupd_get_state(at) == 2 && size == 8192 ? 0 : 1;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(count_of(c.out, ",l6: Size of memory segment is 8192\n \n"), 1) << c.out;
    // Zero also shows that the count is taken before the child's own attach.
    EXPECT_EQ(count_of(c.out, ",l6: Numbre of attaches 0\n \n"), 1) << c.out;
    EXPECT_EQ(count_of(c.out, ",l6: Memory attached at "), 1) << c.out;
}

// With both keys present the alternative key wins; the later delete detaches
// that address yet removes the segment with the main key.
TEST_F(ShareMemory, BothKeysAttachTheAlternativeAndDeleteRemovesTheMainKey) {
    // Size and marker differ between the two segments, so 4096 with -3 can only be the alternative
    // one and 8192 with 1 only the main one.
    const int alt = make_segment(SHM_KEY_UPGRADE_ALT, 4096, -3);
    const int main_id = make_segment(SHM_KEY_UPGRADE, 8192, 1);
    ASSERT_NE(alt, -1);
    ASSERT_NE(main_id, -1);
    auto c = run_child([] {
        size_t size = 0;
        void* at = get_share_memory(&size);
        if (at == nullptr || libupd_get_state(at) != -3 || size != 4096) {
            return 1;
        }
        // Splits the output: the detach line has to come after this one, so it belongs to the
        // delete and not to the look-up.
        printf("attached\n");
        libupd_delete_share_memory(at);
        return 0;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0) << c.out;
    EXPECT_EQ(count_of(c.out, "Size of memory segment is 4096\n"), 1) << c.out;
    const auto attached = c.out.find("attached\n");
    ASSERT_NE(attached, std::string::npos);
    const auto detached = c.out.find(",l6: detach the shared memory \n");
    ASSERT_NE(detached, std::string::npos) << c.out;
    EXPECT_GT(detached, attached);
    EXPECT_EQ(count_of(c.out, "Failed to delete"), 0);
    EXPECT_EQ(shmget(SHM_KEY_UPGRADE, 0, 0), -1);
    shmid_ds ds{};
    // Asked by id, not by key: the delete ended the attach to this segment but removed the one it
    // found under the main key.
    ASSERT_EQ(shmctl(alt, IPC_STAT, &ds), 0);  // still there, no longer attached
    EXPECT_EQ(ds.shm_nattch, 0u);
}

TEST_F(ShareMemory, AttachOfABadIdLogsBothFailures) {
    auto c = run_child([] {
        size_t size = 7;
        // No segment has the id -1, so both the status call and the attach fail. The first failure
        // does not end the function early, and the size goes from 7 to 0.
        return libupd_attach_segment(-1, &size) == nullptr && size == 0 ? 0 : 1;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    const auto stat = c.out.find(",l6: shmctl() call failed\n \n");
    const auto attach = c.out.find(",l6: shmat failed\n \n");
    EXPECT_NE(stat, std::string::npos) << c.out;
    EXPECT_NE(attach, std::string::npos) << c.out;
    EXPECT_LT(stat, attach);
}

}  // namespace
