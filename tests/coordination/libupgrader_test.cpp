// libupgrader: the producer's way into the shared upgrade memory, its state
// word and ROM area, and the removal. Real segments in the test's private IPC
// namespace; each case runs in a child so that attaches end with it.
#include "coordination/libupgrader.h"

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstring>
#include <regex>
#include <string>

#include "support/child.h"

using testsupport::count_of;
using testsupport::run_child;

namespace {

class Libupgrader : public ::testing::Test {
  protected:
    void TearDown() override {
        const int id = shmget(SHM_KEY_UPGRADE, 0, 0);
        if (id != -1) {
            shmctl(id, IPC_RMID, nullptr);
        }
    }
};

TEST_F(Libupgrader, CreatesTheSegmentWithItsFullSize) {
    ASSERT_EQ(shmget(SHM_KEY_UPGRADE, 0, 0), -1);
    auto c = run_child([] {
        size_t size = 0;
        void* at = libupd_get_share_memory(&size);
        return at != nullptr && size == 8388616u ? 0 : 1;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(count_of(c.out, ",l6: Size of memory segment is 8388616\n \n"), 1) << c.out;
    EXPECT_EQ(count_of(c.out, ",l6: Numbre of attaches 0\n \n"), 1) << c.out;
    EXPECT_TRUE(std::regex_search(c.out, std::regex(",l6: Memory attached at [0-9A-F]+\n \n$")))
        << c.out;
    const int id = shmget(SHM_KEY_UPGRADE, 0, 0);
    ASSERT_NE(id, -1);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 8388616u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
}

// The producer fills the segment and ends; the consumer finds the same
// segment, its state word and the pack at offset 8.
TEST_F(Libupgrader, StateWordAndRomAreaReachTheOtherSide) {
    auto producer = run_child([] {
        char* at = static_cast<char*>(libupd_get_share_memory());
        if (at == nullptr) {
            return 1;
        }
        libupd_set_state(at, -2);
        std::memcpy(libupd_get_rom_start_addr(at), "ROMPACK", 7);
        at[SHM_UPGRADE_SIZE - 1] = 'z';  // last byte of the ROM area
        return shmdt(at) == 0 ? 0 : 2;
    });
    ASSERT_EQ(WEXITSTATUS(producer.status), 0);

    auto consumer = run_child([] {
        char* at = static_cast<char*>(libupd_get_share_memory());
        if (at == nullptr) {
            return 1;
        }
        char* rom = static_cast<char*>(libupd_get_rom_start_addr(at));
        int state = 0;
        std::memcpy(&state, at + 4, 4);  // native-order word at offset 4
        const bool ok = rom == at + 8 && libupd_get_state(at) == -2 && state == -2 &&
                        std::memcmp(rom, "ROMPACK", 7) == 0 && rom[SHM_ROM_CAPACITY - 1] == 'z';
        return ok ? 0 : 2;
    });
    EXPECT_EQ(WEXITSTATUS(consumer.status), 0) << consumer.out;
    EXPECT_EQ(count_of(consumer.out, "Size of memory segment is 8388616\n"), 1);
}

TEST_F(Libupgrader, DeleteDetachesAndRemoves) {
    // Null: nothing at all.
    auto c = run_child([] {
        libupd_delete_share_memory(nullptr);
        return 0;
    });
    EXPECT_EQ(c.out, "");

    c = run_child([] {
        void* at = libupd_get_share_memory();
        printf("-- delete --\n");
        libupd_delete_share_memory(at);
        return 0;
    });
    const std::string after = c.out.substr(c.out.find("-- delete --\n"));
    EXPECT_EQ(count_of(after, ",l6: detach the shared memory \n"), 1) << c.out;
    EXPECT_EQ(count_of(after, "\n"), 2) << c.out;
    EXPECT_EQ(shmget(SHM_KEY_UPGRADE, 0, 0), -1);

    // No segment with the key: the address is left attached.
    c = run_child([] {
        const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        char* at = static_cast<char*>(shmat(id, nullptr, 0));
        shmctl(id, IPC_RMID, nullptr);
        printf("-- delete --\n");
        libupd_delete_share_memory(at);
        at[0] = 1;  // still mapped
        return 0;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(c.out, "-- delete --\n");

    // An address that is not an attached segment: the detach fails and the
    // segment stays.
    c = run_child([] {
        static char not_a_segment[64];
        if (libupd_get_share_memory() == nullptr) {
            return 1;
        }
        printf("-- delete --\n");
        libupd_delete_share_memory(not_a_segment);
        return 0;
    });
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(count_of(c.out, ",l3: detach the shared memory failed \n"), 1) << c.out;
    EXPECT_EQ(count_of(c.out, "detach the shared memory \n"), 0);
    EXPECT_NE(shmget(SHM_KEY_UPGRADE, 0, 0), -1);
}

TEST_F(Libupgrader, Banner) {
    const auto c = run_child([] {
        show_libupgrader_version();
        return 0;
    });
    EXPECT_TRUE(std::regex_search(
        c.out,
        std::regex(
            ",l6: \nInit libupgrader, Version 1\\.0\\.0\\.12, Build at [A-Z][a-z]{2} [ 0-9][0-9] "
            "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n \n$")))
        << c.out;
}

}  // namespace
