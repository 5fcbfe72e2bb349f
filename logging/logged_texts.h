// The program's own lines and page titles that tools read back from its log:
// the device simulator judges an upgrade run by them (the check's verdict,
// the failure page, the code a run ended with, why a partition was not
// burnt). Each text is written here once; the program logs it from here and
// the tools recognise it from here, so that a text changed in the program
// changes what they recognise.
//
// The texts are as logged, without the line end (the log adds none of its
// own; the program ends most lines with "\n").
#pragma once

namespace upg::logged {

// ---- the check -----------------------------------------------------------------

// The check refused the pack: an error line, followed by " ID:<code>" in
// the guarded modes and alone in the bare mode.
inline constexpr char kRomCheckFailed[] = "rom pack check failed!";

// Lines only a passed check goes on to: the burn semaphore taken, the
// layout change begun, the hand-off to the pack's own tool considered
// (followed by a blank and the tool's path).
inline constexpr char kBurnSemaphoreLocked[] = "locked burn_flash_semid";
inline constexpr char kLayoutChange[] = "mtd_config";
inline constexpr char kToolCheck[] = "upgrader_tool_check";

// The burn keeps the installed partitions where they are and writes the
// kernel alone (a kernel that cannot move partitions, a pack whose layout
// differs). Logged with a blank after it.
inline constexpr char kKernelOnly[] = "upgrader_kernel_only is AVAILABLE";

// ---- the failure page ------------------------------------------------------------

// The failure end shows one of these titles and logs it as an error line of
// its own.
inline constexpr char kTitleLoadRom[] = "Load Rom Failed!";
inline constexpr char kTitleGetShm[] = "Get shm Failed!";
inline constexpr char kTitleRomCheck[] = "Rom check Failed!";
inline constexpr char kTitleKillapps[] = "Killapps Failed!";
inline constexpr char kTitleBurnFlash[] = "Burn Flash Failed!";
inline constexpr char kTitleUpgrade[] = "Upgrade Failed!";
inline constexpr const char* kFailureTitles[] = {kTitleLoadRom,  kTitleGetShm,    kTitleRomCheck,
                                                 kTitleKillapps, kTitleBurnFlash, kTitleUpgrade};

// ---- the run's failure lines -----------------------------------------------------

// Logged by the upgrade sequences right before their failure end (or
// their exit); each names the step that failed, and so the run's code.
inline constexpr char kConfigUnmountFailed[] = "config unmount failed!";
inline constexpr char kLayoutChangeFailed[] = "mtd_config failed!";
inline constexpr char kCopyBinsFailed[] = "copy_bins failed!";
inline constexpr char kBurnFailed[] = "burn flash failed!";
inline constexpr char kConfigWriteBackFailed[] = "config mtd_write failed!";
inline constexpr char kEnvWriteBackFailed[] = "env mtd_write failed!";
inline constexpr char kKillappsFailed[] = "killapps failed!";
inline constexpr char kMapFailed[] = "memory map failed!";
inline constexpr char kStateWordFailed[] = "upgrader_state is failed";
// After the pack's path and a blank.
inline constexpr char kFileOpenFailed[] = "File open failed!";

}  // namespace upg::logged
