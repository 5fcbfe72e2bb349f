// Starting and ending a simulated device: `devsim run -- /bin/true` as a
// whole (profile, device directory, model and FUSE mount, sandbox, init, the
// end of the device, report), wall-clock time per run. Variants: a fresh
// device each time, a kept device (--device), and with the JSON report.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string bin = DEVSIM_BIN;
    argv.push_back(bin.data());
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    for (auto _ : state) {
        check(state, run({"run", "-q", "--report", "/dev/null", "--", "/bin/true"}));
    }
}
BENCHMARK(BM_FreshDeviceWithReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
