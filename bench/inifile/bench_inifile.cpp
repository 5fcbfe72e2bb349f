// Per-call cost of read_profile_string on the files the program reads with
// it: an installed-version file and the ten-line partition layout file. Each
// call opens, loads and searches the file afresh, as on the device.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "environment/inifile.h"

namespace {

// Two small files are written into a fresh temporary directory on first use, shared by the
// benchmarks, and removed when the static object is destroyed at exit. Three benchmarks go through
// read_key, which times the whole lookup for a key early or late in its file. The fourth loads the
// layout once and times only parse_file, so comparing it with the last-line lookup separates
// searching from opening and loading.
class BenchFiles {
  public:
    BenchFiles() {
        // mkdtemp rewrites the X's in place, so this has to be a writable array. If it fails, all
        // three paths stay empty.
        char name[] = "/tmp/bench_inifile.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            return;
        }
        dir_ = name;
        version_ = write("version.conf",
                         "[Version]\n"
                         "RomVersion = 2.1.0.84\n"
                         "KernelVersion = 2.1.0.12\n"
                         "BuildTime = 2021-03-04 10:11:12\n");
        // Ten 64 KiB-aligned regions of the 8 MiB flash window, "%x,%x".
        std::string layout = "[mtd]\n";
        // Eleven bounds make ten adjoining regions, each ending where the next starts: i = 0 gives
        // "mtd0=90000000,90020000" and i = 9 gives "mtd9=907e0000,90800000".
        const unsigned bounds[] = {0x90000000, 0x90020000, 0x90200000, 0x90600000,
                                   0x90610000, 0x90690000, 0x90700000, 0x90780000,
                                   0x907c0000, 0x907e0000, 0x90800000};
        for (int i = 0; i < 10; ++i) {
            char line[64];
            snprintf(line, sizeof line, "mtd%d=%x,%x\n", i, bounds[i], bounds[i + 1]);
            layout += line;
        }
        layout_ = write("mtd.conf", layout);
    }
    ~BenchFiles() {
        // The files go first because rmdir removes only an empty directory.
        unlink(version_.c_str());
        unlink(layout_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& version() const { return version_; }
    const std::string& layout() const { return layout_; }

  private:
    std::string write(const char* name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (f != nullptr) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return path;
    }
    std::string dir_, version_, layout_;
};

const BenchFiles& files() {
    // Built during the first call, which the benchmarks make before their timed loops, so writing
    // the files is not measured.
    static const BenchFiles f;
    return f;
}

void read_key(benchmark::State& state, const std::string& file, const char* section,
              const char* key) {
    char value[100];
    for (auto _ : state) {
        const int found =
            read_profile_string(section, key, value, sizeof value, nullptr, file.c_str());
        // Any result but 1 ends the benchmark with an error, so failed lookups are not reported as
        // timings.
        if (found != 1) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

void BM_VersionFile_RomVersion(benchmark::State& state) {
    read_key(state, files().version(), "Version", "RomVersion");
}
void BM_LayoutFile_FirstLine(benchmark::State& state) {
    read_key(state, files().layout(), "mtd", "mtd0");
}
void BM_LayoutFile_LastLine(benchmark::State& state) {
    read_key(state, files().layout(), "mtd", "mtd9");
}
// The search alone on the loaded layout file, without the open and read.
void BM_LayoutFile_ParseOnly(benchmark::State& state) {
    // Filled once before the loop; every iteration then searches the same loaded text.
    static char buffer[kIniBufferSize];
    int length = 0;
    if (load_ini_file(files().layout().c_str(), buffer, &length) != 1) {
        state.SkipWithError("cannot load");
        return;
    }
    int out[6];
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_file("mtd", "mtd9", buffer, &out[0], &out[1], &out[2],
                                            &out[3], &out[4], &out[5]));
    }
}

BENCHMARK(BM_VersionFile_RomVersion);
BENCHMARK(BM_LayoutFile_FirstLine);
BENCHMARK(BM_LayoutFile_LastLine);
BENCHMARK(BM_LayoutFile_ParseOnly);

}  // namespace

BENCHMARK_MAIN();
