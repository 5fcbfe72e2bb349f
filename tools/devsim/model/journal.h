// The journal of a run: every operation that changes what the device keeps
// (its flash, its partition map, its boot environment), in the order and with
// the numbering of the power-cut count (faults.power_cut_after_ops): one per
// erased block, one per write request, one per partition move, one per line
// written to the boot environment. Each holds what it changed and when, on the
// device's clock with the flash chip's timing, so that the device a power cut
// leaves at any moment of the run can be built again without running it
// (replay.h).
//
// On disk: JSON lines. A first line {"devsim_journal":1}, one line per
// operation, numbered from 1 in "op", and a last line {"end":T} with the
// run's device time at its end. Write data is hex. read_journal() holds the
// file to what a run can make and refuses anything else with one line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

enum class JournalKind : uint8_t { erase, write, move, env };

struct JournalOp {
    JournalKind kind = JournalKind::erase;
    // erase, write, move: the partition (0..9).
    int partition = -1;
    // erase, write: the offset inside the partition; move: the flash offset
    // of the partition's new start.
    uint32_t offset = 0;
    // erase: the bytes of the one block erased; move: the new region's size;
    // write: data.size().
    uint32_t length = 0;
    // write: through the block device /dev/mtdblock/N (the driver replaces
    // the bytes) rather than the char device (NOR programming).
    bool via_block = false;
    std::vector<uint8_t> data;  // write: the bytes asked for
    std::string line;           // env: the line as the driver took it ("name value", "name")
    // Device time (seconds since the device started) the chip began and
    // ended the operation. A move and an environment line take no time:
    // start == end.
    double start = 0, end = 0;

    bool operator==(const JournalOp&) const = default;
};

struct Journal {
    std::vector<JournalOp> ops;  // ops[k] is operation k + 1 of the power-cut count
    double end = 0;              // the run's device time when it ended

    bool operator==(const Journal&) const = default;
};

// Writes the journal to path (replaced whole, never half written). false and
// a one-line error naming the path.
bool write_journal(const std::string& path, const Journal& journal, std::string& error);

// Reads a journal written by write_journal: each line bounded, every field
// checked (known kinds, partitions 0..9, hex data of the stated length,
// operations numbered 1, 2, ... in order, times finite, not negative, an
// operation's end not before its start, starts in order). false and a
// one-line error naming the file and the line.
bool read_journal(const std::string& path, Journal& out, std::string& error);

// A moment of the run at which the power goes: after `ops` whole operations,
// and then `fraction` (0 <= fraction < 1) of the next one done, torn by the
// NOR rules (tools/devsim/nor). {K, 0} leaves what faults.power_cut_after_ops=K
// leaves; {K, F} what faults.power_cut_at=(K+1).F leaves (inside operation
// K + 1, 1-based). After the last operation only {N, 0} exists.
struct CutPoint {
    long ops = 0;
    double fraction = 0;

    bool operator==(const CutPoint&) const = default;
};

// ops within [0, journal.ops.size()], fraction within [0, 1), and no
// fraction after the last operation.
bool valid_cut(const Journal& journal, CutPoint cut);

// The profile setting that makes a live run cut the power at `cut`, for
// `devsim upgrade --set`: "faults.power_cut_after_ops=K" for {K, 0}, else
// "faults.power_cut_at=K+1.F" with F's decimal digits, which read back as
// the same fraction.
std::string power_cut_setting(CutPoint cut);

}  // namespace devsim
