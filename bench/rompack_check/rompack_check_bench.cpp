// The whole check of an 8 MiB pack (header, ROM and payload checksums, the
// CRC-32C of every payload, the partition pass, the device rules) against one
// plain pass of the program's word checksum over the same memory, in the same
// run. The check reads the pack once: the ROM range's and the payloads' word
// checksums and the payloads' digests from the same chunks while they are in
// the cache, so the check costs one read of the pack plus the digest's
// arithmetic (table-driven, 32-bit: about a byte per cycle and a half on the
// build machine, against a memory-bound exclusive-or).
// The device is an in-memory one: no shell, no files; logging is held to
// emergencies so that the console does not dominate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "logging/rl_log.h"
#include "rompack/rompack_check.h"
#include "tests/rompack/test_pack.h"

namespace {

constexpr size_t kPackSize = 8u * 1024 * 1024;

// The pack in word-aligned storage, as a mapping or the shared segment gives it.
struct PackMemory {
    std::vector<uint32_t> words;
    size_t length = 0;
    PackMemory() {
        testpack::Pack pack = testpack::default_pack();
        pack.parts.clear();
        pack.parts.push_back(testpack::flash_part(1, testpack::version(1, 0, 0, 1), 1u << 20));
        pack.parts.push_back(testpack::flash_part(2, testpack::version(2, 0, 0, 2), 3u << 20));
        // The last partition fills the pack up to exactly 8 MiB.
        const size_t overhead = 140 + 3 * 44 + (1u << 20) + (3u << 20);
        pack.parts.push_back(
            testpack::flash_part(5, testpack::version(5, 0, 0, 5), kPackSize - overhead));
        const auto bytes = pack.build();
        length = bytes.size();
        words.resize((length + 3) / 4);
        std::memcpy(words.data(), bytes.data(), length);
    }
    const void* data() const { return words.data(); }
};

const PackMemory& pack_memory() {
    static const PackMemory memory;
    return memory;
}

int device_hw(unsigned char* hw) {
    const unsigned char v[8] = {52, 0, 1, 3, 18, 0, 0, 0};
    std::memcpy(hw, v, 8);
    return 0;
}

int device_env(env_info* table) {
    const uint32_t regions[][2] = {
        {0x90020000, 0x90200000}, {0x90200000, 0x90600000}, {0x90600000, 0x90C00000}};
    const char* names[] = {"mtd1", "mtd2", "mtd5"};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(table[i].name, names[i]);
        table[i].set_region(regions[i][0], regions[i][1]);
    }
    std::strcpy(table[3].name, "SW_OEM");
    std::strcpy(table[3].value, "7");
    return 0;
}

int device_set_env(const char*, const char*) {
    return 0;
}
int device_probe(unsigned) {
    return 0;
}

const Rompack_Device kDevice = {device_hw,      device_env,     device_set_env, device_probe,
                                "/nonexistent", "/nonexistent", "/nonexistent", nullptr};

void BM_RompackCheck(benchmark::State& state) {
    rl_log_reset_level(0);
    const PackMemory& pack = pack_memory();
    static env_info env[kEnvTableSize];
    Rom_Header header;
    Partition_Header parts[kMaxPartitions];
    int burn_flags[kMaxPartitions];
    for (auto _ : state) {
        const int result = upgrader_rompack_check_on(&kDevice, pack.data(), pack.length, env,
                                                     &header, parts, burn_flags);
        if (result != 0) {
            state.SkipWithError("the pack was refused");
            break;
        }
        benchmark::DoNotOptimize(burn_flags);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(pack.length));
}
BENCHMARK(BM_RompackCheck)->Unit(benchmark::kMillisecond);

void BM_PlainXorPass(benchmark::State& state) {
    const PackMemory& pack = pack_memory();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t w : pack.words) {
            sum ^= w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(pack.length));
}
BENCHMARK(BM_PlainXorPass)->Unit(benchmark::kMillisecond);

// One pass of the program's own word checksum over the whole pack: the
// reference the check is held against.
void BM_WordChecksumPass(benchmark::State& state) {
    const PackMemory& pack = pack_memory();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            word_checksum(pack.data(), static_cast<uint32_t>(pack.length / 4)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(pack.length));
}
BENCHMARK(BM_WordChecksumPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
