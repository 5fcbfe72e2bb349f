// What devsim adds to the report of `devsim upgrade`: the pack's flash
// payloads held against what the partitions hold at the end, and the
// check's verdict and the failure page as the program logged them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "logging/logged_texts.h"
#include "rompack/rom_format.h"
#include "tools/devsim/report.h"
#include "tools/devsim/support/digests.h"
#include "tools/rompack/pack.h"

namespace devsim {
namespace {

// A pack larger than this is not read back for the comparison (the flash it
// is burnt into is a few MiB).
constexpr uint64_t kLargestPackRead = uint64_t{1} << 30;

// The pack's bytes; nullopt with the reason when it cannot be read.
std::optional<std::vector<unsigned char>> read_pack(const std::string& path, std::string& error) {
    upg::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kLargestPackRead) {
        error = path + " is larger than devsim reads back (1 GiB)";
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            break;  // shortened since: what is there is the pack
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The pack's flash payloads by partition index: the last payload of the
// pack for each (the one whose bytes the burn leaves there).
struct FlashPayload {
    uint32_t number = 0;  // the pack's partition number, from 1
    rompack_tool::PayloadRange range;
};

std::array<std::optional<FlashPayload>, kFlashPartitionCount> flash_payloads(
    const std::vector<unsigned char>& pack, std::string& error) {
    std::array<std::optional<FlashPayload>, kFlashPartitionCount> by_index;
    const rompack_tool::PackView view = rompack_tool::examine_pack(pack.data(), pack.size());
    if (view.magic != rompack_tool::Check::ok || !view.header_read) {
        error = "not a readable ROM pack: " + view.detail;
        return by_index;
    }
    for (uint32_t k = 0; k < view.partitions.size(); ++k) {
        const rompack_tool::PartitionView& p = view.partitions[k];
        if (!p.header_in_range || p.record.partition_id >= kFlashPartitionCount) {
            continue;  // a file payload, or a flash id the device refuses
        }
        std::string why;
        if (auto range = rompack_tool::locate_payload(view, k, why)) {
            by_index[p.record.partition_id] = FlashPayload{k + 1, *range};
        }
    }
    return by_index;
}

bool is_broadcast(const TimelineEvent& e, int type, int param1) {
    return e.kind == "broadcast" && e.integer("type", -1) == type &&
           e.integer("param1", -1) == param1;
}

// The check's verdict: refused when the program logged the refusal; accepted
// when the run went on to what only follows a passed check (the hand-off to
// the pack's tool, the layout change, broadcast 4/2, stopping the
// applications, the burn semaphore); else it was never reached.
void judge_check(const RunReport& report, UpgradeFacts& upgrade) {
    for (const SyslogRecord& s : report.syslog) {
        const std::string text = s.log_text();
        if (s.priority == 3 && text.rfind(upg::logged::kRomCheckFailed, 0) == 0) {
            upgrade.check = "refused";
            upgrade.refusal = text;
            return;
        }
    }
    const std::string tool_check = std::string(upg::logged::kToolCheck) + " ";
    bool passed = false;
    for (const SyslogRecord& s : report.syslog) {
        const std::string text = s.log_text();
        passed |= text == upg::logged::kBurnSemaphoreLocked || text == upg::logged::kLayoutChange ||
                  text.rfind(tool_check, 0) == 0;
    }
    for (const TimelineEvent& e : report.timeline) {
        passed |= is_broadcast(e, 4, 2) || e.kind == "killapps";
    }
    upgrade.check = passed ? "accepted" : "not reached";
    upgrade.refusal.reset();
}

// The failure end logs the page's title as an error line of its own.
std::optional<FailurePage> failure_page_of(const RunReport& report) {
    for (const SyslogRecord& s : report.syslog) {
        if (s.priority != 3) {
            continue;
        }
        const std::string text = s.log_text();
        for (const char* title : upg::logged::kFailureTitles) {
            if (text == title) {
                return FailurePage{text, s.t};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

void add_upgrade_facts(RunReport& report, const std::string& pack_path, const std::string& mode) {
    UpgradeFacts upgrade{pack_path, mode, "", std::nullopt, std::nullopt, std::nullopt};
    judge_check(report, upgrade);
    upgrade.failure_page = failure_page_of(report);

    std::string error;
    std::array<std::optional<FlashPayload>, kFlashPartitionCount> payloads;
    const std::optional<std::vector<unsigned char>> pack = read_pack(pack_path, error);
    if (pack) {
        payloads = flash_payloads(*pack, error);
    }
    if (!error.empty()) {
        upgrade.pack_error = error;
    }
    for (PartitionReport& p : report.partitions) {
        const auto& payload = payloads[static_cast<size_t>(p.index)];
        p.pack_payload.reset();
        if (!pack || !payload) {
            continue;
        }
        const uint64_t region = p.region.end > p.region.start ? p.region.end - p.region.start : 0;
        const uint64_t size = payload->range.size;
        const std::string digest = sha256_hex_erased_to(pack->data() + payload->range.offset,
                                                        static_cast<size_t>(size), region);
        p.pack_payload =
            PackPayload{payload->number, size,   payload->range.checksum_ok,
                        size <= region,  digest, size <= region && digest == p.sha256_after};
    }
    report.upgrade = std::move(upgrade);
}

}  // namespace devsim
