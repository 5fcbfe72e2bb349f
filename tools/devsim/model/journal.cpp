/*
 * Turns a run's journal into JSON lines and back, and checks and spells the point at which the
 * power is cut. Writing builds the whole text in memory and replaces the file in one step. Reading
 * loads the text, then JournalReader walks it line by line: the header, the operations, the end
 * line and nothing after it. The reader counts the fields of each operation exactly, so a field
 * added to op_json() must be added to operation() and its counts too.
 */
#include "tools/devsim/model/journal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "tools/hostutil/file.h"
#include "tools/hostutil/hex.h"

namespace devsim {

namespace {

// A run writes at most the whole chip (256 MiB, the largest a profile
// gives) a few times over, in hex: a journal beyond this is no run's.
constexpr size_t kMaxJournalBytes = size_t{4} << 30;
// The device takes a line of a few KiB; one write may bring more at once.
constexpr size_t kMaxJournalLine = size_t{1} << 20;

// operation() matches these same words when it reads the file back. A value outside the enum gives
// "?", which the reader refuses as an unknown kind.
const char* kind_name(JournalKind k) {
    switch (k) {
        case JournalKind::erase:
            return "erase";
        case JournalKind::write:
            return "write";
        case JournalKind::move:
            return "move";
        case JournalKind::env:
            return "env";
    }
    return "?";
}

nlohmann::json op_json(const JournalOp& op, size_t number) {
    nlohmann::json j = {{"op", number}, {"kind", kind_name(op.kind)}};
    if (op.kind == JournalKind::env) {
        // Text as text; a line of other bytes (JSON holds only UTF-8) in hex.
        const bool text = std::all_of(op.line.begin(), op.line.end(),
                                      [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
        // Bytes from 0x80 up fail the test whether char is signed or not, so a line with UTF-8
        // letters goes out in hex as well.
        if (text) {
            j["line"] = op.line;
        } else {
            j["line_hex"] = hostutil::hex_encode(op.line.data(), op.line.size());
        }
    } else {
        j["partition"] = op.partition;
        j["offset"] = op.offset;
        j["length"] = op.length;
    }
    if (op.kind == JournalKind::write) {
        j["via"] = op.via_block ? "mtdblock" : "mtd";
        j["data"] = hostutil::hex_encode(op.data.data(), op.data.size());
    }
    j["start"] = op.start;
    j["end"] = op.end;
    return j;
}

// The reading of one file: each check names its line.
class JournalReader {
  public:
    JournalReader(const std::string& path, std::string& error) : path_(path), error_(error) {}

    // Expects an empty out: the number each operation must carry is worked out from
    // out.ops.size().
    bool read(const std::string& text, Journal& out) {
        size_t at = 0;
        bool header = false, ended = false;
        while (at < text.size()) {
            ++line_;
            const size_t nl = text.find('\n', at);
            if (nl == std::string::npos)
                return bad("the last line has no line end (a journal cut short?)");
            // The last argument turns exceptions off: broken JSON gives a discarded value, which
            // is no object and is refused just below, as an empty line is.
            const nlohmann::json j =
                nlohmann::json::parse(text.begin() + static_cast<long>(at),
                                      text.begin() + static_cast<long>(nl), nullptr, false);
            at = nl + 1;
            if (!j.is_object())
                return bad("not a JSON object");
            if (ended)
                return bad("a line after the end");
            if (!header) {
                if (j != nlohmann::json{{"devsim_journal", 1}})
                    return bad("not a devsim journal of version 1");
                header = true;
                continue;
            }
            // Operations have an "end" field too, so the size tells the closing line from them.
            if (j.size() == 1 && j.contains("end")) {
                if (!time(j, "end", out.end) || (!out.ops.empty() && out.end < out.ops.back().end))
                    return bad("the end is not a device time after the last operation");
                ended = true;
                continue;
            }
            JournalOp op;
            if (!operation(j, out.ops.size() + 1, op))
                return false;
            // Equal starts pass, because moves and environment lines take no time and may share a
            // moment with their neighbours.
            if (!out.ops.empty() && op.start < out.ops.back().start)
                return bad("the operation starts before the one before it");
            out.ops.push_back(std::move(op));
        }
        if (!ended) {
            ++line_;
            return bad("no end line (a journal cut short?)");
        }
        return true;
    }

  private:
    // Returns false in each case, so a check can report and leave in one statement.
    bool bad(const std::string& what) {
        error_ = "journal " + path_ + " line " + std::to_string(line_) + ": " + what;
        return false;
    }

    // Whole numbers pass as well as fractions. The JSON library writes NaN and infinity as null,
    // which is not a number and fails here.
    static bool time(const nlohmann::json& j, const char* key, double& out) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number())
            return false;
        out = it->get<double>();
        return std::isfinite(out) && out >= 0;
    }

    // The parser stores only integers without a sign as unsigned, so -1 and 4096.0 are refused.
    // The range is checked on 64 bits before narrowing; otherwise 4294967296 would turn into 0.
    static bool u32(const nlohmann::json& j, const char* key, uint32_t& out) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
            return false;
        out = static_cast<uint32_t>(it->get<uint64_t>());
        return true;
    }

