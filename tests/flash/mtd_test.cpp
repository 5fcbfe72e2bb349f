// The MTD primitives on the in-memory flash: erase stepping, whole-file
// writes (order, sizes, refusals, short and interrupted writes), the
// relocation probe and the move request.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "flash/mtd.h"

namespace flashtest {
namespace {

// An empty vector gives a file of zero bytes, which the mapping failure test relies on. The stream
// closes on return, so the content is complete for the next reader.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

using Mtd = FlashTest;

TEST_F(Mtd, EraseStepsByTheReportedSizeAndStopsAtTheFirstFailure) {
    const int fd = nor.open_device(5);
    // A count of 0 is a success: nothing is erased, but "erase done" is still logged.
    std::string log = logged([&] { EXPECT_EQ(non_region_erase_on(device, fd, 0x10000, 0), 0); });
    EXPECT_TRUE(nor.events("erase").empty());
    EXPECT_TRUE(has(log, "erase done"));
    EXPECT_FALSE(has(log, "FLASH_BLOCK_SIZE"));

    log = logged([&] { EXPECT_EQ(non_region_erase_on(device, fd, 0x10000, 3), 0); });
    auto erases = nor.events("erase");
    ASSERT_EQ(erases.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Starting at 0x10000, the three erases fall on 0x10000, 0x20000 and 0x30000.
        EXPECT_EQ(erases[i]->offset, 0x10000 + i * 0x10000);
        EXPECT_EQ(erases[i]->length, 0x10000u);
    }

    nor.log.clear();
    nor.erase_fail_partition = 5;
    nor.erase_fail_block = 2;
    log = logged([&] { EXPECT_EQ(non_region_erase_on(device, fd, 0, 4), -1); });
    // Blocks 0 and 1 are erased, block 2 fails without being recorded as an erase, and block 3 is
    // not tried.
    EXPECT_EQ(nor.events("erase").size(), 2u);
    EXPECT_FALSE(has(log, "erase done"));

    // Without the reported size there is no step to erase by, so nothing may be erased. The erase
    // fault is still set for block 2, but this call covers block 0 alone, so the -1 comes from the
    // info request.
    nor.info_fails = true;
    nor.log.clear();
    EXPECT_EQ(non_region_erase_on(device, fd, 0, 1), -1);
    EXPECT_TRUE(nor.events("erase").empty());
    nor.close_device(fd);
}

TEST(MtdEraseSize, A131072ByteBlockIsLoggedAndStepped) {
    testsupport::TempDir dir("flash-test");
    // Builds its own flash because the erase size is given at construction. Partition 5 spans
    // 0xc0000 bytes, six whole blocks of 0x20000.
    NorFlash nor(0x800000, 0x20000);
    nor.layout[5] = {0x600000, 0x6c0000};
    const Mtd_Device* device = nor.device(dir.path.string());
    const int fd = nor.open_device(5);
    const std::string log =
        testsupport::capture_stdout([&] { EXPECT_EQ(non_region_erase_on(device, fd, 0, 2), 0); });
    EXPECT_TRUE(has(log, "------------FLASH_BLOCK_SIZE------ERROR---------------"));
    const auto erases = nor.events("erase");
    ASSERT_EQ(erases.size(), 2u);
    // Offsets count from the start of the partition, so the first is 0 and not 0x600000, and the
    // second is one reported block further on.
    EXPECT_EQ(erases[0]->offset, 0u);
    EXPECT_EQ(erases[1]->offset, 0x20000u);
    EXPECT_EQ(erases[1]->length, 0x20000u);
    nor.close_device(fd);
}

TEST_F(Mtd, WriteErasesEveryBlockBeforeTheFirstWrite) {
    // One block and eight blocks, the smallest write and one that could mix erases with writes.
    for (const int size : {65536, 524288}) {
        SCOPED_TRACE(size);
        nor.log.clear();
        // Writing NOR flash can only turn 1 bits into 0, so a block left unerased would stay 0 and
        // fail the content comparison below.
        nor.fill(4, std::vector<uint8_t>(0x80000, 0x00));  // old contents: all bits 0
        const auto image = pattern(static_cast<size_t>(size), 4);
        write_bytes(file("image"), image);
        const std::string log =
            logged([&] { EXPECT_EQ(mtd_write_on(device, 4, size, file("image").c_str()), 0); });
        const auto erases = nor.events("erase");
        const auto writes = nor.events("write");
        ASSERT_EQ(erases.size(), static_cast<size_t>(size / 65536));
        ASSERT_EQ(writes.size(), erases.size());
        size_t first_write = 0;
        // The search needs no end check: the assertions above leave the test unless there are as
        // many writes as erases, at least one.
        while (nor.log[first_write].kind != "write") {
            ++first_write;
        }
        EXPECT_EQ(nor.log[first_write - 1].kind, "erase");
        // The entry just before the first write must be the erase of the last block: offset 0 for
        // one block, 0x70000 for eight.
        EXPECT_EQ(nor.log[first_write - 1].offset, static_cast<uint64_t>(size - 65536));
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i]->offset, i * 65536);
            EXPECT_EQ(writes[i]->length, 65536u);
        }
        auto content = nor.partition(4);
        // The partition can be longer than the image, so only the part that was written is
        // compared.
        content.resize(image.size());
        EXPECT_EQ(content, image);
        EXPECT_TRUE(has(log, "mtd_write :4 "));
        EXPECT_TRUE(has(log, "file size:" + std::string(size == 65536 ? "10000" : "80000")));
        EXPECT_EQ(nor.open_now, 0);
    }
}

