// The flash model's cost of a whole-chip burn: 8 MiB erased and written in
// 64 KiB pieces, as the program burns a partition (one MEMERASE and one write
// per block). Measured end to end through the FUSE device file (what the
// program sees), and in the model alone (its own work, without the kernel's
// FUSE round trips). Needs root or access to /dev/fuse.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tools/devsim/model/device_model.h"
#include "tools/devsim/model/flash.h"

namespace {

constexpr uint32_t kBlock = 65536;

// One partition over the whole chip.
devsim::Profile whole_chip() {
    devsim::Profile p;
    p.partitions[0] = {0, p.flash_size};
    return p;
}

void BM_BurnThroughFuse(benchmark::State& state) {
    const devsim::Profile profile = whole_chip();
    devsim::Timeline timeline;
    devsim::DeviceModel model(profile, timeline);
    char tmpl[] = "/tmp/devsim-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/dev");
    std::string error;
    if (!model.open_state(dir + "/state", error) || !model.start(dir + "/dev", error)) {
        state.SkipWithError(error.c_str());
        std::filesystem::remove_all(dir);
        return;
    }
    std::vector<uint8_t> data(kBlock, 0x5A);
    for (auto _ : state) {
        const int fd = open((dir + "/dev/mtd0").c_str(), O_RDWR);
        for (uint32_t off = 0; off < profile.flash_size; off += kBlock) {
            erase_info_user e{off, kBlock};
            if (ioctl(fd, MEMERASE, &e) != 0 ||
                write(fd, data.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
                state.SkipWithError("erase or write failed");
                break;
            }
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * profile.flash_size);
    state.counters["timeline_events"] =
        static_cast<double>(timeline.events().size()) / state.iterations();
    model.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BurnThroughFuse)->Unit(benchmark::kMillisecond);

void BM_BurnModelOnly(benchmark::State& state) {
    const devsim::Profile profile = whole_chip();
    devsim::Timeline timeline;
    devsim::Flash flash(profile, timeline);
    char tmpl[] = "/tmp/devsim-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::string error;
    if (!flash.open(dir + "/flash.img", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<uint8_t> data(kBlock, 0x5A);
    uint64_t file = 0;
    for (auto _ : state) {
        ++file;
        for (uint32_t off = 0; off < profile.flash_size; off += kBlock) {
            flash.erase(0, off, kBlock);
            flash.program(0, off, data.data(), kBlock, file);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * profile.flash_size);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BurnModelOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
