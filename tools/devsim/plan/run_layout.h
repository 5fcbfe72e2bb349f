// The run folder (TMPDIR/devsim.*) as devsim makes it and the keeper and the
// device's init find it, and the simulator's plumbing as the device sees it
// (/run/devsim): the one list of these names, which both sides take from
// here.
#pragma once

#include <string>
#include <string_view>

namespace devsim {

// Places of the run folder, relative to it.
namespace run_place {
inline constexpr char kRoot[] = "root";        // the entries of the device's read-only root
inline constexpr char kTmp[] = "tmp";          // the device's /tmp
inline constexpr char kVar[] = "var";          // the device's /var
inline constexpr char kIpc[] = "var/ipc";      // the module sockets
inline constexpr char kProc[] = "proc";        // the device's /proc (a plain folder)
inline constexpr char kLog[] = "log";          // the syslog socket, the device's /dev/log
inline constexpr char kUsr[] = "usr";          // mount point of the host's /usr
inline constexpr char kBin[] = "bin";          // busybox and its applets
inline constexpr char kFuse[] = "fuse";        // the device model's FUSE mount
inline constexpr char kSandbox[] = "sandbox";  // init's root, before the tree is made
inline constexpr char kStage[] = "stage";      // the keeper's view of the host (as root)
inline constexpr char kDevice[] = "device";    // a fresh device's folder
inline constexpr char kDeviceConfig[] = "device/config";  // the device's /config
inline constexpr char kPlumbing[] = "devsim";             // the device's /run/devsim
inline constexpr char kInitctl[] = "devsim/initctl";      // init's FIFO of control records
inline constexpr char kCtl[] = "devsim/ctl";              // the scripts' control file
inline constexpr char kSettings[] = "devsim/settings";    // the scripts' settings
inline constexpr char kInit[] = "devsim/init";            // mount point of devsim-init
inline constexpr char kPack[] = "devsim/pack";            // mount point of the shared-memory pack
inline constexpr char kProcMount[] = "devsim/proc";       // mount point of the device's procfs
inline constexpr char kUpgrader[] = "root/basic/bin/upgrader";  // the program under test
inline constexpr char kModelCtl[] = "fuse/ctl";                 // the model's control file
}  // namespace run_place

// The same plumbing inside the device.
namespace device_place {
inline constexpr char kPlumbing[] = "/run/devsim";
inline constexpr char kInit[] = "/run/devsim/init";
inline constexpr char kInitctl[] = "/run/devsim/initctl";
inline constexpr char kCtl[] = "/run/devsim/ctl";
inline constexpr char kPack[] = "/run/devsim/pack";
inline constexpr char kProc[] = "/run/devsim/proc";  // the device's own procfs
}  // namespace device_place

// One run folder: its places as host paths.
struct RunLayout {
    std::string dir;  // the run folder, as the host names it

    std::string at(std::string_view place) const { return dir + "/" + std::string(place); }
};

}  // namespace devsim