TEST_F(Mtd, WriteRefusesAFileOfAnotherSizeAndLeavesThePartitionAlone) {
    const auto before = pattern(0x10000, 3);
    nor.fill(3, before);
    // One byte too few and one too many: the length must match exactly.
    for (const size_t length : {65535u, 65537u}) {
        SCOPED_TRACE(length);
        write_bytes(file("block"), pattern(length, 9));
        const std::string log =
            logged([&] { EXPECT_EQ(mtd_write_on(device, 3, 65536, file("block").c_str()), -1); });
        EXPECT_TRUE(has(log, file("block") + " size error"));
        // Opening a device is recorded in nor.log and fill() is not, so an empty log shows that
        // the refusal came before the device was touched.
        EXPECT_TRUE(nor.log.empty()) << "the device was opened";
        EXPECT_EQ(nor.partition(3), before);
    }
}

TEST_F(Mtd, WriteFailuresEachSayWhy) {
    write_bytes(file("empty"), {});
    write_bytes(file("block"), pattern(65536, 1));
    std::string log =
        logged([&] { EXPECT_EQ(mtd_write_on(device, 3, 65536, file("none").c_str()), -1); });
    EXPECT_TRUE(has(log, file("none") + " File open failed!"));
    // The requested size of 0 equals the length of the file, so a size mismatch cannot be the
    // cause: a mapping of zero bytes fails by itself.
    log = logged([&] { EXPECT_EQ(mtd_write_on(device, 3, 0, file("empty").c_str()), -1); });
    EXPECT_TRUE(has(log, "memory map failed!"));
    nor.missing[3] = true;
    log = logged([&] { EXPECT_EQ(mtd_write_on(device, 3, 65536, file("block").c_str()), -1); });
    EXPECT_TRUE(has(log, "/dev/mtd3 open failed!"));
    nor.missing[3] = false;
    nor.erase_fail_partition = 3;
    nor.erase_fail_block = 0;
    EXPECT_EQ(mtd_write_on(device, 3, 65536, file("block").c_str()), -1);
    // The log has not been cleared since the test began, so this covers the earlier refusals too:
    // none of them wrote a block.
    EXPECT_TRUE(nor.events("write").empty());
    nor.erase_fail_partition = -1;
    nor.write_fail_partition = 3;
    nor.write_fail_block = 0;
    EXPECT_EQ(mtd_write_on(device, 3, 65536, file("block").c_str()), -1);
    // Each failure path after the open has to close the device again.
    EXPECT_EQ(nor.open_now, 0);
}

// Short writes are continued from where they stopped and EINTR is retried; a
// write that stores nothing is a failure, not a loop.
TEST_F(Mtd, WriteCompletesShortAndInterruptedWrites) {
    const auto image = pattern(0x20000, 7);
    write_bytes(file("image"), image);
    // 0x20000 bytes are 131072, and at no more than 5000 per write that takes at least 27 writes,
    // hence the bound of 26 below.
    nor.write_limit = 5000;
    nor.eintr_writes = 3;
    EXPECT_EQ(mtd_write_on(device, 5, 0x20000, file("image").c_str()), 0);
    auto content = nor.partition(5);
    content.resize(image.size());
    EXPECT_EQ(content, image);
    EXPECT_GT(nor.events("write").size(), 26u);

    // A single write that stores nothing is enough to fail the call, although later ones would go
    // through.
    nor.empty_writes = 1;
    EXPECT_EQ(mtd_write_on(device, 5, 0x20000, file("image").c_str()), -1);
}

