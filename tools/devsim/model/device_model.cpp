#include "tools/devsim/model/device_model.h"

namespace devsim {

struct DeviceModel::Impl {
    Profile profile;
    Timeline& timeline;
};

DeviceModel::DeviceModel(const Profile& profile, Timeline& timeline)
    : impl_(new Impl{profile, timeline}) {}
DeviceModel::~DeviceModel() {
    stop();
}
bool DeviceModel::open_state(const std::string&, std::string& error) {
    return error = "not yet", false;
}
bool DeviceModel::start(const std::string&, std::string& error) {
    return error = "not yet", false;
}
void DeviceModel::stop() {}
void DeviceModel::set_power_cut_handler(std::function<void()>) {}
bool DeviceModel::install_misc_filter(int) {
    return false;
}
bool DeviceModel::supervise(int, std::string& error) {
    return error = "not yet", false;
}
std::vector<std::pair<std::string, std::string>> DeviceModel::env() const {
    return {};
}
PartitionStats DeviceModel::stats(int index) const {
    return {impl_->profile.partitions.at(index), 0, 0, 0};
}
std::string DeviceModel::partition_sha256(int) const {
    return {};
}
std::vector<uint8_t> DeviceModel::partition_bytes(int) const {
    return {};
}

}  // namespace devsim
