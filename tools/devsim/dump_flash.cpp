// devsim dump: every partition of a kept device written out, with a table.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "tools/devsim/device.h"
#include "tools/devsim/model/device_model.h"
#include "tools/devsim/support/digests.h"
#include "tools/devsim/support/folders.h"
#include "tools/hostutil/file.h"
#include "tools/hostutil/hex.h"

namespace devsim {

int dump_flash(const std::string& device_dir, const std::string& out_dir) {
    std::string state = device_dir + "/state";
    // Checked before the lock, whose O_CREAT would otherwise leave a lock file in a folder that is
    // not a device.
    if (::access(state.c_str(), F_OK) != 0) {
        std::fprintf(stderr,
                     "devsim: %s is not a kept device (no state/): run it first with --device\n",
                     device_dir.c_str());
        return 2;
    }
    // A running device's image is being written: dump it only when no devsim
    // holds the device.
    upg::UniqueFd lock(::open((device_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // LOCK_NB makes a held lock fail at once instead of waiting. The descriptor lives until the
    // function returns, so the lock covers the whole dump.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "devsim: device %s is in use by another devsim: dump it afterwards\n",
                     device_dir.c_str());
        return 2;
    }
    Profile profile;
    std::string error, kept = device_dir + "/profile.ini";
    if (!load_profile(::access(kept.c_str(), R_OK) == 0 ? kept.c_str() : nullptr, profile, error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }
    Timeline timeline;
    DeviceModel model(profile, timeline);
    if (!model.open_state(state, error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }
    if (!make_dirs(out_dir)) {
        std::fprintf(stderr, "devsim: cannot create %s: %s\n", out_dir.c_str(),
                     std::strerror(errno));
        return 2;
    }
    std::printf("%-5s %-10s %-10s %-9s %-64s %s\n", "mtd", "start", "end", "size", "sha256",
                "file");
    for (int i = 0; i < 10; ++i) {
        PartitionStats s = model.stats(i);
        // One copy feeds both the file and the digest, so the printed sha256 is of the bytes
        // handed to write_file.
        std::vector<uint8_t> bytes = model.partition_bytes(i);
        std::string file = out_dir + "/mtd" + std::to_string(i) + ".bin";
        // Stops at the first failure; images already written stay in out_dir.
        if (!hostutil::write_file(file, std::string(bytes.begin(), bytes.end()))) {
            std::fprintf(stderr, "devsim: cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%-5d %-10s %-10s %-9zu %-64s %s\n", i, hostutil::hex32(s.region.start).c_str(),
                    hostutil::hex32(s.region.end).c_str(), bytes.size(),
                    sha256_hex(bytes.data(), bytes.size()).c_str(), file.c_str());
    }
    return 0;
}

}  // namespace devsim
