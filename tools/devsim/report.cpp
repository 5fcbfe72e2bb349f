#include "tools/devsim/report.h"

#include <map>
#include <string>

namespace devsim {

void print_summary(const nlohmann::ordered_json& r, std::FILE* out) {
    const auto& end = r["end"];
    std::string kind = end["kind"].get<std::string>();
    std::fprintf(out, "devsim: device ended by %s", kind.c_str());
    if (!end["status"].is_null()) {
        std::fprintf(out, ", status %d", end["status"].get<int>());
    }
    std::fprintf(out, " at %.3f s\n", end["at"].get<double>());
    std::map<std::string, int> kinds;
    for (const auto& e : r["timeline"]) {
        kinds[e["kind"].get<std::string>()]++;
    }
    std::fprintf(out, "  stdout %zu lines, syslog %zu records, timeline %zu events",
                 r["stdout"].size(), r["syslog"].size(), r["timeline"].size());
    const char* sep = " (";
    for (const auto& [k, n] : kinds) {
        std::fprintf(out, "%s%s %d", sep, k.c_str(), n);
        sep = ", ";
    }
    std::fprintf(out, "%s\n", kinds.empty() ? "" : ")");
    for (const auto& e : r["timeline"]) {
        const std::string k = e["kind"].get<std::string>();
        if (k == "reboot" || k == "killapps" || k == "power_cut") {
            std::fprintf(out, "  %8.3f s %s %s\n", e["t"].get<double>(), k.c_str(),
                         e.dump().c_str());
        }
    }
    const auto& before = r["env"]["before"];
    const auto& after = r["env"]["after"];
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key())) {
            std::fprintf(out, "  env %s set to \"%s\"\n", it.key().c_str(),
                         it.value().get<std::string>().c_str());
        } else if (before[it.key()] != it.value()) {
            std::fprintf(out, "  env %s \"%s\" -> \"%s\"\n", it.key().c_str(),
                         before[it.key()].get<std::string>().c_str(),
                         it.value().get<std::string>().c_str());
        }
    }
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key())) {
            std::fprintf(out, "  env %s cleared\n", it.key().c_str());
        }
    }
    for (const auto& p : r["partitions"]) {
        bool changed = p["sha256_before"] != p["sha256_after"];
        if (changed || p["erased_blocks"].get<long long>() || p["written_bytes"].get<long long>() ||
            p.contains("moved_from")) {
            std::fprintf(out,
                         "  mtd%d 0x%06llX-0x%06llX: erased %lld blocks, wrote %lld bytes, %lld "
                         "NOR violations%s%s\n",
                         p["index"].get<int>(), p["start"].get<long long>(),
                         p["end"].get<long long>(), p["erased_blocks"].get<long long>(),
                         p["written_bytes"].get<long long>(), p["nor_violations"].get<long long>(),
                         changed ? ", contents changed" : ", contents unchanged",
                         p.contains("moved_from") ? ", moved" : "");
        }
    }
    for (const auto& f : r["files"]) {
        std::fprintf(out, "  file %s %s", f["path"].get<std::string>().c_str(),
                     f["change"].get<std::string>().c_str());
        if (!f["size"].is_null()) {
            std::fprintf(out, " (%lld bytes)", f["size"].get<long long>());
        }
        std::fprintf(out, "\n");
    }
    for (const auto& s : r["ipc"]["semaphores"]) {
        std::fprintf(out, "  semaphore 0x%X value %d\n", s["key"].get<int>(), s.value("value", -1));
    }
    for (const auto& s : r["ipc"]["segments"]) {
        std::fprintf(out, "  segment 0x%X %llu bytes\n", s["key"].get<int>(),
                     s["size"].get<unsigned long long>());
    }
    for (const auto& p : r["processes"]) {
        std::fprintf(out, "  still running at the end: pid %d %s\n", p["pid"].get<int>(),
                     p["name"].get<std::string>().c_str());
    }
    std::fprintf(out, "  memory: peak resident %ld kB, peak private %ld kB\n",
                 r["memory"]["peak_rss_kb"].get<long>(),
                 r["memory"]["peak_private_kb"].get<long>());
}

}  // namespace devsim
