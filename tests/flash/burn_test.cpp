// Partition burning on the in-memory flash: erase and write order and
// offsets, contents after, the exact progress for one to four partitions and
// for the kernel-only burn, the failure codes, short and interrupted writes,
// and a burn cut by a power loss then run again.
#include <gtest/gtest.h>

#include "fixture.h"
#include "flash/burn.h"

namespace flashtest {
namespace {

class Burn : public FlashTest {
  protected:
    void SetUp() override {
        FlashTest::SetUp();
        pack.assign(16, 0);  // the pack's header stands in front of the payloads
        count = 0;
    }

    void add(int id, const std::vector<uint8_t>& payload, int flag = 1) {
        Partition_Header& h = headers[count];
        h.partition_id = static_cast<uint32_t>(id);
        h.partition_offset = static_cast<uint32_t>(pack.size());
        h.partition_size = static_cast<uint32_t>(payload.size());
        h.partition_checksum =
            word_checksum(payload.data(), static_cast<uint32_t>(payload.size() / 4));
        pack.insert(pack.end(), payload.begin(), payload.end());
        flags[count] = flag;
        ++count;
    }

    // Burns what was added against the table of the flash's map (as changed by `edit`).
    template <typename Edit>
    int burn(std::string* log, Edit edit) {
        env_info env[kEnvTableSize] = {};
        table_from_map(env);
        edit(env);
        CBasicUI ui;
        int result = 0;
        const std::string out = logged([&] {
            result = upgrader_burn_flash_on(device, pack.data(), env, count, headers, flags, &ui);
        });
        if (log != nullptr) {
            *log = out;
        }
        return result;
    }
    int burn(std::string* log = nullptr) {
        return burn(log, [](env_info*) {});
    }

    std::vector<uint64_t> offsets(const char* kind, int partition) const {
        std::vector<uint64_t> v;
        for (const Event* e : nor.events(kind)) {
            if (e->partition == partition) {
                v.push_back(e->offset);
            }
        }
        return v;
    }

    bool opened(int partition) const {
        for (const Event* e : nor.events("open")) {
            if (e->partition == partition) {
                return true;
            }
        }
        return false;
    }

