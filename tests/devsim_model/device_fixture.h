// A simulated device's model mounted on the host in a temporary directory:
// the device files under dir/dev, the state (flash image, environment) under
// dir/state.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "tools/devsim/model/device_model.h"

namespace devsimtest {

class Device {
  public:
    explicit Device(const devsim::Profile& profile, const std::string& keep_dir = {})
        : profile_(profile),
          timeline_(),
          model_(std::make_unique<devsim::DeviceModel>(profile_, timeline_)) {
        if (keep_dir.empty()) {
            temp_.emplace("devsim-model");
            dir_ = temp_->path.string();
        } else {
            dir_ = keep_dir;
        }
        std::filesystem::create_directories(dir_ + "/dev");
        std::string error;
        ok_ = model_->open_state(dir_ + "/state", error) && model_->start(dir_ + "/dev", error);
        error_ = error;
    }
    ~Device() { model_->stop(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string path(const std::string& name) const { return dir_ + "/dev/" + name; }
    const std::string& dir() const { return dir_; }
    devsim::DeviceModel& model() { return *model_; }
    devsim::Timeline& timeline() { return timeline_; }
    const devsim::Profile& profile() const { return profile_; }

  private:
    std::optional<testsupport::TempDir> temp_;  // removed after the model has gone
    devsim::Profile profile_;
    devsim::Timeline timeline_;
    std::unique_ptr<devsim::DeviceModel> model_;
    std::string dir_;
    bool ok_ = false;
    std::string error_;
};

// Starts a device or fails the test with the model's own error.
#define START_DEVICE(var, profile)   \
    devsimtest::Device var(profile); \
    ASSERT_TRUE(var.ok()) << var.error();

// Waits until n reads of event0 are held in the device (the readers are
// blocked in read), ten seconds at most; else stops the device, which
// releases every reader, and fails the test.
#define WAIT_KEY_READS(dev, n)                                                         \
    do {                                                                               \
        if (!(dev).model().wait_for_waiting_key_reads((n), 10.0)) {                    \
            const size_t held_ = (dev).model().waiting_key_reads();                    \
            (dev).model().stop();                                                      \
            FAIL() << "expected " << (n) << " key reads held in the device, " << held_ \
                   << " after ten seconds";                                            \
        }                                                                              \
    } while (0)

}  // namespace devsimtest
