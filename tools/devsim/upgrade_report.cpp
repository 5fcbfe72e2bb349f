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

using ojson = nlohmann::ordered_json;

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

// The text of a syslog record after the program's "name pid,tid,level: ".
std::string log_text(const ojson& record) {
    std::string text = record["text"].get<std::string>();
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) {
        text.erase(0, colon + 2);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool is_broadcast(const ojson& e, int type, int param1) {
    return e["kind"] == "broadcast" && e.value("type", -1) == type &&
           e.value("param1", -1) == param1;
}

// The check's verdict: refused when the program logged the refusal; accepted
// when the run went on to what only follows a passed check (the hand-off to
// the pack's tool, the layout change, broadcast 4/2, stopping the
// applications, the burn semaphore); else it was never reached.
void judge_check(const ojson& report, ojson& upgrade) {
    for (const auto& s : report["syslog"]) {
        const std::string text = log_text(s);
        if (s["priority"] == 3 && text.rfind(upg::logged::kRomCheckFailed, 0) == 0) {
            upgrade["check"] = "refused";
            upgrade["refusal"] = text;
            return;
        }
    }
    bool passed = false;
    for (const auto& s : report["syslog"]) {
        const std::string text = log_text(s);
        passed |= text == upg::logged::kBurnSemaphoreLocked || text == upg::logged::kLayoutChange ||
                  text.rfind(std::string(upg::logged::kToolCheck) + " ", 0) == 0;
    }
    for (const auto& e : report["timeline"]) {
        passed |= is_broadcast(e, 4, 2) || e["kind"] == "killapps";
    }
    upgrade["check"] = passed ? "accepted" : "not reached";
    upgrade["refusal"] = nullptr;
}

// The failure end logs the page's title as an error line of its own.
void find_failure_page(const ojson& report, ojson& upgrade) {
    upgrade["failure_page"] = nullptr;
    for (const auto& s : report["syslog"]) {
        if (s["priority"] != 3) {
            continue;
        }
        const std::string text = log_text(s);
        for (const char* title : upg::logged::kFailureTitles) {
            if (text == title) {
                upgrade["failure_page"] = {{"title", text}, {"t", s["t"]}};
                return;
            }
        }
    }
}

}  // namespace

void add_upgrade_facts(ojson& report, const std::string& pack_path, const std::string& mode) {
    ojson upgrade = {{"pack", pack_path}, {"mode", mode}};
    judge_check(report, upgrade);
    find_failure_page(report, upgrade);

    std::string error;
    std::array<std::optional<FlashPayload>, kFlashPartitionCount> payloads;
    const std::optional<std::vector<unsigned char>> pack = read_pack(pack_path, error);
    if (pack) {
        payloads = flash_payloads(*pack, error);
    }
    upgrade["pack_error"] = error.empty() ? ojson(nullptr) : ojson(error);

    for (auto& p : report["partitions"]) {
        const int index = p["index"].get<int>();
        const auto& payload = payloads[static_cast<size_t>(index)];
        if (!pack || !payload) {
            p["pack_payload"] = nullptr;
            continue;
        }
        const uint64_t start = p["start"].get<uint64_t>(), end = p["end"].get<uint64_t>();
        const uint64_t region = end > start ? end - start : 0;
        const uint64_t size = payload->range.size;
        const std::string digest = sha256_hex_erased_to(pack->data() + payload->range.offset,
                                                        static_cast<size_t>(size), region);
        p["pack_payload"] = {{"number", payload->number},
                             {"size", size},
                             {"checksum_ok", payload->range.checksum_ok},
                             {"fits", size <= region},
                             {"sha256_padded", digest},
                             {"matches", size <= region && digest == p["sha256_after"]}};
    }
    report["upgrade"] = upgrade;
}

}  // namespace devsim
