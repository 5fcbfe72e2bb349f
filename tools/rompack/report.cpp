/*
 * Renders a PackView, the verdicts of examine_pack, as text for people or as JSON for programs,
 * without reading the pack itself. render_text and render_json draw on the same small helpers for
 * kinds, versions and result names, so the two agree on what a partition or a code is called. The
 * ROM header is shown only when header_read is set, and a partition's fields only when its header
 * lies in the pack; the result is given in either case. Both functions return the whole output as
 * one string and keep no state.
 */
#include "tools/rompack/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "result_codes/upd_msg.h"
#include "tools/rompack/files.h"

namespace rompack_tool {

namespace {

// The switch has no default so that a compiler can warn when Check gains a value; the return after
// it serves only values outside the enum.
const char* verdict(Check c) {
    switch (c) {
        case Check::ok:
            return "ok";
        case Check::bad:
            return "BAD";
        case Check::unread:
            return "not read";
    }
    return "?";
}

// Unread becomes null and not false, so a reader can tell a rule that was not judged from one that
// failed.
nlohmann::json verdict_json(Check c) {
    switch (c) {
        case Check::ok:
            return true;
        case Check::bad:
            return false;
        case Check::unread:
            return nullptr;
    }
    return nullptr;
}

std::string hex8(uint64_t n) {
    return hex(n, 8);
}

// Lists all 16 slots, with unused ones as 255: a manifest's 2,3 comes out as 2,3 followed by
// fourteen times 255.
std::string match_ids(const Rom_Header& h) {
    std::string s;
    for (unsigned char id : h.match_id) {
        if (!s.empty()) {
            s += ',';
        }
        s += std::to_string(id);
    }
    return s;
}

// Gives an empty string for a code without a text, which render_text takes as no line to print.
// Trailing newlines go because the caller adds its own.
std::string logged_line(int code) {
    const char* text = update_msg_text(code);
    if (text == nullptr) {
        return "";
    }
    std::string s(text);
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

// A flash payload of no bytes for one of the ten partitions.
bool erases_entirely(const Partition_Header& r) {
    return r.partition_id < 10 && r.partition_size == 0;
}

// The id decides before the type: id 3 is flash even with a tool's type, a mismatch that
// examine_pack reports by its own rule.
const char* kind_of(const Partition_Header& r) {
    if (r.partition_id < kFirstFilePartitionId) {
        return "flash";
    }
    switch (r.partition_type) {
        case kPartitionTypeUpgradeTool:
            return "tool";
        case kPartitionTypeMtdLayout:
            return "layout";
        case kPartitionTypeConfigModify:
            return "config";
        default:
            return "other";
    }
}

}  // namespace

// A code without a name is shown as its number, so the result is not blank.
std::string result_name(int code) {
    if (code == 0) {
        return "OK";
    }
    const char* name = update_msg_name(code);
    return name != nullptr ? name : std::to_string(code);
}

std::string render_text(const PackView& v, const std::string& name) {
    std::string out;
    char line[256];
    auto add = [&out, &line](const char* fmt, auto... args) {
        // snprintf cuts a line at 255 characters and does not overrun the buffer. Temporaries
        // behind c_str() arguments live until the add call ends, so the pointers are good for its
        // duration.
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    // The name in full, whatever its length (the line buffer is for fields).
    out += "pack " + name + ": " + std::to_string(v.length) + " bytes\n";
    if (v.header_read) {
        const Rom_Header& h = v.header;
        const bool scrambled = h.rom_header_size >= kScrambledRomHeaderSize;
        add("ROM header (%s):\n", scrambled ? "descrambled" : "stored in clear");
        add("  magic_num            %s  %s\n", hex8(h.magic_num).c_str(), verdict(v.magic));
        add("  rom_header_size      %u\n", h.rom_header_size);
        add("  rom_header_checksum  %s  header checksum %s\n", hex8(h.rom_header_checksum).c_str(),
            verdict(v.header_checksum));
        add("  rom_type             %u\n", h.rom_type);
        add("  process_type         %u%s\n", h.process_type,
            h.process_type == kForcedProcessType ? " (forced)" : "");
        add("  partition_num        %u  %s\n", h.partition_num, verdict(v.partition_num));
        add("  device_id            %u\n", h.device_id);
        add("  oem_id               %u\n", h.oem_id);
        add("  rom_version          %s\n", version_text(h.rom_version).c_str());
        add("  rom_size             %u\n", h.rom_size);
        add("  rom_checksum         %s  ROM checksum %s\n", hex8(h.rom_checksum).c_str(),
            verdict(v.rom_checksum));
        add("  match_id             %s\n", match_ids(h).c_str());
        add("  mid_version          %u\n", h.mid_version);
        add("  sw_protect           %u\n", h.sw_protect);
        if (scrambled) {
            add("  tail_magic_num       %s  %s\n", hex8(h.tail_magic_num).c_str(),
                verdict(v.tail_magic));
            add("  scramble_key         %u\n", h.scramble_key);
        }
        out += "partitions:\n";
        add("  %-2s %-6s %-4s %-10s %-15s %-4s %-4s %-10s %-10s %-8s %-8s %s\n", "#", "kind",
            "type", "id", "version", "proc", "data", "offset", "size", "magic", "hdr-sum",
            "payload");
        for (size_t k = 0; k < v.partitions.size(); ++k) {
            const PartitionView& p = v.partitions[k];
            if (!p.header_in_range) {
                // The type behind uint64_t differs between platforms, so the cast matches %llu.
                // The record was not read, so no other column can be filled.
                add("  %-2zu header at %llu lies past the pack's end\n", k + 1,
                    static_cast<unsigned long long>(p.at));
                continue;
            }
            const Partition_Header& r = p.record;
            // An out-of-range payload has an unread checksum, so without this test the column
            // would say "not read" and hide the reason.
            const char* payload =
                p.payload_range == Check::bad ? "past end" : verdict(p.payload_checksum);
            add("  %-2zu %-6s %-4u %-10u %-15s %-4u %-4u %-10s %-10u %-8s %-8s %s\n", k + 1,
                kind_of(r), r.partition_type, r.partition_id,
                version_text(r.partition_version).c_str(), r.process_type, r.partition_data_type,
                hex8(r.partition_offset).c_str(), r.partition_size, verdict(p.magic),
                verdict(p.header_checksum), payload);
            if (erases_entirely(r)) {
                // The burn erases a partition's whole region whatever its
                // payload: an empty one leaves it all erased.
                add("     empty payload: erases mtd%u entirely\n", r.partition_id);
            }
        }
    }
    if (v.code == 0) {
        out +=
            "result: OK: the pack's own rules hold (hardware, protection, match and "
            "versions are judged on the device)\n";
    } else {
        std::string logged = logged_line(v.code);
        add("result: %s (%d): %s\n", result_name(v.code).c_str(), v.code, v.detail.c_str());
        if (!logged.empty()) {
            add("the device logs: %s\n", logged.c_str());
        }
    }
    return out;
}

std::string render_json(const PackView& v, const std::string& name) {
    // nlohmann::json sorts object keys by name, so the order of the assignments here does not show
    // in the output.
    nlohmann::json j;
    j["file"] = name;
    j["length"] = v.length;
    if (v.header_read) {
        const Rom_Header& h = v.header;
        nlohmann::json hd;
        hd["magic_num"] = h.magic_num;
        hd["rom_header_size"] = h.rom_header_size;
        hd["rom_header_checksum"] = h.rom_header_checksum;
        hd["rom_type"] = h.rom_type;
        hd["process_type"] = h.process_type;
        hd["partition_num"] = h.partition_num;
        hd["device_id"] = h.device_id;
        hd["oem_id"] = h.oem_id;
        hd["rom_version"] = version_text(h.rom_version);
        hd["rom_size"] = h.rom_size;
        hd["rom_checksum"] = h.rom_checksum;
        hd["match_id"] = std::vector<int>(h.match_id, h.match_id + 16);
        hd["mid_version"] = h.mid_version;
        hd["sw_protect"] = h.sw_protect;
        hd["tail_magic_num"] = h.tail_magic_num;
        hd["scramble_key"] = h.scramble_key;
        // tail_magic_num and scramble_key are written for every header size here, unlike in the
        // text; this flag tells whether they belong to a scrambled header.
        hd["scrambled"] = h.rom_header_size >= kScrambledRomHeaderSize;
        j["header"] = hd;
    } else {
        j["header"] = nullptr;
    }
    // A braced list of pairs that start with a string becomes a JSON object. It stands outside the
    // header branch: with an unreadable header the checks still tell which rule failed.
    j["checks"] = {
        {"magic", verdict_json(v.magic)},
        {"tail_magic", verdict_json(v.tail_magic)},
        {"partition_num", verdict_json(v.partition_num)},
        {"header_checksum", verdict_json(v.header_checksum)},
        {"rom_checksum", verdict_json(v.rom_checksum)},
        {"rom_checksum_computed", v.rom_checksum_computed},
    };
    // A default json value is null; array() makes a pack without partitions give [] instead.
    nlohmann::json parts = nlohmann::json::array();
    for (size_t k = 0; k < v.partitions.size(); ++k) {
        const PartitionView& p = v.partitions[k];
        nlohmann::json e;
        e["index"] = k + 1;
        e["at"] = p.at;
        e["in_range"] = p.header_in_range;
        // For a header past the end the entry keeps only index, at and in_range; the zeroed record
        // would look like real fields.
        if (p.header_in_range) {
            const Partition_Header& r = p.record;
            e["kind"] = kind_of(r);
            e["magic_num"] = r.magic_num;
            e["partition_header_size"] = r.partition_header_size;
            e["partition_type"] = r.partition_type;
            e["process_type"] = r.process_type;
            e["partition_data_type"] = r.partition_data_type;
            e["partition_id"] = r.partition_id;
            e["partition_version"] = version_text(r.partition_version);
            e["partition_size"] = r.partition_size;
            e["partition_checksum"] = r.partition_checksum;
            e["partition_offset"] = r.partition_offset;
            e["erases_entirely"] = erases_entirely(r);
            e["checks"] = {
                {"magic", verdict_json(p.magic)},
                {"header_checksum", verdict_json(p.header_checksum)},
                {"payload_range", verdict_json(p.payload_range)},
                {"payload_checksum", verdict_json(p.payload_checksum)},
                {"payload_checksum_computed", p.payload_checksum_computed},
            };
        }
        parts.push_back(e);
    }
    j["partitions"] = parts;
    j["result"] = {{"code", v.code},
                   {"name", result_name(v.code)},
                   {"logged", logged_line(v.code)},
                   {"detail", v.detail}};
    // dump throws on a string that is not valid UTF-8, so name has to be UTF-8; 2 is the indent.
    return j.dump(2) + "\n";
}

}  // namespace rompack_tool
