/*
 * Checks that the descriptor and mapping owners free their resource exactly when ownership ends,
 * by asking the kernel and not just the objects. Each test keeps the raw number or address, lets
 * the owner go, then probes what is left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/mapping.h"
#include "base/unique_fd.h"

namespace {

// F_GETFD fails on a closed descriptor. A reused number would look open, so nothing may be opened
// between the close and this call.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnEveryWayOutAndHandsOverOnMove) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        upg::UniqueFd a(raw);
        upg::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        upg::UniqueFd c;
        c = std::move(b);
        // Two moves have passed by now; only c, the last owner, may close the descriptor, at the
        // end of the block.
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorAndResetKeepsErrno) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        upg::UniqueFd a(raw);
        EXPECT_EQ(a.release(), raw);
    }
    EXPECT_TRUE(is_open(raw));
    upg::UniqueFd a(raw);
    errno = ENOSPC;
    a.reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(is_open(raw));
}

TEST(Mapping, MapsAFileAndUnmapsWhenGone) {
    char path[] = "/tmp/upg-base-XXXXXX";
    upg::UniqueFd fd(mkstemp(path));
    ASSERT_TRUE(fd.valid());
    // The file has no name from here on but lives while fd is open, so a failing test leaves
    // nothing behind.
    unlink(path);
    ASSERT_EQ(write(fd.get(), "device", 6), 6);
    void* address = nullptr;
    {
        upg::Mapping m = upg::Mapping::map(fd.get(), 6, PROT_READ, MAP_SHARED);
        ASSERT_TRUE(m.valid());
        EXPECT_EQ(std::memcmp(m.bytes(), "device", 6), 0);
        address = m.data();
        upg::Mapping moved(std::move(m));
        EXPECT_FALSE(m.valid());
        EXPECT_EQ(moved.data(), address);
    }
    // Unmapped: the page is no longer part of the address space.
    unsigned char vec = 0;
    EXPECT_EQ(mincore(address, 1, &vec), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(Mapping, EmptyOrFailedMapIsInvalid) {
    EXPECT_FALSE(upg::Mapping::map(-1, 4096, PROT_READ, MAP_SHARED).valid());
    upg::UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // mmap refuses a length of 0 even with a valid descriptor.
    EXPECT_FALSE(upg::Mapping::map(fd.get(), 0, PROT_READ, MAP_SHARED).valid());
}

}  // namespace
