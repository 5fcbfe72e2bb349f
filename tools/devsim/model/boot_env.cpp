// The device's kept state: the flash image opened from the state folder and
// the boot environment, saved on every change.
#include "tools/devsim/model/device_model_impl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "tools/devsim/nor/nor_rules.h"
#include "tools/hostutil/file.h"

namespace devsim {

namespace {

std::string hex_region(uint32_t base, Region r) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x,0x%08x", base + r.start, base + r.end);
    return text;
}

// A new device's boot environment: the profile's, with an mtdN entry for each
// partition the profile gives none.
std::vector<std::pair<std::string, std::string>> initial_env(const Profile& profile,
                                                             const std::array<Region, 10>& layout) {
    std::vector<std::pair<std::string, std::string>> env = profile.env;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "mtd" + std::to_string(i);
        const bool given =
            std::any_of(env.begin(), env.end(), [&](const auto& v) { return v.first == name; });
        if (!given)
            env.emplace_back(name, hex_region(profile.cpu_base, layout[i]));
    }
    return env;
}

}  // namespace

// ---------------------------------------------------------------- state

// An empty state_dir: a fresh device in memory, nothing read or kept.
bool DeviceModel::Impl::load_state(std::string& error, bool private_copy) {
    if (state_dir.empty()) {
        if (!flash.open_in_memory(error))
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        env = initial_env(profile, profile.partitions);
        return true;
    }
    if (mkdir(state_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create device directory " + state_dir + ": " + std::strerror(errno);
        return false;
    }
    if (!(private_copy ? flash.open_private(state_dir + "/flash.img", error)
                       : flash.open(state_dir + "/flash.img", error)))
        return false;

    // The partition map, as moved by relocation requests of earlier runs.
    const std::string layout_path = state_dir + "/layout";
    std::string text;
    std::array<Region, 10> layout = profile.partitions;
    if (hostutil::read_file(layout_path, text)) {
        std::istringstream in(text);
        for (int i = 0; i < 10; ++i) {
            unsigned long long s = 0, e = 0;
            std::string line;
            if (!std::getline(in, line) || std::sscanf(line.c_str(), "%llx %llx", &s, &e) != 2 ||
                s >= e || e > profile.flash_size) {
                error = "device directory " + state_dir + ": bad partition map in " + layout_path;
                return false;
            }
            layout[i] = Region{static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
        }
    }
    flash.set_layout(layout);

    std::lock_guard<std::mutex> lock(mutex);
    const std::string env_path = state_dir + "/env";
    if (hostutil::read_file(env_path, text)) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t sep = line.find(' ');
            if (sep != std::string::npos)
                env.emplace_back(line.substr(0, sep), line.substr(sep + 1));
        }
    } else {
        env = initial_env(profile, layout);
        if (!private_copy)
            save_env_locked();
    }
    if (private_copy)
        state_dir.clear();  // every later save: nowhere
    return true;
}

std::string DeviceModel::Impl::env_text_locked() const {
    std::string text;
    for (const auto& [name, value] : env)
        text += name + " " + value + "\n";
    return text;
}

void DeviceModel::Impl::save_env_locked() {
    if (state_dir.empty())
        return;
    hostutil::write_file_atomic(state_dir + "/env", env_text_locked());
    std::string layout;
    for (const Region& r : flash.layout()) {
        char line[40];
        std::snprintf(line, sizeof line, "%08x %08x\n", r.start, r.end);
        layout += line;
    }
    hostutil::write_file_atomic(state_dir + "/layout", layout);
}

void DeviceModel::Impl::set_mtd_env_locked(int index, Region r) {
    const std::string name = "mtd" + std::to_string(index), value = hex_region(profile.cpu_base, r);
    for (auto& v : env) {
        if (v.first == name) {
            v.second = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

// One line written to the boot environment: "name value" sets, "name" alone
// (or with nothing after the blank) clears. Called with mutex held.
void DeviceModel::Impl::apply_env_line(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return;  // an empty line changes nothing
    line.erase(0, start);
    const size_t sep = line.find_first_of(" \t");
    const std::string name = line.substr(0, sep);
    std::string value = sep == std::string::npos ? std::string() : line.substr(sep + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    // Each line is one operation of the power-cut count; the driver keeps it
    // as the name, a blank and the value.
    const std::string kept = value.empty() ? name : name + " " + value;
    double fraction = 0;
    switch (flash.begin_op(kept, fraction)) {
        case Flash::OpStart::dead:
            return;
        case Flash::OpStart::torn: {
            const std::optional<std::string> left = nor::torn_env_line(kept, fraction);
            if (left) {
                set_env_locked(name, left->substr(name.size() + 1));
                timeline.add(
                    "env",
                    {{"name", name}, {"value", left->substr(name.size() + 1)}, {"torn", fraction}});
                save_env_locked();
            }
            flash.end_op();
            return;
        }
        case Flash::OpStart::whole:
            break;
    }
    if (value.empty()) {
        auto it =
            std::find_if(env.begin(), env.end(), [&](const auto& v) { return v.first == name; });
        if (it != env.end())
            env.erase(it);
        timeline.add("env", {{"name", name}, {"cleared", true}});
    } else {
        set_env_locked(name, value);
        timeline.add("env", {{"name", name}, {"value", value}});
    }
    save_env_locked();
    flash.end_op();
}

void DeviceModel::Impl::set_env_locked(const std::string& name, const std::string& value) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& v) { return v.first == name; });
    if (it != env.end()) {
        it->second = value;
    } else {
        env.emplace_back(name, value);
    }
}

// The relocation request, and the boot loader's map following the kernel's
// so that the next boot (and the next read of the environment) sees the
// moved partition: one operation, a power cut counted to it falls after both.
int DeviceModel::Impl::relocate(int index, uint32_t flash_offset, uint32_t size) {
    const int r = flash.relocate(index, flash_offset, size);
    if (r < 0)
        return r;
    {
        std::lock_guard<std::mutex> lock(mutex);
        set_mtd_env_locked(index, flash.region(index));
        save_env_locked();
    }
    flash.end_op();
    return flash.dead() ? -EIO : 0;
}

}  // namespace devsim
