// Starting and ending a simulated device: `devsim run -- /bin/true` as a
// whole (profile, device directory, model and FUSE mount, sandbox, init, the
// end of the device, report), wall-clock time per run. Variants: a fresh
// device each time, a kept device (--device), and with the JSON report.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

int run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DEVSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, "/dev/null", "/dev/null");
}

void check(benchmark::State& state, int rc) {
    if (rc != 0) {
        state.SkipWithError("devsim failed");
    }
}

void BM_FreshDevice(benchmark::State& state) {
    for (auto _ : state) {
        check(state, run({"run", "-q", "--", "/bin/true"}));
    }
}
BENCHMARK(BM_FreshDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_KeptDevice(benchmark::State& state) {
    char tmpl[] = "/tmp/devsim-bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    run({"run", "-q", "--device", dir + "/dev", "--", "/bin/true"});
    for (auto _ : state) {
        check(state, run({"run", "-q", "--device", dir + "/dev", "--", "/bin/true"}));
    }
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("cleanup failed");
    }
}
BENCHMARK(BM_KeptDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FreshDeviceWithReport(benchmark::State& state) {
    // A regular file: devsim refuses a report that is not one before it starts.
    testsupport::TempDir dir("devsim-bench");
    const std::string report = (dir.path / "report.json").string();
    for (auto _ : state) {
        check(state, run({"run", "-q", "--report", report, "--", "/bin/true"}));
    }
}
BENCHMARK(BM_FreshDeviceWithReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