TEST_F(Mtd, RelocationProbeAsksMtd0ThenMtd1) {
    struct Case {
        bool mtd0_missing, mtd0_refuses, mtd1_refuses;
        int result;
        std::vector<int> probed;
    };
    // An answer from mtd0 settles it and mtd1 is not asked. A missing mtd0 gives 0 with nothing
    // probed, even though mtd1 would have answered.
    const Case cases[] = {
        {false, false, false, 1, {0}},
        {false, true, false, 1, {0, 1}},
        {false, true, true, 0, {0, 1}},
        {true, false, false, 0, {}},
    };
    for (const Case& c : cases) {
        nor.log.clear();
        // The three flags are set in every round, so no fault carries over from the case before.
        nor.missing[0] = c.mtd0_missing;
        nor.probe_refused[0] = c.mtd0_refuses;
        nor.probe_refused[1] = c.mtd1_refuses;
        std::string log =
            logged([&] { EXPECT_EQ(kernel_support_mtd_repair_check_on(device), c.result); });
        std::vector<int> probed, opened;
        // A refused probe is recorded as well, which is why the second and third cases list both
        // partitions.
        for (const Event* e : nor.events("probe")) {
            probed.push_back(e->partition);
        }
        for (const Event* e : nor.events("open")) {
            opened.push_back(e->partition);
        }
        EXPECT_EQ(probed, c.probed);
        EXPECT_TRUE(has(log, "kernel_support_mtd_repair_check "));
        if (c.mtd0_missing) {
            EXPECT_EQ(opened, std::vector<int>{0});  // mtd1 not tried
            EXPECT_TRUE(has(log, "/dev/mtd0 open failed!"));
        }
        // Checks both ways: the message must appear when mtd0 was opened and refused, and must be
        // absent otherwise.
        EXPECT_EQ(has(log, "/dev/mtd0 ioctl failed!"), c.mtd0_refuses && !c.mtd0_missing);
        EXPECT_EQ(nor.open_now, 0);
    }
}

TEST_F(Mtd, MoveRequestCarriesOffsetAndSize) {
    std::string log =
        logged([&] { EXPECT_EQ(mtd_addr_repair_on(device, 4, 0x100000, 0x80000), 0); });
    EXPECT_TRUE(has(log, "offset:100000 size:80000"));
    EXPECT_EQ(nor.layout[4].start, 0x100000u);
    // The end follows from the request: 0x100000 + 0x80000.
    EXPECT_EQ(nor.layout[4].end, 0x180000u);

    nor.log.clear();
    EXPECT_EQ(mtd_addr_repair_on(device, 10, 0x100000, 0x10000), -1);
    EXPECT_TRUE(nor.log.empty()) << "index 10 opened a device";

    nor.relocation_supported = false;
    log = logged([&] { EXPECT_EQ(mtd_addr_repair_on(device, 4, 0x200000, 0x80000), -1); });
    EXPECT_TRUE(has(log, "/dev/mtd4 ioctl failed!"));
    // A refused move leaves the region where the first, successful one put it.
    EXPECT_EQ(nor.layout[4].start, 0x100000u);
    nor.missing[2] = true;
    log = logged([&] { EXPECT_EQ(mtd_addr_repair_on(device, 2, 0x200000, 0x10000), -1); });
    EXPECT_TRUE(has(log, "/dev/mtd2 open failed!"));
    EXPECT_EQ(nor.open_now, 0);
}

}  // namespace
}  // namespace flashtest

namespace flashtest {
namespace {

// A written block is read back: a cell that does not hold a 1 fails the
// write, naming the partition and the offset.
TEST_F(Mtd, WriteReadsBackWhatItWrote) {
    const auto image = pattern(0x20000, 3);
    write_bytes(file("img"), image);
    // The range is given as a flash address, hence the added partition start. The byte lies in the
    // second block, at 0xfffe within it, yet the message must count from the start of the
    // partition: 1fffe.
    nor.stuck_from = nor.layout[4].start + 0x1fffe;
    nor.stuck_to = nor.stuck_from + 1;
    nor.stuck_mask = 0x00;
    // The stuck cell reads 0, so an image byte of 0 there would match it and the test would prove
    // nothing.
    ASSERT_NE(image[0x1fffe], 0x00);
    const std::string log =
        logged([&] { EXPECT_EQ(mtd_write_on(device, 4, 0x20000, file("img").c_str()), -1); });
    EXPECT_TRUE(has(log, "mtd4: read back differs from what was written at offset 1fffe")) << log;
}

// Each seam carries its own flash: two flashes side by side, each written
// through its own seam, the writes interleaved, each holds only its own.
TEST(MtdSeam, TwoFlashesSideBySide) {
    testsupport::TempDir dir("flash-test");
    NorFlash a;
    NorFlash b;
    const Mtd_Device* da = a.device((dir.path / "a").string());
    const Mtd_Device* db = b.device((dir.path / "b").string());
    const auto image_a = pattern(0x10000, 1);
    // A different seed from image_a, so data that lands in the wrong flash cannot pass for the
    // right data.
    const auto image_b = pattern(0x10000, 2);
    write_bytes((dir.path / "a.img").string(), image_a);
    write_bytes((dir.path / "b.img").string(), image_b);
    testsupport::capture_stdout([&] {
        // The seam made last is used first. If the seams shared one current flash, one of the two
        // writes would end up in the wrong one.
        EXPECT_EQ(mtd_write_on(db, 3, 0x10000, (dir.path / "b.img").c_str()), 0);
        EXPECT_EQ(mtd_write_on(da, 3, 0x10000, (dir.path / "a.img").c_str()), 0);
    });
    EXPECT_EQ(a.partition(3), image_a);
    EXPECT_EQ(b.partition(3), image_b);
    // 0x10000 bytes are one block and so one write on each side; a second would belong to the
    // other flash.
    EXPECT_EQ(a.events("write").size(), 1u);
    EXPECT_EQ(b.events("write").size(), 1u);
}

}  // namespace
}  // namespace flashtest
