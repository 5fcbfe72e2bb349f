// bench_flash_burn [REPEATS]: burns 8 MiB into one partition of the simulated
// flash (a profile whose mtd2 spans the whole chip) with the program's burn
// (upgrader_burn_flash through the flash probe, the pack mapped read-only:
// erase, write, then the written range read back and compared) and, in the
// same device run, writes the same bytes to the same partition with
// mtd-utils' flashcp (which also erases, writes and reads back), and reads
// them back once with dd. Both tools do the same three phases, so their
// times compare directly; the plain read shows what a read-back costs here
// (mtd-utils' flash_erase cannot run here: libmtd wants a character device
// and /proc/mtd, which the simulated device lacks).
//
// Three kinds of device run:
//   timing   all three commands, REPEATS times in turn: wall time (monotonic
//            clock) and CPU time (the child's rusage), measured inside the
//            device around each command;
//   counting each command alone under strace: write calls, erase requests
//            and reads on the MTD device's descriptor; the report gives the
//            erase requests the flash served (timeline) and the read
//            requests and bytes it answered (the partition's counters);
//   memory   each command alone, its /proc/PID/smaps sampled every
//            millisecond: peak private memory outside the pack's mapping.
//
// The program side runs as the device does it: its log lines go to the
// device's console and syslog.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kPayload = 8u << 20;
const char* const kPack = "/io/pack";

std::vector<std::string> phase_command(const std::string& phase) {
    if (phase == "upgrader") {
        return {"/bench/probe", "/io/probe-result", "burn", kPack, "2:0:0x800000"};
    }
    if (phase == "upgrader-errors") {  // the same burn logging errors only
        return {"/bench/probe", "/io/probe-result", "--log-level", "3", "burn",
                kPack,          "2:0:0x800000"};
    }
    if (phase == "idle") {  // the same program without a burn: its own baseline
        return {"/bench/probe", "/io/probe-result", "support"};
    }
    if (phase == "flashcp") {
        return {"/usr/sbin/flashcp", kPack, "/dev/mtd2"};
    }
    return {"/bin/dd", "if=/dev/mtd2", "of=/dev/null", "bs=10240"};  // flashcp's read-back
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

pid_t start(const std::vector<std::string>& argv, bool quiet) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Private memory of a process from its smaps: outside the mapping of `skip`,
// and of that mapping.
void private_kb(pid_t pid, const std::string& skip, long* outside, long* mapped) {
    std::ifstream in("/run/devsim/proc/" + std::to_string(pid) + "/smaps");
    *outside = *mapped = 0;
    bool in_skip = false;
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const bool header = colon == std::string::npos || line.find(' ') < colon;
        if (header) {
            in_skip = line.size() >= skip.size() &&
                      line.compare(line.size() - skip.size(), skip.size(), skip) == 0;
            continue;
        }
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            const long kb = std::atol(line.c_str() + line.find(':') + 1);
            (in_skip ? *mapped : *outside) += kb;
        }
    }
}

// ---- inside the device ----

