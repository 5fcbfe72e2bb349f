// The hand-off to a newer upgrade tool carried in the pack: whether
// /tmp/upgrader_tool is this pack's tool, starting it, and the end of the
// run that handed over.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "logging/logged_texts.h"
#include "logging/rl_log.h"
#include "upgrade/sequence_steps.h"
#include "upgrade/upgrader.h"

namespace {

// The pack's first upgrade-tool payload (the one the check writes), range
// checked against the pack; false when there is none or it does not fit.
bool tool_payload(const unsigned char* rom, size_t rom_len, const Rom_Header& header,
                  const Partition_Header* headers, const unsigned char** data, size_t* size) {
    const uint32_t count =
        header.partition_num < kMaxPartitions ? header.partition_num : kMaxPartitions;
    for (uint32_t k = 0; k < count; ++k) {
        const Partition_Header& part = headers[k];
        if (part.partition_id < kFirstFilePartitionId ||
            part.partition_type != kPartitionTypeUpgradeTool) {
            continue;
        }
        const uint64_t end = uint64_t{part.partition_offset} + part.partition_size;
        if (rom == nullptr || end > rom_len) {
            return false;
        }
        *data = rom + part.partition_offset;
        *size = part.partition_size;
        return true;
    }
    return false;
}

// The tool finishes the upgrade: the memory semaphore is given back for it
// and the segment stays (the run code is 0), nothing is shown, and this run
// ends through the plain exit with 0.
int handed_off_end(Upgrade_Run& run) {
    run.run_code = 0;
    run.failure_id = 0;
    memory_release(run);
    if (run.ui != nullptr) {
        run.ui->Deinit();
    }
    return plain_exit(run);
}

}  // namespace

bool upgrader_tool_is_this_packs(const char* tool_path, const unsigned char* rom, size_t rom_len,
                                 const Rom_Header& header, const Partition_Header* headers) {
    const unsigned char* payload = nullptr;
    size_t size = 0;
    if (!tool_payload(rom, rom_len, header, headers, &payload, &size)) {
        return false;
    }
    upg::UniqueFd fd(open(tool_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        static_cast<uint64_t>(st.st_size) != size) {
        return false;
    }
    unsigned char buffer[4096];
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || static_cast<size_t>(n) > size - done ||
            std::memcmp(buffer, payload + done, static_cast<size_t>(n)) != 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Nothing more after the payload's bytes.
    return read(fd.get(), buffer, 1) == 0;
}

bool upgrader_tool_path_exists() {
    struct stat st {};
    return lstat(kUpgraderToolPath, &st) == 0;
}

Step hand_off_to_tool(Upgrade_Run& run) {
    if (!upgrader_tool_path_exists() || std::strcmp(run.invocation, kUpgraderToolPath) == 0) {
        return kGoOn;
    }
    // Whatever else lies at the path (left by anyone, or by a check of
    // another pack) would run as root with the upgrade: only the file this
    // run's check wrote from this pack's payload is started.
    if (run.tool_present_before_check ||
        !upgrader_tool_is_this_packs(kUpgraderToolPath, run.rom, run.rom_len, run.rom_header,
                                     run.partition_headers)) {
        rl_log_warn("%s %s is not this pack's tool, not started\n", upg::logged::kToolCheck,
                    kUpgraderToolPath);
        return kGoOn;
    }
    std::system("/tmp/upgrader_tool &");
    rl_log_debug("%s %s exist\n", upg::logged::kToolCheck, kUpgraderToolPath);
    return run_ended(handed_off_end(run));
}
