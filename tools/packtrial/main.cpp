// packtrial PACK: judges a ROM pack against the device it runs on with the
// upgrade's own check, and shows which partitions an upgrade would burn.
// Nothing is written to flash. The check itself does what it does on a real
// upgrade: it may set SW_OEM, SW_protect and MID_VERSION in the boot
// environment and place the pack's file payloads (/tmp/upgrader_tool,
// /tmp/mtd.conf, /config/config_modify). Exit status: 0 accepted (all or some
// partitions to burn), 1 refused, 2 usage or the pack cannot be read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/mapping.h"
#include "base/unique_fd.h"
#include "control/process_control.h"
#include "environment/environment.h"
#include "logging/rl_log.h"
#include "rompack/rompack_check.h"

namespace {

// A read-only mapping of the whole pack (a regular, non-empty file), released
// on every way out; an empty mapping when the pack cannot be read.
upg::Mapping map_pack(const char* path) {
    const upg::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return upg::Mapping();
    }
    return upg::Mapping::map(fd.get(), static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("packtrial %s\n", UPG_VERSION);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: %s PACK\n", argc > 0 ? argv[0] : "packtrial");
        return 2;
    }
    rl_log_init("packtrial", 7);

    // The check reads the kernel's text files with the shell tools the
    // upgrade copies to /tmp at its start; do the same when they are missing.
    if (access("/tmp/bin/cat", X_OK) != 0 &&
        system_return_check(system("cp /bin/ /tmp/ -rf")) != 0) {
        fprintf(stderr, "packtrial: cannot copy /bin to /tmp\n");
        return 2;
    }

    const upg::Mapping pack = map_pack(argv[1]);
    if (!pack) {
        fprintf(stderr, "packtrial: %s: cannot read the pack\n", argv[1]);
        return 2;
    }

    env_info env[30] = {};
    Rom_Header header = {};
    Partition_Header partitions[16] = {};
    int burn_flags[16] = {};
    const int result =
        upgrader_rompack_check(pack.data(), pack.size(), env, &header, partitions, burn_flags);
    fflush(stdout);

    const char* name = update_msg_name(result);
    printf("packtrial: %s (%zu bytes): check %d%s%s\n", argv[1], pack.size(), result,
           name != nullptr ? " " : "", name != nullptr ? name : "");
    const bool accepted = result == 0 || result == 11;
    if (accepted || result == -86) {
        const unsigned count = header.partition_num <= 16 ? header.partition_num : 16;
        for (unsigned k = 0; k < count; ++k) {
            const Partition_Header& p = partitions[k];
            char version[32];
            rom_version_text(p.partition_version, version, sizeof version);
            printf("  partition %u: type %u id %u version %s size %u: %s\n", k + 1,
                   p.partition_type, p.partition_id, version, p.partition_size,
                   burn_flags[k] ? "burn" : "keep");
        }
    }
    rl_log_deinit();
    return accepted ? 0 : 1;
}