    std::vector<uint8_t> pack;
    Partition_Header headers[kMaxPartitions] = {};
    int flags[kMaxPartitions] = {};
    int count = 0;
};

// 0x12345 bytes into a region of 0x40000: four erases, one whole block and
// the rest, and the contents are the payload followed by erased flash.
TEST_F(Burn, PayloadIntoALargerRegion) {
    nor.layout[5] = {0x630000, 0x670000};
    nor.fill(5, std::vector<uint8_t>(0x40000, 0x00));
    const auto payload = pattern(0x12345, 5);
    add(5, payload);
    std::string log;
    ASSERT_EQ(burn(&log), 0) << log;

    EXPECT_EQ(offsets("erase", 5), (std::vector<uint64_t>{0, 0x10000, 0x20000, 0x30000}));
    const auto writes = nor.events("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0]->offset, 0u);
    EXPECT_EQ(writes[0]->length, 0x10000u);
    EXPECT_EQ(writes[1]->offset, 0x10000u);
    EXPECT_EQ(writes[1]->length, 0x2345u);
    // Every erase comes before the first write; then what was written is
    // read back in one pass, one write's worth at a time.
    std::vector<std::string> order;
    for (const Event& e : nor.log) {
        if (e.kind == "erase" || e.kind == "write" || e.kind == "read") {
            order.push_back(e.kind);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"erase", "erase", "erase", "erase", "write", "write",
                                               "read", "read"}));
    EXPECT_EQ(nor.events("read")[1]->offset, 0x10000u);
    EXPECT_EQ(nor.events("read")[1]->length, 0x2345u);
    EXPECT_EQ(recorded_progress(), (std::vector<int>{15, 25, 36, 46, 57, 100}));

    auto expected = payload;
    expected.resize(0x40000, 0xFF);
    EXPECT_EQ(nor.partition(5), expected);
    EXPECT_TRUE(has(log, "mtd5 start_addr:90630000 end_addr:90670000"));
    EXPECT_TRUE(has(log, "blocks :1 size:12345"));
    EXPECT_TRUE(has(log, "last size:2345"));
    EXPECT_EQ(nor.open_now, 0);
}

TEST_F(Burn, NothingSelectedOpensNothing) {
    EXPECT_EQ(burn(), 0);
    EXPECT_EQ(recorded_progress(), std::vector<int>{100});
    add(5, pattern(0x10000, 1), 2);  // 2 is not "selected"
    add(6, pattern(0x10000, 2), 0);
    recorded_progress().clear();
    EXPECT_EQ(burn(), 0);
    EXPECT_EQ(recorded_progress(), std::vector<int>{100});
    EXPECT_TRUE(nor.log.empty());
}

// A pack holds at most 16 partition headers, and so do the caller's arrays:
// a larger count reads no further than that (the arrays here are exactly
// that long, so a read past them is caught).
TEST_F(Burn, ReadsNoMoreThanSixteenHeaders) {
    nor.layout[5] = {0x630000, 0x650000};
    add(5, pattern(0x20000, 5));
    std::vector<Partition_Header> sixteen(headers, headers + kMaxPartitions);
    std::vector<int> selected(flags, flags + kMaxPartitions);
    env_info env[kEnvTableSize] = {};
    table_from_map(env);
    CBasicUI ui;
    logged([&] {
        EXPECT_EQ(upgrader_burn_flash_on(device, pack.data(), env, 1000, sixteen.data(),
                                         selected.data(), &ui),
                  0);
    });
    EXPECT_EQ(recorded_progress(), (std::vector<int>{15, 36, 57, 78, 100}));
    EXPECT_EQ(nor.partition(5), pattern(0x20000, 5));
}

TEST_F(Burn, NullArgumentsReportNothing) {
    add(5, pattern(0x10000, 1));
    env_info env[kEnvTableSize] = {};
    CBasicUI ui;
    const std::string log = logged([&] {
        EXPECT_EQ(upgrader_burn_flash_on(device, nullptr, env, 1, headers, flags, &ui), -1);
        EXPECT_EQ(upgrader_burn_flash_on(device, pack.data(), nullptr, 1, headers, flags, &ui), -1);
        EXPECT_EQ(upgrader_burn_flash_on(device, pack.data(), env, 1, nullptr, flags, &ui), -1);
        EXPECT_EQ(upgrader_burn_flash_on(device, pack.data(), env, 1, headers, nullptr, &ui), -1);
        EXPECT_EQ(upgrader_burn_flash_on(device, pack.data(), env, 1, headers, flags, nullptr), -1);
    });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(recorded_progress().empty());
    EXPECT_TRUE(nor.log.empty());
}

// Regions and payloads of two blocks each: two erase steps and two write
// steps per partition, W = 85 / (2 S).
TEST_F(Burn, ProgressForOneToFourPartitions) {
    const std::vector<std::vector<int>> expected = {
        {15, 36, 57, 78, 100},
        {15, 25, 36, 46, 57, 67, 78, 88, 100},
        {15, 22, 29, 36, 43, 50, 57, 64, 71, 78, 85, 92, 100},
        {15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 100},
    };
    const int ids[] = {5, 6, 7, 8};
    for (int s = 1; s <= 4; ++s) {
        SCOPED_TRACE(s);
        count = 0;
        pack.assign(16, 0);
        nor.log.clear();
        recorded_progress().clear();
        nor.layout[5] = {0x630000, 0x650000};
        nor.layout[6] = {0x6b0000, 0x6d0000};
        for (int k = 0; k < s; ++k) {
            add(ids[k], pattern(0x20000, static_cast<uint8_t>(k)));
        }
        std::string log;
        ASSERT_EQ(burn(&log), 0) << log;
        EXPECT_EQ(recorded_progress(), expected[static_cast<size_t>(s - 1)]);
        for (const Event* w : nor.events("write")) {
            EXPECT_EQ(w->length, 0x10000u);  // whole blocks: no final short write
        }
        EXPECT_TRUE(has(log, "last size:0"));
        for (int k = 0; k < s; ++k) {
            auto content = nor.partition(ids[k]);
            EXPECT_EQ(content, pattern(0x20000, static_cast<uint8_t>(k)));
        }
    }
}

// With the kernel only, S still counts both selected partitions (W = 21) and
// only partition 1 is touched.
TEST_F(Burn, KernelOnlyBurnsPartitionOne) {
    upgrader_kernel_only = 1;
    nor.layout[1] = {0x020000, 0x040000};
    nor.layout[5] = {0x630000, 0x650000};
    const auto before5 = nor.partition(5);
    add(1, pattern(0x20000, 1));
    add(5, pattern(0x20000, 5));
    std::string log;
    ASSERT_EQ(burn(&log), 0) << log;
    EXPECT_EQ(recorded_progress(), (std::vector<int>{15, 25, 36, 46, 100}));
    EXPECT_FALSE(opened(5));
    EXPECT_EQ(nor.partition(5), before5);
    EXPECT_EQ(nor.partition(1), pattern(0x20000, 1));
    EXPECT_TRUE(has(log, "upgrader_kernel_only is AVAILABLE "));
    EXPECT_TRUE(has(log, "ppartition_addr->partition_id:5\n"));
}

// Regions the partition cannot erase whole are refused before the first
// erase of any selected partition (the erase failure), every partition as
// it was: a region ending inside an erase block (its tail would be written
// over bytes never erased), one larger than the kernel's partition, one not
// whole blocks of a partition whose erase block is 128 KiB.
TEST_F(Burn, ARegionThatCannotBeErasedWholeIsRefusedBeforeAnyErase) {
    struct Case {
        const char* what;
        Region region;  // the table's region of mtd5
        Region kernel;  // the kernel's partition
        uint32_t erase_size;
        const char* line;
    };
    const Case cases[] = {
        {"ends inside a block",
         {0x630000, 0x658000},
         {0x630000, 0x6b0000},
         0x10000,
         "mtd5: region of 28000 bytes is not whole erase blocks of 10000, not erased"},
        {"larger than the kernel's",
         {0x630000, 0x6c0000},
         {0x630000, 0x6b0000},
         0x10000,
         "mtd5: region of 90000 bytes is larger than the partition (80000), not erased"},
        {"128 KiB blocks",
         {0x630000, 0x6a0000},
         {0x630000, 0x6b0000},
         0x20000,
         "mtd5: region of 70000 bytes is not whole erase blocks of 20000, not erased"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        nor.log.clear();
        nor.layout[5] = c.kernel;
        nor.erase_sizes[5] = c.erase_size;
        nor.fill(1, pattern(0x20000, 8));
        nor.fill(5, pattern(0x28000, 9));
        const auto before1 = nor.partition(1);
        const auto before5 = nor.partition(5);
        add(1, pattern(0x10000, 1));
        add(5, pattern(0x18000, 3));
        env_info env[kEnvTableSize] = {};
        table_from_map(env);
        env[5].set_region(kCpuBase + c.region.start, kCpuBase + c.region.end);
        CBasicUI ui;
        int result = 0;
        const std::string log = logged([&] {
            result = upgrader_burn_flash_on(device, pack.data(), env, count, headers, flags, &ui);
        });
        EXPECT_EQ(result, -82);
        EXPECT_TRUE(has(log, c.line)) << log;
        EXPECT_TRUE(has(log, "UPD_MSG_FLASH_ERASE_ERR"));
        EXPECT_TRUE(nor.events("erase").empty());
        EXPECT_TRUE(nor.events("write").empty());
        EXPECT_EQ(nor.partition(1), before1);
        EXPECT_EQ(nor.partition(5), before5);
        EXPECT_EQ(nor.open_now, 0);
    }
}

// A partition whose erase block is 128 KiB is erased in the kernel's blocks:
// a region of whole 128 KiB blocks is burnt.
TEST_F(Burn, ErasesInTheKernelsEraseSize) {
    nor.erase_sizes[2] = 0x20000;
    nor.fill(2, pattern(0x400000, 7));
    const auto payload = pattern(0x30123, 2);
    add(2, payload);
    std::string log;
    ASSERT_EQ(burn(&log), 0) << log;
    std::vector<uint64_t> want;
    for (uint64_t at = 0; at < 0x400000; at += 0x20000) {
        want.push_back(at);
    }
    EXPECT_EQ(offsets("erase", 2), want);
    auto content = nor.partition(2);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), content.begin()));
    EXPECT_TRUE(std::all_of(content.begin() + static_cast<long>(payload.size()), content.end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

// The second of three partitions fails: the first keeps its new contents,
// the third is not touched, the code is logged by name.
TEST_F(Burn, FailuresStopAtThePartitionThatFailed) {
    struct Case {
        const char* what;
        int code;
        const char* line;
        void (*setup)(NorFlash&);
        bool drop_entry;
    };
    const Case cases[] = {
        {"no mtd6 entry", -85, "UPD_MSG_MTD_ENV_LOSED", [](NorFlash&) {}, true},
        {"mtd6 does not open", -83, "UPD_MSG_MTD_ADDR_ERR",
         [](NorFlash& n) { n.missing[6] = true; }, false},
        {"erase fails", -82, "UPD_MSG_FLASH_ERASE_ERR",
         [](NorFlash& n) {
             n.erase_fail_partition = 6;
             n.erase_fail_block = 3;
         },
         false},
        {"write fails", -81, "UPD_MSG_FLASH_WRITE_ERR",
         [](NorFlash& n) {
             n.write_fail_partition = 6;
             n.write_fail_block = 1;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NorFlash fresh;
        device = fresh.device(dir.path.string());
        count = 0;
        pack.assign(16, 0);
        recorded_progress().clear();
        c.setup(fresh);
        add(5, pattern(0x20000, 5));
        add(6, pattern(0x20000, 6));
        add(7, pattern(0x20000, 7));
        env_info env[kEnvTableSize] = {};
        for (int i = 0; i < 10; ++i) {
            std::snprintf(env[i].name, sizeof env[i].name, "mtd%d", i);
            env[i].set_region(kCpuBase + fresh.layout[static_cast<size_t>(i)].start,
                              kCpuBase + fresh.layout[static_cast<size_t>(i)].end);
        }
        if (c.drop_entry) {
            env[6].name[0] = '\0';
        }
        CBasicUI ui;
        int result = 0;
        const std::string log = logged([&] {
            result = upgrader_burn_flash_on(device, pack.data(), env, count, headers, flags, &ui);
        });
        EXPECT_EQ(result, c.code);
        EXPECT_TRUE(has(log, c.line)) << log;
        if (c.drop_entry) {
            EXPECT_TRUE(has(log, "mtd6 isnot exist!"));
        }
        if (c.code == -83) {
            EXPECT_TRUE(has(log, "/dev/mtd6 open failed!"));
        }
        auto first = fresh.partition(5);
        first.resize(0x20000);
        EXPECT_EQ(first, pattern(0x20000, 5));
        for (const Event& e : fresh.log) {
            if (e.kind == "erase" || e.kind == "write") {
                EXPECT_NE(e.partition, 7) << e.kind;
            }
        }
        EXPECT_EQ(fresh.open_now, 0);
        EXPECT_NE(recorded_progress().back(), 100);
    }
}

TEST_F(Burn, WriteThatStoresNothingIsTheWriteFailure) {
    add(5, pattern(0x20000, 5));
    nor.empty_writes = 1;
    std::string log;
    EXPECT_EQ(burn(&log), -81);
    EXPECT_TRUE(has(log, "UPD_MSG_FLASH_WRITE_ERR"));
}

TEST_F(Burn, ShortAndInterruptedWritesStillStoreThePayload) {
    const auto payload = pattern(0x12345, 2);
    add(5, payload);
    nor.write_limit = 3000;
    nor.eintr_writes = 5;
    ASSERT_EQ(burn(), 0);
    auto expected = payload;
    expected.resize(0x80000, 0xFF);
    EXPECT_EQ(nor.partition(5), expected);
}

// The power goes in the middle of the burn; after the restart the same burn
// ends with the partition exactly as an uninterrupted burn leaves it.
TEST_F(Burn, BurnAgainAfterAPowerCut) {
    const auto payload = pattern(0x7c000, 8);
    add(5, payload);
    nor.fill(5, pattern(0x80000, 1));
    nor.power_cut_after_bytes = 300000;
    EXPECT_EQ(burn(), -81);
    EXPECT_TRUE(nor.dead);
    nor.restore_power();
    ASSERT_EQ(burn(), 0);

    NorFlash reference;
    reference.fill(5, pattern(0x80000, 1));
    CBasicUI ui;
    env_info env[kEnvTableSize] = {};
    table_from_map(env);
    const Mtd_Device* clean = reference.device(dir.path.string());
    logged([&] {
        EXPECT_EQ(upgrader_burn_flash_on(clean, pack.data(), env, count, headers, flags, &ui), 0);
    });
    EXPECT_EQ(nor.partition(5), reference.partition(5));
    auto expected = payload;
    expected.resize(0x80000, 0xFF);
    EXPECT_EQ(nor.partition(5), expected);
}

// What the flash holds is read back after the writes: cells that do not hold
// a 1 are the partition's write failure, with the first bad offset; and a
// payload changed after the check (the bytes read back equal it, its sum is
// not the one the check verified) is refused the same way.
TEST_F(Burn, ReadBackFindsWhatTheFlashDidNotStore) {
    const auto payload = pattern(0x23456, 6);
    add(5, payload);
    add(6, pattern(0x1000, 7));
    nor.stuck_from = 0x630000 + 0x1a003;
    nor.stuck_to = nor.stuck_from + 1;
    nor.stuck_mask = 0x00;
    ASSERT_NE(payload[0x1a003], 0x00);
    std::string log;
    EXPECT_EQ(burn(&log), -81);
    EXPECT_TRUE(has(log, "mtd5: read back differs from what was written at offset 1a003")) << log;
    EXPECT_TRUE(has(log, "UPD_MSG_FLASH_WRITE_ERR"));
    EXPECT_TRUE(offsets("erase", 6).empty()) << "the burn goes on past a failed partition";
    EXPECT_TRUE(offsets("write", 6).empty());
    uint64_t read = 0;
    for (const Event* e : nor.events("read")) {
        EXPECT_LE(e->length, 0x10000u);
        read += e->length;
    }
    EXPECT_EQ(read, 0x20000u);  // up to the piece holding the bad byte
}

TEST_F(Burn, APayloadChangedAfterTheCheckIsAWriteFailure) {
    add(5, pattern(0x30000, 5));
    pack[16 + 0x20001] ^= 0x40;  // after the check filled the header
    std::string log;
    EXPECT_EQ(burn(&log), -81);
    char line[96];
    std::snprintf(line, sizeof line,
                  "mtd5: read back checksum %x differs from the checked payload's %x",
                  word_checksum(pack.data() + 16, 0x30000 / 4), headers[0].partition_checksum);
    EXPECT_TRUE(has(log, line)) << log;
    EXPECT_TRUE(has(log, "UPD_MSG_FLASH_WRITE_ERR"));
}

}  // namespace
}  // namespace flashtest