    // Checks what the kinds share first (number, times), then branches on the kind. A gap, a
    // repeat or a swap in the numbering fails at the first operation out of place. op may be
    // partly filled when this returns false; read() then drops it.
    bool operation(const nlohmann::json& j, size_t number, JournalOp& op) {
        const auto n = j.find("op");
        if (n == j.end() || !n->is_number_unsigned() || n->get<uint64_t>() != number)
            return bad("expected operation " + std::to_string(number));
        const auto kind = j.find("kind");
        // A missing kind, or one that is not a string, becomes empty and ends up refused as
        // unknown.
        const std::string k = kind != j.end() && kind->is_string() ? kind->get<std::string>() : "";
        if (!time(j, "start", op.start) || !time(j, "end", op.end) || op.end < op.start)
            return bad("start and end must be device times, the end not before the start");
        if (k == "env") {
            const auto line = j.find("line"), hex = j.find("line_hex");
            std::vector<uint8_t> bytes;
            // The five fields are op, kind, start, end and one form of the line; a record with
            // both forms has six and is refused.
            if (j.size() == 5 && line != j.end() && line->is_string()) {
                op.line = line->get<std::string>();
            } else if (j.size() == 5 && hex != j.end() && hex->is_string() &&
                       hostutil::hex_decode(hex->get_ref<const std::string&>(), bytes)) {
                op.line.assign(bytes.begin(), bytes.end());
            } else {
                return bad("an env operation holds its line (as text, or line_hex)");
            }
            // Checked after decoding, so a line break escaped in the JSON text or carried in the
            // hex is caught as well.
            if (op.line.empty() || op.line.size() > kMaxJournalLine ||
                op.line.find_first_of("\n\r") != std::string::npos)
                return bad("an env operation holds one line of 1 byte to 1 MiB");
            op.kind = JournalKind::env;
            return true;
        }
        const auto partition = j.find("partition");
        if (partition == j.end() || !partition->is_number_unsigned() ||
            partition->get<uint64_t>() > 9)
            return bad("expected a partition from 0 to 9");
        op.partition = static_cast<int>(partition->get<uint64_t>());
        if (!u32(j, "offset", op.offset) || !u32(j, "length", op.length) || op.length == 0)
            return bad("expected an offset and a length above 0, 32-bit numbers");
        if (k == "erase" || k == "move") {
            // Five fields are known to be present by now besides start and end, so a count of
            // seven leaves no room for an unknown one.
            if (j.size() != 7)
                return bad("unknown fields in a " + k + " operation");
            op.kind = k == "erase" ? JournalKind::erase : JournalKind::move;
            return true;
        }
        if (k != "write")
            return bad("unknown kind (expected erase, write, move or env)");
        const auto via = j.find("via");
        const auto data = j.find("data");
        if (j.size() != 9 || via == j.end() || !via->is_string() ||
            (*via != "mtd" && *via != "mtdblock"))
            return bad("a write goes via mtd or mtdblock");
        op.kind = JournalKind::write;
        op.via_block = *via == "mtdblock";
        // The stated length counts decoded bytes: "ab01ff" goes with length 3.
        if (data == j.end() || !data->is_string() ||
            !hostutil::hex_decode(data->get_ref<const std::string&>(), op.data) ||
            op.data.size() != op.length)
            return bad("a write's data is lower-case hex of its length");
        return true;
    }

    const std::string& path_;
    std::string& error_;
    size_t line_ = 0;
};

}  // namespace

bool write_journal(const std::string& path, const Journal& journal, std::string& error) {
    std::string text = nlohmann::json{{"devsim_journal", 1}}.dump() + "\n";
    for (size_t i = 0; i < journal.ops.size(); ++i)
        text += op_json(journal.ops[i], i + 1).dump() + "\n";
    text += nlohmann::json{{"end", journal.end}}.dump() + "\n";
    if (!hostutil::write_file_atomic(path, text)) {
        error = "cannot write the journal " + path;
        return false;
    }
    return true;
}

bool read_journal(const std::string& path, Journal& out, std::string& error) {
    std::string text;
    if (!hostutil::read_input("journal", path, kMaxJournalBytes, &text, error))
        return false;
    // Read into a local journal, so out keeps its old content when a line is refused.
    Journal j;
    if (!JournalReader(path, error).read(text, j))
        return false;
    out = std::move(j);
    return true;
}

// With three operations, {2, 0.5} and {3, 0} are valid, while {3, 0.5} and {4, 0} are not. A NaN
// fraction fails the comparisons and is refused.
bool valid_cut(const Journal& journal, CutPoint cut) {
    const long n = static_cast<long>(journal.ops.size());
    return cut.ops >= 0 && cut.ops <= n && cut.fraction >= 0 && cut.fraction < 1 &&
           (cut.ops < n || cut.fraction == 0);
}

// The fraction's digits: the fewest that read back as the same number.
std::string power_cut_setting(CutPoint cut) {
    if (cut.fraction <= 0)
        return "faults.power_cut_after_ops=" + std::to_string(cut.ops);
    std::string digits;
    // For 0.25, one place prints 0.2, which reads back as another number, and two places match. A
    // rounding up to 1.0, as 0.96 gives at one place, fails the same test, so its digits are not
    // kept.
    for (int places = 1; places <= 20; ++places) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", places, cut.fraction);
        // Dropping two characters relies on a fraction below 1, as valid_cut() demands.
        digits = text + 2;  // after "0."
        if (std::strtod(text, nullptr) == cut.fraction)
            break;
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // cut.ops counts the whole operations before the cut, while the setting names the torn one:
    // {4, 0.25} becomes 5.25.
    return "faults.power_cut_at=" + std::to_string(cut.ops + 1) + "." + digits;
}

}  // namespace devsim
