// flash_device_probe RESULT_FILE [--log-level N] COMMAND [ARGS]: runs one operation of the
// program's flash code on the device it runs on (the simulated device in the
// tests and the benchmark) and writes what came out to RESULT_FILE, one
// "key value" line each, apart from the log lines on stdout and syslog.
//
//   burn PACK [--kernel-only] ID:OFFSET:SIZE...
//                    read_env, then upgrader_burn_flash with the pack mapped
//                    read-only and one selected header per argument:
//                    "env R", "result R", "progress P,P,..."
//   write N SIZE PATH     mtd_write: "result R"
//   erase N START COUNT   non_region_erase on /dev/mtdN: "result R"
//   support               kernel_support_mtd_repair_check: "result R"
//   format N              read_env, fmt_one_partition
//   layout [--support 0|1] [--write-back]
//                    read_env, kernel_support (probed unless given),
//                    mtd_config_deal: "result R", the flags, "mtdN START,END";
//                    with --write-back then the saved blocks written back as
//                    the upgrade does: "umount R", "write4 R", "write3 R"
//                    (the probe carries no pack: a partition other than 3
//                    and 4 that moves is refused)
//   umount                umount_config_mtd: "result R"
//
// The shell tools come from /tmp/bin, which the upgrader's start-up copies
// from /bin; the test's command does the same before it starts the probe.
// Linked with the recording progress bar, so the percentages are reported.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "environment/environment.h"
#include "flash/burn.h"
#include "flash/format.h"
#include "flash/mtd.h"
#include "flash/mtd_layout.h"
#include "logging/rl_log.h"
#include "recording_ui.h"

namespace {

int number(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 0));
}

void print_table(FILE* out, const env_info* table) {
    for (int i = 0; i < 10; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "mtd%d", i);
        unsigned at = 0;
        if (get_mtd_info(table, name, &at) == 0) {
            const env_region r = table[at].region();
            std::fprintf(out, "%s %x,%x\n", name, r.start_addr, r.end_addr);
        }
    }
}

int probe_burn(FILE* out, int argc, char** argv) {
    const int fd = open(argv[0], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "probe: %s: cannot read the pack\n", argv[0]);
        return 2;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    void* rom = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (rom == MAP_FAILED) {
        std::fprintf(stderr, "probe: %s: cannot map the pack\n", argv[0]);
        return 2;
    }
    Partition_Header headers[kMaxPartitions] = {};
    int flags[kMaxPartitions] = {};
    uint32_t digests[kMaxPartitions] = {};
    int count = 0;
    for (int i = 1; i < argc && count < kMaxPartitions; ++i) {
        if (std::strcmp(argv[i], "--kernel-only") == 0) {
            upgrader_kernel_only = 1;
            continue;
        }
        unsigned id = 0, offset = 0, size = 0;
        if (std::sscanf(argv[i], "%u:%i:%i", &id, &offset, &size) != 3 || offset > len ||
            size > len - offset) {
            std::fprintf(stderr, "probe: bad header %s\n", argv[i]);
            return 2;
        }
        headers[count].partition_id = id;
        headers[count].partition_offset = offset;
        headers[count].partition_size = size;
        headers[count].partition_checksum =
            word_checksum(static_cast<const unsigned char*>(rom) + offset, size / 4);
        // What the check keeps of the payload, for the read-back.
        digests[count] = crc32c(0, static_cast<const unsigned char*>(rom) + offset, size);
        flags[count++] = 1;
    }
    env_info env[kEnvTableSize] = {};
    std::fprintf(out, "env %d\n", read_env(env));
    std::fflush(out);
    CBasicUI ui;
    const int result = upgrader_burn_flash(rom, env, count, headers, flags, &ui, digests);
    std::fprintf(out, "result %d\nprogress ", result);
    const auto& progress = flashtest::recorded_progress();
    for (size_t i = 0; i < progress.size(); ++i) {
        std::fprintf(out, "%s%d", i == 0 ? "" : ",", progress[i]);
    }
    std::fprintf(out, "\n");
    munmap(rom, len);
    return 0;
}

int probe_erase(FILE* out, int n, int start, int count) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%d", n);
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "probe: cannot open %s\n", path);
        return 2;
    }
    std::fprintf(out, "result %d\n", non_region_erase(fd, start, count));
    close(fd);
    return 0;
}

int probe_layout(FILE* out, int argc, char** argv) {
    int support = -1;
    bool write_back = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--support") == 0 && i + 1 < argc) {
            support = number(argv[++i]);
        } else if (std::strcmp(argv[i], "--write-back") == 0) {
            write_back = true;
        } else {
            std::fprintf(stderr, "probe: layout: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    env_info env[kEnvTableSize] = {};
    std::fprintf(out, "env %d\n", read_env(env));
    kernel_support = support >= 0 ? support : kernel_support_mtd_repair_check();
    // Judged, then applied: the upgrade applies it later, right before the
    // write-back, after the unmount.
    int result = mtd_config_deal(env, nullptr, 0, nullptr);
    const bool unmount = write_back && result == 0 && mtd_layout_moves(4);
    const int unmounted = unmount ? umount_config_mtd() : 0;
    if (result == 0) {
        result = mtd_config_apply(env);
    }
    std::fprintf(out,
                 "result %d\nkernel_support %d\nenv_mtd_write %d\nconfig_mtd_write %d\n"
                 "upgrader_kernel_only %d\n",
                 result, kernel_support, env_mtd_write, config_mtd_write, upgrader_kernel_only);
    print_table(out, env);
    if (write_back && result == 0) {
        if (config_mtd_write == 1) {
            std::fprintf(out, "umount %d\n", unmounted);
            std::fprintf(out, "write4 %d\n", mtd_write_back_block(4));
        }
        if (env_mtd_write == 1) {
            std::fprintf(out, "write3 %d\n", mtd_write_back_block(3));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s RESULT_FILE burn|write|erase|support|format|layout|umount ...\n",
                     argv[0]);
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "probe: cannot write %s\n", argv[1]);
        return 2;
    }
    rl_log_init("probe", 7);
    if (argc >= 5 && std::strcmp(argv[2], "--log-level") == 0) {
        rl_log_reset_level(number(argv[3]));
        argv[3] = argv[1];
        argv += 2;
        argc -= 2;
    }
    const std::string command = argv[2];
    int status = 2;
    if (command == "burn" && argc >= 5) {
        status = probe_burn(out, argc - 3, argv + 3);
    } else if (command == "write" && argc == 6) {
        std::fprintf(out, "result %d\n", mtd_write(number(argv[3]), number(argv[4]), argv[5]));
        status = 0;
    } else if (command == "erase" && argc == 6) {
        status = probe_erase(out, number(argv[3]), number(argv[4]), number(argv[5]));
    } else if (command == "support" && argc == 3) {
        std::fprintf(out, "result %d\n", kernel_support_mtd_repair_check());
        status = 0;
    } else if (command == "format" && argc == 4) {
        env_info env[kEnvTableSize] = {};
        std::fprintf(out, "env %d\n", read_env(env));
        fmt_one_partition(env, number(argv[3]));
        status = 0;
    } else if (command == "layout") {
        status = probe_layout(out, argc - 3, argv + 3);
    } else if (command == "umount" && argc == 3) {
        std::fprintf(out, "result %d\n", umount_config_mtd());
        status = 0;
    } else {
        std::fprintf(stderr, "probe: unknown command or arguments: %s\n", command.c_str());
    }
    rl_log_deinit();
    return std::fclose(out) == 0 ? status : 2;
}
