// rompack_device_probe RESULT_FILE COMMAND [ARGS]: runs one operation of the
// program's environment and ROM pack code on the device it runs on (the
// simulated device in the tests) and writes what came out to RESULT_FILE,
// one "key value" line each, apart from the log lines on stdout and syslog.
//
//   env              read_env: "result R", then "entry NAME VALUE" in table
//                    order (an mtdN region as START,END in hexadecimal)
//   hwver            get_hardware_version: "result R", "hw A.B.C.D.E.F.G.H"
//   set NAME VALUE   do_set_env: "result R"
//   mtd N            the check's /dev/mtdN probe: "result R"
//   check PACK       upgrader_rompack_check on the mapped pack: "result R",
//                    "burn K FLAG" for each header, "mtd_config F",
//                    "upgrader_tool_version V"
//
// The shell tools come from /tmp/bin, which the upgrader's start-up copies
// from /bin; the test's command does the same before it starts the probe.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "environment/environment.h"
#include "logging/rl_log.h"
#include "rompack/rompack_check.h"

namespace {

bool is_region_name(const char* name) {
    return name[0] == 'm' && name[1] == 't' && name[2] == 'd' && name[3] >= '0' && name[3] <= '9' &&
           name[4] == '\0';
}

int probe_env(FILE* out) {
    env_info table[kEnvTableSize] = {};
    const int result = read_env(table);
    std::fprintf(out, "result %d\n", result);
    for (const env_info& e : table) {
        if (e.name[0] == '\0') {
            continue;
        }
        if (is_region_name(e.name)) {
            const env_region r = e.region();
            std::fprintf(out, "entry %s %x,%x\n", e.name, r.start_addr, r.end_addr);
        } else {
            std::fprintf(out, "entry %s %s\n", e.name, e.value);
        }
    }
    return 0;
}

int probe_hwver(FILE* out) {
    unsigned char hw[8] = {};
    const int result = get_hardware_version(hw);
    std::fprintf(out, "result %d\nhw %u.%u.%u.%u.%u.%u.%u.%u\n", result, hw[0], hw[1], hw[2], hw[3],
                 hw[4], hw[5], hw[6], hw[7]);
    return 0;
}

int probe_check(FILE* out, const char* path) {
    const int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "probe: %s: cannot read the pack\n", path);
        return 2;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    void* rom = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (rom == MAP_FAILED) {
        std::fprintf(stderr, "probe: %s: cannot map the pack\n", path);
        return 2;
    }
    env_info env[kEnvTableSize] = {};
    Rom_Header header{};
    Partition_Header partitions[kMaxPartitions] = {};
    int burn_flags[kMaxPartitions] = {};
    const int result = upgrader_rompack_check(rom, len, env, &header, partitions, burn_flags);
    std::fprintf(out, "result %d\n", result);
    const unsigned count = header.partition_num <= static_cast<unsigned>(kMaxPartitions)
                               ? header.partition_num
                               : static_cast<unsigned>(kMaxPartitions);
    for (unsigned k = 0; k < count; ++k) {
        std::fprintf(out, "burn %u %d\n", k, burn_flags[k]);
    }
    std::fprintf(out, "mtd_config %d\nupgrader_tool_version %x\n", mtd_config,
                 upgrader_tool_version);
    munmap(rom, len);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULT_FILE env|hwver|set|mtd|check [ARGS]\n", argv[0]);
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "probe: cannot write %s\n", argv[1]);
        return 2;
    }
    rl_log_init("probe", 7);
    const char* command = argv[2];
    int status = 2;
    if (std::strcmp(command, "env") == 0 && argc == 3) {
        status = probe_env(out);
    } else if (std::strcmp(command, "hwver") == 0 && argc == 3) {
        status = probe_hwver(out);
    } else if (std::strcmp(command, "set") == 0 && argc == 5) {
        std::fprintf(out, "result %d\n", do_set_env(argv[3], argv[4]));
        status = 0;
    } else if (std::strcmp(command, "mtd") == 0 && argc == 4) {
        std::fprintf(out, "result %d\n",
                     kRompackDevice.probe_mtd(static_cast<unsigned>(std::atoi(argv[3]))));
        status = 0;
    } else if (std::strcmp(command, "check") == 0 && argc == 4) {
        status = probe_check(out, argv[3]);
    } else {
        std::fprintf(stderr, "probe: unknown command or arguments: %s\n", command);
    }
    rl_log_deinit();
    return std::fclose(out) == 0 ? status : 2;
}