int inside_timing(const char* out_path, int repeats) {
    FILE* out = std::fopen(out_path, "w");
    if (out == nullptr) {
        return 2;
    }
    for (int r = 0; r < repeats; ++r) {
        for (const char* phase : {"upgrader", "upgrader-errors", "flashcp", "read"}) {
            const double t0 = now();
            const pid_t pid = start(phase_command(phase), std::strncmp(phase, "upgrader", 8) != 0);
            int status = 0;
            rusage ru{};
            wait4(pid, &status, 0, &ru);
            const double wall = now() - t0;
            std::fprintf(out, "%s %d %.6f %.6f %.6f %d\n", phase, r, wall, seconds(ru.ru_utime),
                         seconds(ru.ru_stime), status);
            std::fflush(out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 2;
}

int inside_strace(const char* out_path, const std::string& phase) {
    std::vector<std::string> argv = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     out_path,
                                     "-e",
                                     "trace=openat,write,ioctl,read,pread64,close,dup2,dup3"};
    const auto cmd = phase_command(phase);
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    int status = 0;
    waitpid(start(argv, phase != "upgrader"), &status, 0);
    return status == 0 ? 0 : 2;
}

int inside_memory(const char* out_path, const std::string& phase) {
    const pid_t pid = start(phase_command(phase), phase != "upgrader");
    long peak_outside = 0, peak_mapped = 0;
    int status = 0;
    for (;;) {
        long outside = 0, mapped = 0;
        private_kb(pid, kPack, &outside, &mapped);
        peak_outside = std::max(peak_outside, outside);
        peak_mapped = std::max(peak_mapped, mapped);
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        usleep(1000);
    }
    FILE* out = std::fopen(out_path, "w");
    if (out == nullptr) {
        return 2;
    }
    std::fprintf(out, "%s %ld %ld %d\n", phase.c_str(), peak_outside, peak_mapped, status);
    return std::fclose(out) == 0 ? 0 : 2;
}

// ---- on the host ----

struct Run {
    int status;
    json report;
};

Run device_run(const fs::path& io, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {DEVSIM_BIN,
                                     "run",
                                     "--quiet",
                                     "--timeout",
                                     "600",
                                     "--report",
                                     (io / "report.json").string(),
                                     "--profile",
                                     (io / "device.ini").string(),
                                     "--bind",
                                     std::string(PROBE_BIN) + ":/bench/probe",
                                     "--bind",
                                     fs::read_symlink("/proc/self/exe").string() + ":/bench/run",
                                     "--bind",
                                     io.string() + ":/io",
                                     "--",
                                     "/bin/sh",
                                     "-c"};
    std::string line = "cp /bin/ /tmp/ -rf &&";
    for (const auto& a : command) {
        line += " " + a;
    }
    argv.push_back(line);
    Run r;
    r.status = testsupport::run(argv, (io / "devsim.out").string(), (io / "devsim.err").string());
    r.report = json::parse(testsupport::read_file(io / "report.json"), nullptr, false);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double least(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

struct Counts {
    long writes = 0, erases = 0, reads = 0, timeline_erases = 0, timeline_erased_bytes = 0;
    long model_reads = 0, model_read_bytes = 0;  // read requests the flash answered
    std::string digest;                          // partition 2 after the run
};

// Calls on the descriptor(s) that opened /dev/mtd2, from strace's lines
// ("PID call(args) = result").
Counts count_calls(const std::string& trace, const json& report) {
    Counts c;
    std::map<std::string, std::string> mtd_fd;  // pid -> fd
    std::istringstream in(trace);
    const std::regex open_re(R"(^(\d+)\s+openat\(AT_FDCWD, "/dev/mtd2", [^)]*\) = (\d+))");
    const std::regex call_re(R"(^(\d+)\s+(write|read|pread64|ioctl|close|dup2|dup3)\((\d+),(.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open_re)) {
            mtd_fd[m[1]] = m[2];
        } else if (std::regex_search(line, m, call_re)) {
            auto it = mtd_fd.find(m[1]);
            if (it == mtd_fd.end() || it->second != m[3]) {
                continue;
            }
            const std::string call = m[2];
            if (call == "write") {
                ++c.writes;
            } else if (call == "read" || call == "pread64") {
                ++c.reads;
            } else if (call == "ioctl" && m[4].str().find("MEMERASE") != std::string::npos) {
                ++c.erases;
            } else if (call == "close") {
                mtd_fd.erase(it);
            } else if (call == "dup2" || call == "dup3") {  // dd reads through descriptor 0
                it->second = std::to_string(std::atoi(m[4].str().c_str()));
            }
        }
    }
    for (const auto& e : report["timeline"]) {
        if (e["kind"] == "erase" && e["partition"] == 2) {
            ++c.timeline_erases;
            c.timeline_erased_bytes += e["length"].get<long>();
        }
    }
    if (report["partitions"].is_array()) {
        const json& p = report["partitions"][2];
        c.digest = p["sha256_after"];
        c.model_reads = p.value("read_requests", 0L);
        c.model_read_bytes = p.value("read_bytes", 0L);
    }
    return c;
}

int host(int repeats) {
    testsupport::TempDir dir("flash-burn-bench");
    const fs::path io = dir.path;
    // The device writes its times here: as root its root is another user.
    if (!testsupport::give_to_device(io)) {
        std::fprintf(stderr, "bench_flash_burn: cannot give %s to the device\n", io.c_str());
        return 1;
    }
    {
        std::vector<char> pack(kPayload);
        uint32_t x = 12345;
        for (auto& b : pack) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<char>(x >> 24);
        }
        std::ofstream(io / "pack", std::ios::binary)
            .write(pack.data(), static_cast<long>(pack.size()));
    }
    // One partition over the whole chip (regions may overlap in the model).
    testsupport::write_file(io / "device.ini", "[flash]\nmtd2 = 0x90000000,0x90800000\n");

    Run t = device_run(io, {"/bench/run", "inside-timing", "/io/times", std::to_string(repeats)});
    if (t.status != 0 || t.report.is_discarded()) {
        std::fprintf(stderr, "bench_flash_burn: the timing run failed: %s\n",
                     testsupport::read_file(io / "devsim.err").c_str());
        return 1;
    }
    std::map<std::string, std::vector<double>> wall, cpu;
    std::ifstream times(io / "times");
    for (std::string phase; times >> phase;) {
        int rep = 0, status = 0;
        double w = 0, u = 0, s = 0;
        times >> rep >> w >> u >> s >> status;
        if (status != 0) {
            std::fprintf(stderr, "bench_flash_burn: %s failed (status %d)\n", phase.c_str(),
                         status);
            return 1;
        }
        wall[phase].push_back(w);
        cpu[phase].push_back(u + s);
    }
    std::map<std::string, Counts> counts;
    std::map<std::string, std::pair<long, long>> memory;
    for (const char* phase : {"upgrader", "upgrader-errors", "flashcp", "read", "idle"}) {
        Run c = device_run(io, {"/bench/run", "inside-strace", "/io/strace", phase});
        counts[phase] = count_calls(testsupport::read_file(io / "strace"), c.report);
        Run m = device_run(io, {"/bench/run", "inside-memory", "/io/memory", phase});
        std::ifstream mem(io / "memory");
        std::string name;
        long outside = 0, mapped = 0;
        mem >> name >> outside >> mapped;
        memory[phase] = {outside, mapped};
        (void)m;
    }
    const json& parts = t.report["partitions"];
    const bool no_violations = parts.is_array() && parts[2]["nor_violations"] == 0;
    const bool same_bytes =
        !counts["upgrader"].digest.empty() && counts["upgrader"].digest == counts["flashcp"].digest;

    const double up_w = median(wall["upgrader"]), cp_w = median(wall["flashcp"]),
                 rd_w = median(wall["read"]);
    const double up_c = median(cpu["upgrader"]), cp_c = median(cpu["flashcp"]),
                 rd_c = median(cpu["read"]);
    std::printf("8 MiB into one partition of the simulated flash, %d repeats, medians\n", repeats);
    std::printf("%-28s %10s %10s %8s %8s %8s %10s %10s\n", "", "wall ms", "cpu ms", "erases",
                "writes", "reads", "read reqs", "read kB");
    auto row = [&](const char* name, const char* phase, double w, double c) {
        const Counts& k = counts[phase];
        std::printf("%-28s %10.1f %10.1f %8ld %8ld %8ld %10ld %10ld\n", name, w * 1e3, c * 1e3,
                    k.erases, k.writes, k.reads, k.model_reads, k.model_read_bytes / 1024);
    };
    row("upgrader_burn_flash", "upgrader", up_w, up_c);
    row("  the same, errors logged only", "upgrader-errors", median(wall["upgrader-errors"]),
        median(cpu["upgrader-errors"]));
    row("flashcp (erase+write+read)", "flashcp", cp_w, cp_c);
    row("dd read-back", "read", rd_w, rd_c);
    std::printf("%-28s %10.1f %10.1f\n", "flashcp less the read", (cp_w - rd_w) * 1e3,
                (cp_c - rd_c) * 1e3);
    std::printf("ratios upgrader / flashcp (both erase, write, read back): wall %.2f  cpu %.2f\n",
                up_w / cp_w, up_c / cp_c);
    std::printf(
        "ratios upgrader / flashcp's erase+write alone (flashcp - read): wall %.2f  cpu "
        "%.2f\n",
        up_w / (cp_w - rd_w), up_c / (cp_c - rd_c));
    const double uq_w = median(wall["upgrader-errors"]), uq_c = median(cpu["upgrader-errors"]);
    std::printf(
        "ratios, errors logged only:            wall %.2f  cpu %.2f  (less the read: wall "
        "%.2f  cpu %.2f)\n",
        uq_w / cp_w, uq_c / cp_c, uq_w / (cp_w - rd_w), uq_c / (cp_c - rd_c));
    std::printf(
        "fastest runs: upgrader %.1f ms, errors only %.1f ms, flashcp %.1f ms, read %.1f ms "
        "(wall)\n",
        least(wall["upgrader"]) * 1e3, least(wall["upgrader-errors"]) * 1e3,
        least(wall["flashcp"]) * 1e3, least(wall["read"]) * 1e3);
    std::printf(
        "erase requests served (timeline): upgrader %ld (%ld bytes), flashcp %ld (%ld bytes)\n",
        counts["upgrader"].timeline_erases, counts["upgrader"].timeline_erased_bytes,
        counts["flashcp"].timeline_erases, counts["flashcp"].timeline_erased_bytes);
    std::printf(
        "peak private memory: upgrader %ld kB beyond the pack (%ld kB of the mapped pack; the "
        "same probe without a burn %ld kB), flashcp %ld kB\n",
        memory["upgrader"].first, memory["upgrader"].second, memory["idle"].first,
        memory["flashcp"].first);
    std::printf(
        "flash: writes over unerased bits in the timing run: %s; the same partition "
        "digest after either tool: %s\n",
        no_violations ? "none" : "SOME", same_bytes ? "yes" : "NO");
    return no_violations && same_bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "inside-timing") == 0 && argc == 4) {
        return inside_timing(argv[2], std::atoi(argv[3]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "inside-strace") == 0 && argc == 4) {
        return inside_strace(argv[2], argv[3]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "inside-memory") == 0 && argc == 4) {
        return inside_memory(argv[2], argv[3]);
    }
    const int repeats = argc >= 2 ? std::atoi(argv[1]) : 5;
    if (repeats < 1) {
        std::fprintf(stderr, "usage: %s [REPEATS]\n", argv[0]);
        return 2;
    }
    return host(repeats);
}
