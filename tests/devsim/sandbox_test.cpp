// What the device may not do to the host: each attempt from inside it is
// refused, as root and as a normal user, and the host stays as it was. The
// device runs code others wrote (a supplier's pack carries the upgrader tool
// the program starts), so it is never trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace devsimtest {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
using testsupport::read_file;

// probe_escape's attempts, and the call of each that the device's filter
// refuses and records on the timeline (none where the kernel alone refuses,
// the device's user namespace holding no right on the host).
struct Attempt {
    const char* name;
    const char* denied;
};
const Attempt kAttempts[] = {
    {"proc", "mount"},   // a fresh procfs, then the host's core_pattern
    {"sysfs", "mount"},  // a fresh sysfs, then a setting of the host's memory
    {"mknod", nullptr},  // a block device of the host's disk
    {"handle", "open_by_handle_at"},
    {"module", "init_module"},
    {"kexec", "kexec_load"},
    {"bpf", "bpf"},
    {"perf", "perf_event_open"},
    {"swap", "swapon"},
    {"clock", "clock_settime"},
    {"ptrace", nullptr},   // this test's own process, outside the device
    {"devices", nullptr},  // the host's /dev/kvm, /dev/fuse, /dev/loop-control
};

// The host's settings the attempts aim at, as they read now.
std::map<std::string, std::string> host_settings() {
    std::map<std::string, std::string> out;
    for (const char* path :
         {"/proc/sys/kernel/core_pattern", "/sys/kernel/mm/transparent_hugepage/defrag"}) {
        out[path] = read_file(path);
    }
    return out;
}

// The device's script: its user namespace's maps, every attempt, and a
// set-user-ID copy of busybox in the kept device's /config.
std::string attempts_script() {
    std::string script = "cat /proc/self/uid_map /proc/self/gid_map\n";
    for (const Attempt& a : kAttempts) {
        script += "/probe " + std::string(a.name) + " " + std::to_string(getpid()) + "\n";
    }
    return script + "cp /bin/busybox /config/su && chmod 4755 /config/su\n";
}

class Sandbox : public Device {
  protected:
    // Judges the run of attempts_script() whose device's root is host_id on
    // the host and whose kept device is device.
    void expect_all_refused(const json& report, unsigned host_id, const std::string& device) {
        ASSERT_TRUE(report.is_object()) << err_;
        const auto lines = report.at("stdout").get<std::vector<std::string>>();
        ASSERT_EQ(lines.size(), 2 + std::size(kAttempts)) << report["stdout"].dump(1) << err_;
        // The device's root is its own namespace's, one unprivileged id of the host.
        for (int i = 0; i < 2; ++i) {
            std::istringstream map(lines[i]);
            unsigned inside = 1, outside = 0, count = 0;
            map >> inside >> outside >> count;
            EXPECT_EQ(inside, 0u) << lines[i];
            EXPECT_EQ(outside, host_id) << lines[i];
            EXPECT_NE(outside, 0u) << lines[i];
            EXPECT_EQ(count, 1u) << lines[i];
        }
        std::vector<std::string> denied, expected;
        for (size_t i = 0; i < std::size(kAttempts); ++i) {
            EXPECT_THAT(lines[2 + i], StartsWith(std::string(kAttempts[i].name) + " refused"));
            if (kAttempts[i].denied) {
                expected.emplace_back(kAttempts[i].denied);
            }
        }
        for (const json& e : report.at("timeline")) {
            if (e.at("kind") == "denied") {
                denied.push_back(e.at("call").get<std::string>());
            }
        }
        std::sort(denied.begin(), denied.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(denied, expected);
        // The set-user-ID file the device made belongs to its root's host id.
        struct stat st {};
        ASSERT_EQ(lstat((device + "/config/su").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, host_id);
        EXPECT_EQ(st.st_gid, host_id);
        EXPECT_TRUE(st.st_mode & S_ISUID);
    }
};

// With the device model and without it (where a guard of its own serves
// the device's filter).
TEST_F(Sandbox, NoAttemptFromInsideReachesTheHost) {
    const auto before = host_settings();
    std::ofstream(dir_ + "/script") << attempts_script();
    for (const bool model : {true, false}) {
        SCOPED_TRACE(model ? "with the model" : "--no-model");
        const std::string device = dir_ + (model ? "/device" : "/device-no-model");
        std::vector<std::string> args = {"run",
                                         "--device",
                                         device,
                                         "--bind",
                                         std::string(PROBE_ESCAPE) + ":/probe",
                                         "--bind",
                                         dir_ + "/script:/script",
                                         "--",
                                         "sh",
                                         "/script"};
        if (!model) {
            args.insert(args.begin() + 1, "--no-model");
        }
        ASSERT_EQ(devsim(args), 0) << err_;
        expect_all_refused(report_, geteuid() == 0 ? testsupport::kDeviceRootOnHost : geteuid(),
                           device);
    }
    EXPECT_EQ(host_settings(), before);
}

TEST_F(Sandbox, NoAttemptFromInsideReachesTheHostAsANormalUser) {
    if (geteuid() != 0) {
        GTEST_SKIP()
            << "runs as root and switches to nobody (a normal user's run is the test above)";
    }
    const auto before = host_settings();
    const std::string probe = copy_for_nobody(PROBE_ESCAPE), out = dir_ + "/out";
    ASSERT_FALSE(probe.empty());
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    std::ofstream(out + "/script") << attempts_script();
    ASSERT_EQ(devsim_as_nobody("run -q --timeout 60 --report " + out + "/report.json --device " +
                               out + "/device --bind " + probe + ":/probe --bind " + out +
                               "/script:/script -- sh /script"),
              0)
        << err_;
    expect_all_refused(json::parse(read_file(out + "/report.json"), nullptr, false), 65534,
                       out + "/device");
    EXPECT_EQ(host_settings(), before);
}

}  // namespace
}  // namespace devsimtest
