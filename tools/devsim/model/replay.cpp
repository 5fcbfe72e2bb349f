#include "tools/devsim/model/replay.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "tools/devsim/model/device_model_impl.h"

namespace devsim {

namespace fs = std::filesystem;

namespace {

// The profile of the live run that cuts the power at `cut`.
Profile cutting(Profile p, CutPoint cut) {
    if (cut.fraction > 0) {
        p.power_cut_after_ops = -1;
        p.power_cut_at_op = cut.ops + 1;
        p.power_cut_at_fraction = cut.fraction;
    } else {
        p.power_cut_after_ops = cut.ops;
        p.power_cut_at_op = -1;
        p.power_cut_at_fraction = 0;
    }
    return p;
}

// One operation done again, as the device files hand it to the model.
void redo(DeviceModel::Impl& m, const JournalOp& op) {
    switch (op.kind) {
        case JournalKind::erase:
            m.flash.erase(op.partition, op.offset, op.length);
            return;
        case JournalKind::write:
            if (op.via_block) {
                m.flash.replace(op.partition, op.offset, op.data.data(), op.data.size(), 0);
            } else {
                m.flash.program(op.partition, op.offset, op.data.data(), op.data.size(), 0);
            }
            return;
        case JournalKind::move:
            m.relocate(op.partition, op.offset, op.length);
            return;
        case JournalKind::env: {
            std::lock_guard<std::mutex> lock(m.mutex);
            m.apply_env_line(op.line);
            return;
        }
    }
}

// The journal's operations on the device m loaded, until the power goes.
bool redo_until_cut(DeviceModel::Impl& m, const Journal& journal, CutPoint cut,
                    std::string& error) {
    // Nobody asks this device what it held before the cut.
    m.flash.skip_start_digests();
    // The profile's counts stop it where the live run stopped (a failed
    // request does not end the power: the next one is refused).
    for (size_t k = 0; k < journal.ops.size() && !m.flash.dead(); ++k)
        redo(m, journal.ops[k]);
    const size_t last = static_cast<size_t>(cut.ops) + (cut.fraction > 0 ? 1 : 0);
    const bool ended = m.flash.dead() || last >= journal.ops.size();
    m.flash.join_power_cut();
    if (!ended) {
        error = "replay: the power cut at operation " + std::to_string(last) +
                " did not fall (a journal of another device or profile?)";
        return false;
    }
    return true;
}

// The journal's operations on the device in state_dir, until the power goes.
bool replay_into(const Profile& profile, const Journal& journal, CutPoint cut,
                 const std::string& state_dir, std::string& error) {
    Timeline timeline;
    DeviceModel::Impl m(profile, timeline);
    m.state_dir = state_dir;
    if (!m.load_state(error) || !redo_until_cut(m, journal, cut, error))
        return false;
    m.flash.flush();
    return true;
}

std::string no_cut_point(const Journal& journal, CutPoint cut) {
    return "replay: no cut point " + std::to_string(cut.ops) + " + " +
           std::to_string(cut.fraction) + " in a journal of " + std::to_string(journal.ops.size()) +
           " operations";
}

}  // namespace

Replay::Replay(const Profile& profile, std::string prepared_dir, const Journal& journal)
    : profile_(profile), prepared_(std::move(prepared_dir)), journal_(journal) {}

bool Replay::build(CutPoint cut, const std::string& out_dir, std::string& error) const {
    if (!valid_cut(journal_, cut)) {
        error = no_cut_point(journal_, cut);
        return false;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(out_dir, ec))) {
        error = "replay: " + out_dir + " exists already";
        return false;
    }
    fs::copy(prepared_, out_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        error = "replay: cannot copy the prepared device " + prepared_ + " to " + out_dir + ": " +
                ec.message();
    } else if (replay_into(cutting(profile_, cut), journal_, cut, out_dir + "/state", error)) {
        return true;
    }
    fs::remove_all(out_dir, ec);
    return false;
}

bool Replay::state(CutPoint cut, ReplayedDevice& out, std::string& error) const {
    if (!valid_cut(journal_, cut)) {
        error = no_cut_point(journal_, cut);
        return false;
    }
    Timeline timeline;
    DeviceModel::Impl m(cutting(profile_, cut), timeline);
    m.state_dir = prepared_ + "/state";
    if (!m.load_state(error, true) || !redo_until_cut(m, journal_, cut, error))
        return false;
    for (int i = 0; i < 10; ++i)
        out.partitions[static_cast<size_t>(i)] = m.flash.bytes(i);
    out.layout = m.flash.layout();
    std::lock_guard<std::mutex> lock(m.mutex);
    out.env = m.env;
    return true;
}

}  // namespace devsim
