#include "tools/devsim/core/run_folder.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/devsim/core/rootfs_scripts.h"
#include "tools/devsim/core/run_folders.h"
#include "tools/devsim/core/setup_error.h"
#include "tools/devsim/core/setup_files.h"
#include "tools/devsim/support/folders.h"
#include "tools/devsim/support/programs.h"
#include "tools/hostutil/file.h"

namespace devsim {
namespace {

// busybox's applets linked in folder; the reboot family is left out: the
// device's reboot is /sbin/reboot.
void link_applets(const std::string& busybox, const std::string& folder) {
    FILE* list = ::popen((busybox + " --list").c_str(), "r");
    if (!list) {
        fail("cannot list the applets of " + busybox);
    }
    char line[256];
    static const std::set<std::string> skip = {"busybox",  "reboot", "halt",
                                               "poweroff", "init",   "linuxrc"};
    while (std::fgets(line, sizeof line, list)) {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        if (!name.empty() && !skip.count(name) && name.find('/') == std::string::npos) {
            put_link("busybox", folder + "/" + name);
        }
    }
    ::pclose(list);
}

// The kernel's text interfaces; /proc is a plain directory on this device.
// /proc/self leads to a real procfs of the sandbox, for the sanitizers and
// for debuggers (the program itself does not use it).
void build_proc(const RunLayout& run, const DeviceRoot& d) {
    const std::string proc = run.at(run_place::kProc), own = device_place::kProc;
    put_file(proc + "/avalanche/env", d.use_model ? "" : d.env_text);
    put_file(proc + "/misc/hwver", d.hwver);
    put_file(proc + "/ver/software", d.sw_version);
    put_link(own + "/self", proc + "/self");
    put_link(own + "/thread-self", proc + "/thread-self");
    // busybox's reboot applet takes /proc/meminfo as the sign that init is up.
    put_link(own + "/meminfo", proc + "/meminfo");
    // The device's own mount table, as the kernel's /proc/mounts is: umount
    // and the shell tools read it, and it follows an unmount of /config.
    put_link(own + "/self/mounts", proc + "/mounts");
}

// Plumbing of the simulator inside the device (/run/devsim).
void build_plumbing(const RunLayout& run, const DeviceRoot& d) {
    put_fifo(run.at(run_place::kInitctl), 0666);
    // The scripts write their records to /run/devsim/ctl: the device model's
    // file (bound over this one), which puts each on the timeline the moment
    // it is written and passes it on to init; without the model, init's own.
    if (d.use_model) {
        put_file(run.at(run_place::kCtl), "");
    } else {
        put_link("initctl", run.at(run_place::kCtl));
    }
    put_file(run.at(run_place::kSettings),
             "DEVSIM_KILLAPPS_STATUS=" + std::to_string(d.killapps_status & 255) +
                 "\nDEVSIM_REBOOT_DOES_NOTHING=" + (d.reboot_does_nothing ? "1" : "0") + "\n");
    put_file(run.at(run_place::kInit), "", 0755);
    if (d.shm_pack) {
        put_file(run.at(run_place::kPack), "");
    }
}

}  // namespace

RunLayout new_run_folder(const std::string& parent) {
    remove_stale_run_folders(parent);  // of devsims that were killed
    std::string error;
    const RunLayout run{make_run_folder(parent, error)};
    if (run.dir.empty()) {
        fail(error);
    }
    return run;
}

void make_run_places(const RunLayout& run, bool own_mounts, bool& in_tmpfs) {
    set_mode(run.dir, 0755);
    // With mounts of its own, the run's files live in a tmpfs over the run
    // folder, seen by devsim and its sandbox alone: made in memory, and gone
    // with one unmount (or with devsim). Its owner record stays below, for the
    // next devsim to judge.
    in_tmpfs = own_mounts && ::mount("devsim-run", run.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                     "mode=0755") == 0;
    using namespace run_place;
    for (const char* d : {kRoot, kTmp, kIpc, "proc/avalanche", "proc/misc", "proc/ver", kProcMount,
                          kFuse, kSandbox, kStage}) {
        make_folder(run.at(d));
    }
    set_mode(run.at(kTmp), 01777);
    set_mode(run.at(kIpc), 0777);
}

std::string busybox_bin(const std::string& busybox, const RunLayout& run) {
    const std::string exe = own_executable();
    const std::string beside = exe.substr(0, exe.rfind('/'));
    const std::string cache = beside + "/devsim-rootfs-bin";
    struct stat st {};
    if (::stat((cache + "/busybox").c_str(), &st) == 0) {
        return cache;
    }
    const std::string own = run.at(run_place::kBin);
    const std::string tmp =
        ::access(beside.c_str(), W_OK) == 0 ? cache + ".tmp." + std::to_string(::getpid()) : own;
    make_folder(tmp);
    const std::string target = tmp + "/busybox";
    if (::link(busybox.c_str(), target.c_str()) != 0) {
        std::string data;
        if (!hostutil::read_file(busybox, data) || !hostutil::write_file(target, data, 0755)) {
            fail("cannot copy " + busybox);
        }
    }
    link_applets(busybox, tmp);
    if (tmp == own) {
        return tmp;
    }
    if (::rename(tmp.c_str(), cache.c_str()) != 0) {
        remove_tree(tmp);  // another run made it first
    }
    return cache;
}

void build_device_root(const RunLayout& run, const DeviceRoot& d) {
    const std::string root = run.at(run_place::kRoot);
    // Mount points of what the device gets from outside the run folder.
    make_folder(run.at(run_place::kUsr));
    make_folder(run.at(run_place::kBin));
    if (!d.fresh_device) {
        make_folder(run.at(run_place::kDeviceConfig));
    }
    for (const auto& [path, text] : rootfs_scripts()) {
        put_file_in_folders(root + path, text, 0755);
    }
    make_folder(root + "/basic/bin");
    if (d.upgrader) {
        put_file(run.at(run_place::kUpgrader), "", 0755);  // mount point of the binary under test
    }
    for (const auto& [path, content] : d.files) {
        put_file_in_folders((path.rfind("/tmp/", 0) == 0 ? run.dir : root) + path, content);
    }
    build_proc(run, d);
    build_plumbing(run, d);
    for (const auto& [host, name] : d.tmp_files) {
        std::string data;
        if (!hostutil::read_file(host, data)) {
            fail("cannot read " + host);
        }
        put_file(run.at(run_place::kTmp) + "/" + name, data);
    }
}

void make_config_once(const std::string& config,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    if (::access(config.c_str(), F_OK) == 0) {
        return;
    }
    make_folder(config);
    for (const auto& [path, content] : files) {
        if (path.rfind("/config/", 0) == 0) {
            put_file_in_folders(config + path.substr(7), content);
        }
    }
}

std::string run_place_of(const RunLayout& run, const std::string& dst) {
    for (const auto& [device, folder] :
         {std::pair<std::string, std::string>{"/tmp", run_place::kTmp},
          {"/var", run_place::kVar},
          {"/config", run_place::kDeviceConfig}}) {
        if (dst.rfind(device + "/", 0) == 0) {
            return folder + dst.substr(device.size());
        }
    }
    const std::string top = dst.substr(0, dst.find('/', 1));
    struct stat st {};
    if (::lstat((run.at(run_place::kRoot) + top).c_str(), &st) == 0) {
        return run_place::kRoot + dst;
    }
    return {};
}

void give_device_its_folders(const RunLayout& run, const std::string& device_dir, unsigned uid,
                             unsigned gid) {
    using namespace run_place;
    std::vector<std::string> trees;
    for (const char* place : {kRoot, kTmp, kVar, kProc, kDevice, kLog}) {
        trees.push_back(run.at(place));
    }
    if (device_dir != run.at(kDevice)) {
        trees.push_back(device_dir + "/config");
    }
    for (const std::string& tree : trees) {
        if (!give_tree(tree, uid, gid)) {
            fail("cannot give the device its folder " + tree + ": " + std::strerror(errno));
        }
    }
}

}  // namespace devsim
