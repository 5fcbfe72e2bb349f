// The flash of a device made for one run (in memory, its erased blocks never
// stored) against the kept image file of the same profile: the same requests
// leave the same bytes, digests and start digests, whichever blocks were
// written, erased, never touched or seeded from a partition image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "tools/devsim/model/flash.h"
#include "tools/devsim/support/digests.h"

namespace {

constexpr uint32_t kBlock = 65536;

std::vector<uint8_t> pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 37 + static_cast<size_t>(seed)) >> 2);
    }
    return v;
}

std::string digest(const std::vector<uint8_t>& bytes) {
    return devsim::sha256_hex(bytes.data(), bytes.size());
}

// The same requests on one flash; returns each partition's digest before them.
std::vector<std::string> exercise(devsim::Flash& f) {
    std::vector<std::string> before;
    for (int i = 0; i < 10; ++i) {
        before.push_back(digest(f.bytes(i)));
    }
    f.take_start_digests_in_background();  // a change right after it waits for it
    const std::vector<uint8_t> a = pattern(kBlock + 300, 1), b = pattern(5000, 2);
    EXPECT_EQ(f.program(1, kBlock - 100, a.data(), a.size(), 1), static_cast<ssize_t>(a.size()));
    EXPECT_EQ(f.erase(1, 0, kBlock), 0);           // the first of the written blocks again
    EXPECT_EQ(f.erase(6, kBlock, 2 * kBlock), 0);  // blocks never written
    EXPECT_EQ(f.replace(4, 12345, b.data(), b.size(), 2), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(f.program(2, 10, b.data(), b.size(), 3), static_cast<ssize_t>(b.size()));  // seeded
    EXPECT_EQ(f.relocate(8, 0x040000, 2 * kBlock), 0);  // a written block of mtd1 and a blank one
    return before;
}

TEST(DevsimFlash, AnImageInMemoryHoldsWhatTheImageFileHolds) {
    testsupport::TempDir dir("devsim-flash");
    ASSERT_FALSE(dir.path.empty());
    const std::vector<uint8_t> seed = pattern(3 * kBlock + 7, 3);
    testsupport::write_file(dir.path / "mtd2.bin", std::string(seed.begin(), seed.end()));
    devsim::Profile profile;
    profile.partition_images[2] = (dir.path / "mtd2.bin").string();
    devsim::Timeline t1, t2;
    devsim::Flash file(profile, t1), memory(profile, t2);
    std::string error;
    ASSERT_TRUE(file.open((dir.path / "flash.img").string(), error)) << error;
    ASSERT_TRUE(memory.open_in_memory(error)) << error;

    const std::vector<std::string> before = exercise(file);
    EXPECT_EQ(exercise(memory), before);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> bytes = file.bytes(i);
        EXPECT_EQ(memory.bytes(i), bytes);
        EXPECT_EQ(file.sha256(i), digest(bytes));
        EXPECT_EQ(memory.sha256(i), digest(bytes));
        EXPECT_EQ(file.start_sha256(i), before[static_cast<size_t>(i)]);
        EXPECT_EQ(memory.start_sha256(i), before[static_cast<size_t>(i)]);
        // Reads across written, erased and never-written blocks.
        for (const uint64_t at : {uint64_t{0}, uint64_t{kBlock - 120}, uint64_t{kBlock + 150}}) {
            std::vector<uint8_t> got(2 * kBlock, 0), want(2 * kBlock, 0);
            const ssize_t n = memory.read(i, at, got.data(), got.size());
            EXPECT_EQ(file.read(i, at, want.data(), want.size()), n);
            EXPECT_EQ(got, want) << at;
        }
    }
    // Untouched partitions read as erased in memory, as in the file.
    EXPECT_EQ(memory.bytes(9),
              std::vector<uint8_t>(memory.region(9).end - memory.region(9).start, 0xFF));
}

}  // namespace
