// The simulated device end to end: devsim runs small probes and shell commands
// inside the device, and the tests read its JSON report. Real busybox, real
// System V IPC in the device's namespace, real sockets and syslog, the real
// logging, messaging, semaphore, shared-memory and process-control modules.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "reboot_cases.h"

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using devsimtest::Device;
using devsimtest::DeviceSignal;
using devsimtest::host_processes_with;
using devsimtest::OrphanReaper;
using devsimtest::sleep_cmd;
using testsupport::read_file;

// The scans of the host's processes read /proc files of processes that may
// exit mid-read: a failing read gives what was read, never an exception.
// (/proc/self/mem fails every read at offset 0.)
TEST(ProcReads, AFailingReadGivesWhatWasRead) {
    EXPECT_EQ(read_file("/proc/self/mem"), "");
    EXPECT_EQ(read_file("/proc/self/nonexistent"), "");
    EXPECT_THAT(read_file("/proc/self/cmdline"), HasSubstr("test_devsim"));
}

// init makes the device's tree from the run folder and the host's tree below
// a root of its own: the device sees nothing of either but where each part
// belongs, and what is read-only on the device stays so.
TEST_F(Device, SeesNothingOfTheRunFolderAndItsRootIsReadOnly) {
    const char* script =
        "ls -A /run; test -e /oldroot || echo no-oldroot;"
        "grep -c -e oldroot -e /sandbox /proc/self/mountinfo;"
        "for d in /usr /bin /sbin /app /basic /run/devsim; do"
        "  touch $d/x 2>/dev/null && echo $d writable || echo $d read-only; done;"
        "touch /tmp/x /var/x /config/x && echo tmp-var-config-writable;"
        // The kernel's settings: read-only (the hostname, the device's own
        // namespace's, written the same is harmless if they were not).
        "echo device 2>/dev/null >/run/devsim/proc/sys/kernel/hostname && echo sys writable ||"
        " echo sys read-only";
    ASSERT_EQ(devsim({"run", "--", "sh", "-c", script}), 0) << err_;
    EXPECT_EQ(stdout_lines(),
              (std::vector<std::string>{"devsim", "no-oldroot", "0", "/usr read-only",
                                        "/bin read-only", "/sbin read-only", "/app read-only",
                                        "/basic read-only", "/run/devsim read-only",
                                        "tmp-var-config-writable", "sys read-only"}));
}

TEST_F(Device, FileSystemHoldsWhatTheProgramUses) {
    std::string p = profile(
        "[versions]\nhwver = 52.0.1.3.19.0.0.2\nsoftware = 52.0.1.33,Tue\nMtd5Version = "
        "52.0.1.77\n");
    const char* script =
        "hostname; echo $PATH; ls -1 /sbin/reboot /bin/sh /bin/cp /bin/sed /bin/umount /bin/touch;"
        "test -e /bin/reboot || echo no-bin-reboot;"
        "cat /proc/misc/hwver /proc/ver/software; grep Mtd5Version /basic/version.conf;"
        "grep -c LINEKEY8 /config/Phone/Key/ProgramableKey.conf; test -d /var/ipc && echo ipc-dir;"
        "test -x /basic/bin/upgrader && echo upgrader; test -x /app/scripts/killapps.sh && echo "
        "killapps;"
        "ls -1 /dev/mtd0 /dev/mtd9 /dev/mtdblock/3 /dev/mtdblock/4 /dev/misc0 /dev/input/event0 "
        "/proc/avalanche/env;"
        "cp /bin/ /tmp/ -rf && /tmp/bin/cat /proc/misc/hwver;"
        "head -n 1 /proc/mtd; grep -E '^mtd(2|9):' /proc/mtd;"
        "grep -c ' /config ' /proc/mounts; umount /config; grep -c ' /config ' /proc/mounts; true";
    ASSERT_EQ(devsim({"run", "--profile", p, "--upgrader", PROBE_UPGRADER, "--timeout", "20", "--",
                      "sh", "-c", script}),
              0)
        << err_;
    EXPECT_EQ(report_["schema"], 1);
    EXPECT_EQ(report_["end"]["kind"], "exit");
    EXPECT_EQ(report_["end"]["status"], 0) << report_["stdout"];
    const std::vector<std::string> expected = {"device",
                                               "/bin:/sbin",
                                               "/bin/cp",
                                               "/bin/sed",
                                               "/bin/sh",
                                               "/bin/touch",
                                               "/bin/umount",
                                               "/sbin/reboot",
                                               "no-bin-reboot",
                                               "52.0.1.3.19.0.0.2",
                                               "52.0.1.33,Tue",
                                               "Mtd5Version = 52.0.1.77",
                                               "1",
                                               "ipc-dir",
                                               "upgrader",
                                               "killapps",
                                               "/dev/input/event0",
                                               "/dev/misc0",
                                               "/dev/mtd0",
                                               "/dev/mtd9",
                                               "/dev/mtdblock/3",
                                               "/dev/mtdblock/4",
                                               "/proc/avalanche/env",
                                               "52.0.1.3.19.0.0.2",
                                               "dev:    size   erasesize  name",
                                               "mtd2: 00400000 00010000 \"rootfs\"",
                                               "mtd9: 00010000 00010000 \"reserved\"",
                                               "1",
                                               "0"};
    EXPECT_EQ(stdout_lines(), expected);
    // The copy of /bin lands in the device's /tmp and is reported.
    bool busybox_copy = false;
    for (const auto& f : report_["files"]) {
        busybox_copy |= f["path"] == "/tmp/bin/busybox" && f["change"] == "created";
    }
    EXPECT_TRUE(busybox_copy) << report_["files"];
}

TEST_F(Device, RebootEndsTheWholeDeviceUnlessTheProfileSaysOtherwise) {
    for (const devsimtest::RebootCase& c : devsimtest::kRebootCases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(run_reboot_case(c), 0) << err_;
        EXPECT_EQ(report_["end"]["kind"], c.kind);
        auto lines = stdout_lines();
        EXPECT_THAT(lines, Contains("before"));
        if (c.after >= 0) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](auto& l) { return l.rfind("after", 0) == 0; }),
                      c.after);
        }
        auto reboots = events("reboot");
        ASSERT_EQ(reboots.size(), 1u);
        if (c.after == 1) {
            // A reboot that does nothing answers as a done one.
            EXPECT_THAT(lines, Contains("after rc=0"));
        }
        // The request is on the timeline before the end: the device ends at
        // it, or the command's exit comes after it.
        EXPECT_LE(reboots[0]["t"].get<double>(), report_["end"]["at"].get<double>());
        EXPECT_TRUE(report_["processes"].empty()) << report_["processes"];
        EXPECT_EQ(reboots[0].value("via", ""), c.via) << reboots[0];
    }
    // What a program wrote just before the reboot is not lost with it.
    ASSERT_EQ(
        devsim({"run", "--bind", std::string(PROBE_MISC) + ":/probe", "--", "/probe", "reboot"}), 0)
        << err_;
    EXPECT_EQ(report_["end"]["kind"], "reboot");
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"before reboot"});
}

TEST_F(Device, KillappsIsRecordedWithTheProfilesStatus) {
    for (int status : {0, 3}) {
        std::string p = profile("[faults]\nkillapps_status = " + std::to_string(status) + "\n");
        ASSERT_EQ(devsim({"run", "--profile", p, "--", "sh", "-c",
                          "/app/scripts/killapps.sh; echo rc=$?"}),
                  0)
            << err_;
        EXPECT_EQ(stdout_lines(), std::vector<std::string>{"rc=" + std::to_string(status)});
        auto k = events("killapps");
        ASSERT_EQ(k.size(), 1u);
        EXPECT_EQ(k[0]["status"], status);
    }
}

TEST_F(Device, SyslogAndBroadcastsAreCaptured) {
    ASSERT_EQ(devsim({"run", "--bind", std::string(PROBE_LOG_IPC) + ":/probe", "--", "/probe"}), 0)
        << err_;
    ASSERT_EQ(report_["end"]["status"], 0) << report_["stdout"];
    const auto& sys = report_["syslog"];
    ASSERT_GE(sys.size(), 2u) << sys;
    EXPECT_EQ(sys[0]["priority"], 6);
    EXPECT_EQ(sys[0]["facility"], 1);  // LOG_USER
    EXPECT_THAT(sys[0]["text"].get<std::string>(),
                ::testing::MatchesRegex("probe pid[0-9]+,tid[0-9]+,l6: hello 42"));
    EXPECT_EQ(sys[1]["priority"], 3);
    EXPECT_THAT(sys[1]["text"].get<std::string>(), ::testing::EndsWith(",l3: trouble here"));
    // The same lines on the program's standard output.
    EXPECT_THAT(stdout_lines(), Contains(::testing::EndsWith(",l6: hello 42 ")));

    auto b = events("broadcast");
    ASSERT_EQ(b.size(), 16u) << report_["timeline"];
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(b[i]["destination"], i + 1);
        EXPECT_EQ(b[i]["length"], 20);
        EXPECT_EQ(b[i]["type"], 4);
        EXPECT_EQ(b[i]["sender"], 6);
        EXPECT_EQ(b[i]["param1"], 2);
        EXPECT_EQ(b[i]["param2"], 0);
        EXPECT_FALSE(b[i].contains("payload"));
    }
    EXPECT_EQ(b[15]["destination"], 3);
    EXPECT_EQ(b[15]["length"], 23);
    EXPECT_EQ(b[15]["type"], 7);
    EXPECT_EQ(b[15]["param2"], -1);
    EXPECT_EQ(b[15]["payload"], "616263");

    // A message cut short is dropped by the messaging module's rules, and
    // recorded as such.
    ASSERT_EQ(
        devsim({"run", "--bind", std::string(PROBE_LOG_IPC) + ":/probe", "--", "/probe", "short"}),
        0)
        << err_;
    EXPECT_EQ(report_["end"]["status"], 0);
    EXPECT_TRUE(events("broadcast").empty());
    auto dropped = events("broadcast_dropped");
    ASSERT_EQ(dropped.size(), 1u) << report_["timeline"];
    EXPECT_EQ(dropped[0]["destination"], 5);
    EXPECT_EQ(out_, "");
}

// Many messages sent while devsim takes them from its fifteen sockets: each
// is placed at the moment it was sent, so the timeline holds them in the
// order the device sent them, and each log line before the broadcast that
// followed it.
TEST_F(Device, MessagesAndLogLinesKeepTheOrderTheDeviceSentThemIn) {
    const int steps = 40;  // within the sockets' backlog of 64
    ASSERT_EQ(devsim({"run", "--bind", std::string(PROBE_LOG_IPC) + ":/probe", "--", "/probe",
                      "many", std::to_string(steps)}),
              0)
        << err_;
    ASSERT_EQ(report_["end"]["status"], 0) << report_["stdout"];
    std::vector<json> b = events("broadcast");
    ASSERT_EQ(b.size(), static_cast<size_t>(steps * 15));
    std::vector<double> step_log(steps, -1);
    for (const auto& r : report_["syslog"]) {
        int step = -1;
        if (std::sscanf(r["text"].get<std::string>().c_str(), "probe pid%*d,tid%*d,l6: step %d",
                        &step) == 1 &&
            step >= 0 && step < steps) {
            step_log[static_cast<size_t>(step)] = r["t"];
        }
    }
    for (size_t i = 0; i < b.size(); ++i) {
        const int step = static_cast<int>(i / 15), module = static_cast<int>(i % 15) + 1;
        ASSERT_EQ(b[i]["param1"], step) << "message " << i << " of " << report_["timeline"];
        ASSERT_EQ(b[i]["destination"], module) << "message " << i << " of " << report_["timeline"];
        if (module == 1) {
            ASSERT_GE(step_log[static_cast<size_t>(step)], 0) << "no log line of step " << step;
            EXPECT_LE(step_log[static_cast<size_t>(step)], b[i]["t"].get<double>()) << step;
            if (step > 0) {
                EXPECT_GE(step_log[static_cast<size_t>(step)], b[i - 1]["t"].get<double>()) << step;
            }
        }
    }
}

TEST_F(Device, IpcStateAndProcessesLeftAtTheEndAreReported) {
    ASSERT_EQ(devsim({"run", "--bind", std::string(PROBE_SYSV) + ":/probe", "--", "sh", "-c",
                      "/probe leave 0x5150 0x5151; " + sleep_cmd(1) + " & echo left"}),
              0)
        << err_;
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"trylock=0", "shm=1", "left"}));
    json sem, seg;
    for (const auto& s : report_["ipc"]["semaphores"]) {
        if (s["key"] == 0x5150) {
            sem = s;
        }
    }
    for (const auto& s : report_["ipc"]["segments"]) {
        if (s["key"] == 0x5151) {
            seg = s;
        }
    }
    ASSERT_FALSE(sem.is_null()) << report_["ipc"];
    EXPECT_EQ(sem["value"], 0);  // taken without undo: stays taken
    ASSERT_FALSE(seg.is_null()) << report_["ipc"];
    EXPECT_EQ(seg["size"], 4096);
    ASSERT_EQ(report_["processes"].size(), 1u) << report_["processes"];
    EXPECT_EQ(report_["processes"][0]["name"], "sleep");
    EXPECT_EQ(report_["processes"][0]["cmdline"],
              (std::vector<std::string>{"sleep", sleep_cmd(1).substr(6)}));
    EXPECT_FALSE(report_["processes"][0].contains("forked"));
    EXPECT_EQ(host_processes_with(sleep_cmd(1)), 0);

    // A child still between its fork and its exec when the command ends is
    // listed as the program it becomes, not as a copy of its shell. Here a
    // subshell execs once the command has ended: it reads a FIFO whose only
    // writer is the command's shell, to its end.
    ASSERT_EQ(devsim({"run", "--", "sh", "-c",
                      "mkfifo /tmp/gate; (read x </tmp/gate; exec " + sleep_cmd(6) +
                          ") & exec 3>/tmp/gate; echo left"}),
              0)
        << err_;
    ASSERT_EQ(report_["processes"].size(), 1u) << report_["processes"];
    EXPECT_EQ(report_["processes"][0]["name"], "sleep") << report_["processes"];
    EXPECT_FALSE(report_["processes"][0].contains("forked"));

    // One that never execs (a subshell waiting for its child) is listed as
    // what it is: a fork of its shell.
    ASSERT_EQ(devsim({"run", "--", "sh", "-c", "(" + sleep_cmd(7) + "; echo) & echo left"}), 0)
        << err_;
    ASSERT_EQ(report_["processes"].size(), 2u) << report_["processes"];
    EXPECT_EQ(report_["processes"][0]["name"], "sh");
    EXPECT_EQ(report_["processes"][0]["forked"], true);
    EXPECT_EQ(report_["processes"][1]["name"], "sleep");
    EXPECT_FALSE(report_["processes"][1].contains("forked"));
}

// The profile's semaphore, held by another program from power-on, blocks the
// program until it is given back: the release comes after the hold, and the
// program's lock returns after the release (its exit is recorded after it).
// How long the hold lasts is measured in the timing tests.
TEST_F(Device, HeldSemaphoreBlocksTheProgramUntilItIsGivenBack) {
    std::string p = profile("[semaphores]\nsem1 = 0xB012,0,1\n");
    ASSERT_EQ(devsim({"run", "--profile", p, "--bind", std::string(PROBE_SYSV) + ":/probe", "--",
                      "/probe", "wait", "0xB012"}),
              0)
        << err_;
    auto lines = stdout_lines();
    ASSERT_EQ(lines.size(), 3u) << report_["stdout"];
    EXPECT_EQ(lines[0], "trylock=-1");
    EXPECT_EQ(lines[1], "lock=0");
    EXPECT_EQ(report_["end"]["kind"], "exit");
    auto held = events("semaphore_held"), released = events("semaphore_released");
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(held[0]["key"], 0xB012);
    EXPECT_EQ(released[0]["key"], 0xB012);
    EXPECT_LE(held[0]["t"].get<double>(), released[0]["t"].get<double>());
    EXPECT_LE(released[0]["t"].get<double>(), report_["end"]["at"].get<double>());
}

TEST_F(Device, TimeoutAndCrashLeaveNothingBehind) {
    ASSERT_EQ(devsim({"run", "--timeout", "1", "--", "sh", "-c",
                      sleep_cmd(2) + " & exec " + sleep_cmd(3)}),
              0)
        << err_;
    EXPECT_EQ(report_["end"]["kind"], "timeout");
    EXPECT_GE(report_["end"]["at"].get<double>(), 1.0);                  // never before its time
    ASSERT_EQ(report_["processes"].size(), 2u) << report_["processes"];  // what was hanging
    EXPECT_EQ(host_processes_with(sleep_cmd(2)), 0);
    EXPECT_EQ(host_processes_with(sleep_cmd(3)), 0);
    std::string mounts = read_file("/proc/self/mountinfo");
    EXPECT_THAT(mounts, Not(HasSubstr(tmp_)));

    ASSERT_EQ(devsim({"run", "--", "sh", "-c", "echo crash; kill -SEGV $$"}), 0) << err_;
    EXPECT_EQ(report_["end"]["kind"], "exit");
    EXPECT_EQ(report_["end"]["signal"], 11);
    EXPECT_EQ(report_["end"]["status"], 139);
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"crash"});

    // devsim itself interrupted: the device goes, and everything with it
    // (each of its processes holds the FIFO's writing end: when devsim has
    // ended, the FIFO reads its end).
    DeviceSignal up(dir_);
    pid_t pid = start({"run", "--bind", up.bind(), "--", "sh", "-c",
                       "exec 3>/up; " + sleep_cmd(4) + " & echo up >&3; exec " + sleep_cmd(5)});
    ASSERT_EQ(up.line(), "up") << "the device did not start";
    kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid), 128 + SIGTERM) << err_;
    EXPECT_THAT(err_, HasSubstr("interrupted"));
    EXPECT_TRUE(up.writers_gone(0)) << "a process of the device is still there";
    EXPECT_EQ(host_processes_with(sleep_cmd(4)), 0);
    EXPECT_EQ(host_processes_with(sleep_cmd(5)), 0);
}

// devsim killed outright, at once or while the device makes misc requests
// through its supervisor: it ends (no thread of it is left waiting on its own
// FUSE mount), and so does every process of the device; the next devsim
// removes what it left.
TEST_F(Device, AKilledDevsimIsNeverStuckOnItsOwnMount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "as a normal user a killed devsim's mount stays (fusermount3 -u)";
    }
    std::string bind = std::string(PROBE_MISC) + ":/probe";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The sandbox follows its parent through the kernel (the keeper's
        // and init's parent-death signal), a moment after devsim has gone:
        // it is reparented to this process, which waits for its end.
        OrphanReaper reaper;
        DeviceSignal up(dir_, "up" + std::to_string(round));
        // The LED thread's requests back to back, for as long as the device runs.
        pid_t pid = start({"run", "--timeout", "0", "--bind", bind, "--bind", up.bind(), "--", "sh",
                           "-c", "/probe blinks 0 >/up & exec " + sleep_cmd(9)});
        if (round == 1) {
            ASSERT_EQ(up.line(), "blinking") << "the device made no misc request";
        }
        kill(pid, SIGKILL);
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        EXPECT_TRUE(reaper.all_gone()) << "the sandbox of a killed devsim is still running";
        EXPECT_EQ(host_processes_with(sleep_cmd(9)), 0);
        // The run folder of a killed devsim stays (its mount does not), until
        // the next devsim starts: it removes the folders of devsims gone.
        EXPECT_THAT(read_file("/proc/self/mountinfo"), Not(HasSubstr(tmp_)));
        if (round == 1) {
            EXPECT_EQ(entries(tmp_), 1);  // (killed at once, it may not have made it yet)
        }
        ASSERT_EQ(devsim({"run", "--", "true"}), 0) << err_;
        EXPECT_EQ(entries(tmp_), 0);
    }
    // A signal devsim did not handle before (SIGUSR1 ended it at once, with
    // the whole flash image left behind) ends the device and cleans up.
    DeviceSignal up(dir_);
    pid_t pid =
        start({"run", "--bind", up.bind(), "--", "sh", "-c", "echo up >/up; exec " + sleep_cmd(9)});
    ASSERT_EQ(up.line(), "up") << "the device did not start";
    kill(pid, SIGUSR1);
    EXPECT_EQ(finish(pid), 128 + SIGUSR1) << err_;
    EXPECT_THAT(err_, HasSubstr("interrupted (signal 10)"));
    EXPECT_EQ(entries(tmp_), 0);
    EXPECT_EQ(host_processes_with(sleep_cmd(9)), 0);
}

// With the profile's flash timing, erases and writes hold their caller as
// long as the chip would (here 2 blocks of 40 ms, 64 KiB at 1 ms per KiB):
// the burn lasts at least that long, and the erase answers before the write
// starts. Without it, both are at once (no figure checked: a speed, not a
// behaviour).
TEST_F(Device, FlashTimingHoldsEraseAndWriteAsTheChipWould) {
    std::string p = profile("[timing]\nerase_ms_per_block = 40\nwrite_us_per_kib = 1000\n");
    ASSERT_EQ(devsim({"run", "--profile", p, "--bind", std::string(PROBE_MTD) + ":/probe", "--",
                      "/probe", "/dev/mtd6", "2", "65536"}),
              0)
        << err_;
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"erase=0 written=65536"});
    auto erases = events("erase"), writes = events("write");
    ASSERT_FALSE(erases.empty()) << report_["timeline"];
    ASSERT_FALSE(writes.empty()) << report_["timeline"];
    // The write reaches the model once the erase has been answered, 80 ms on.
    EXPECT_GE(writes.front()["t"].get<double>() - erases.front()["t"].get<double>(), 0.080);
    EXPECT_GE(report_["end"]["at"].get<double>() - erases.front()["t"].get<double>(),
              0.080 + 0.064);
    EXPECT_EQ(report_["partitions"][6]["erased_blocks"], 2);
    EXPECT_EQ(report_["partitions"][6]["written_bytes"], 65536);
}

TEST_F(Device, PowerCutEndsTheDeviceAndKeepsTheFlash) {
    std::string dev = dir_ + "/dev";
    std::string cut = profile("[faults]\npower_cut_after_bytes = 10000\n");
    ASSERT_EQ(devsim({"run", "--device", dev, "--profile", cut, "--", "sh", "-c",
                      "dd if=/dev/zero of=/dev/mtd8 bs=4096 count=8 2>/dev/null; echo after"}),
              0)
        << err_;
    EXPECT_EQ(report_["end"]["kind"], "power_cut");
    long long written = report_["partitions"][8]["written_bytes"];
    EXPECT_GE(written, 8192);
    EXPECT_LE(written, 10000);  // nothing reaches the flash after the cut
    // The device is gone at the cut: the shell never gets to its next command.
    for (const auto& line : report_["stdout"]) {
        EXPECT_EQ(line.get<std::string>().find("after"), std::string::npos) << line;
    }
    std::string after_cut = report_["partitions"][8]["sha256_after"];

    std::string plain = profile("[faults]\npower_cut_after_bytes = -1\n");
    ASSERT_EQ(devsim({"run", "--device", dev, "--profile", plain, "--", "true"}), 0) << err_;
    EXPECT_EQ(report_["end"]["kind"], "exit");
    EXPECT_EQ(report_["partitions"][8]["sha256_before"], after_cut);
}

// As a normal user (here nobody, where the tests run as root): the device is
// then root of its own user namespace. It needs a /dev/fuse the user may open
// (Debian's 0666; here a node of our own bound over /dev/fuse in a private
// mount namespace) and the setuid fusermount3.
TEST_F(Device, WorksAsANormalUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "runs as root and switches to nobody";
    }
    const std::string probe = copy_for_nobody(PROBE_MISC);
    ASSERT_FALSE(probe.empty());
    std::string out = dir_ + "/out";
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    std::ofstream(out + "/script") << "cat /proc/misc/hwver; echo 'SW_OEM 5' >/proc/avalanche/env\n"
                                      "printf AB | dd of=/dev/mtd8 conv=notrunc 2>/dev/null\n"
                                      "umount /config && echo umounted; /probe watchdog\n";
    ASSERT_EQ(devsim_as_nobody("run -q --timeout 30 --report " + out + "/report.json --bind " +
                               probe + ":/probe --bind " + out + "/script:/script -- sh /script"),
              0)
        << err_;
    json r = json::parse(read_file(out + "/report.json"));
    EXPECT_EQ(r["stdout"],
              (std::vector<std::string>{"52.0.1.3.18.0.0.1", "umounted", "results=0,0"}));
    EXPECT_EQ(r["env"]["after"]["SW_OEM"], "5");
    EXPECT_EQ(r["partitions"][8]["written_bytes"], 2);
    int watchdog = 0;
    for (const auto& e : r["timeline"]) {
        watchdog += e["kind"] == "watchdog";
    }
    EXPECT_EQ(watchdog, 2);
    EXPECT_THAT(read_file("/proc/self/mountinfo"), Not(HasSubstr(tmp_)));
}

// The command's standard error is its own stream of the report (a
// sanitizer's report of the program under test lands there), and is shown
// live all the same, even with --quiet.
TEST_F(Device, StandardErrorIsItsOwnStream) {
    ASSERT_EQ(devsim({"run", "--", "sh", "-c", "echo out; echo err-1 >&2; echo err-2 >&2"}), 0)
        << err_;
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"out"});
    EXPECT_EQ(report_["stderr"], (std::vector<std::string>{"err-1", "err-2"}));
    EXPECT_EQ(err_, "err-1\nerr-2\n");
}

// Output without end stays bounded: the report keeps the first and the last
// 5000 lines and the count of those between, which go to a file beside it.
TEST_F(Device, LongOutputKeepsItsEndsInTheReportAndTheRestBesideIt) {
    ASSERT_EQ(devsim({"run", "--", "sh", "-c", "seq 1 12000"}), 0) << err_;
    const std::vector<std::string> lines = stdout_lines();
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[4999], "5000");
    EXPECT_EQ(lines[5000], "7001");
    EXPECT_EQ(lines[9999], "12000");
    const std::string beside = dir_ + "/report.json.stdout";
    EXPECT_EQ(report_["stdout_omitted"]["lines"], 2000);
    EXPECT_EQ(report_["stdout_omitted"]["after_line"], 5000);
    EXPECT_EQ(report_["stdout_omitted"]["file"], beside);
    std::string want;
    for (int i = 5001; i <= 7000; ++i) {
        want += std::to_string(i) + "\n";
    }
    EXPECT_EQ(read_file(beside), want);
    // The next run's report does not come with the last one's leftovers.
    ASSERT_EQ(devsim({"run", "--", "true"}), 0) << err_;
    EXPECT_FALSE(report_.contains("stdout_omitted"));
    EXPECT_NE(access(beside.c_str(), F_OK), 0);
}

// A 32-bit x86 program in the device runs (the misc-request filter covers the
// other architectures instead of killing them), and its by-value misc
// request is answered and recorded like a native one.
TEST_F(Device, A32BitProgramRunsAndItsMiscRequestsAreServed) {
#ifndef PROBE_I386
    GTEST_SKIP() << "the compiler cannot build a 32-bit x86 program (-m32)";
#else
    ASSERT_EQ(devsim({"run", "--bind", std::string(PROBE_I386) + ":/probe", "--", "/probe"}), 0)
        << err_;
    EXPECT_EQ(report_["end"]["status"], 0) << report_["end"];
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"i386 watchdog=0"});
    auto w = events("watchdog");
    ASSERT_EQ(w.size(), 1u) << report_["timeline"];
    EXPECT_EQ(w[0]["value"], 0);
#endif
}

// On the device clock every program of the device, the native one, static
// busybox and a 32-bit one, is started without the vDSO and reads the
// device's time from every clock and every call: a sleep of any length passes
// exactly, in no wall time worth the name, and nothing is left unserved.
TEST_F(Device, TheDeviceClockServesEveryClockOfEveryProgram) {
    std::vector<std::string> args = {"run",
                                     "--clock",
                                     "device",
                                     "--timeout",
                                     "2000",
                                     "--bind",
                                     std::string(PROBE_CLOCK) + ":/probe"};
    std::string command = "/probe 1000; date +%s; sleep 30; date +%s";
#ifdef PROBE_I386_CLOCK
    args.insert(args.end(), {"--bind", std::string(PROBE_I386_CLOCK) + ":/probe32"});
    command += "; /probe32";
#endif
    args.insert(args.end(), {"--", "sh", "-c", command});
    ASSERT_EQ(devsim(args), 0) << err_;
    EXPECT_EQ(report_["clock"], "device");
    EXPECT_EQ(report_["end"]["kind"], "exit");
    EXPECT_EQ(report_["end"]["status"], 0) << report_["stderr"];
    const std::vector<std::string> lines = stdout_lines();
    ASSERT_GE(lines.size(), 12u) << report_["stdout"];
    std::vector<std::string> expected = {"vdso 0",
                                         "realtime 1000000000000",
                                         "monotonic 1000000000000",
                                         "boottime 1000000000000",
                                         "realtime_coarse 1000000000000",
                                         "monotonic_coarse 1000000000000",
                                         "monotonic_raw 1000000000000",
                                         "tai 1000000000000",
                                         "gettimeofday 1000000000",
                                         "time 1000"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10), expected);
    // busybox's date, around busybox's sleep of 30 s.
    EXPECT_EQ(std::stoll(lines[11]) - std::stoll(lines[10]), 30) << lines[10] << " " << lines[11];
    double end = 1030;
#ifdef PROBE_I386_CLOCK
    const std::vector<std::string> i386(lines.begin() + 12, lines.end());
    EXPECT_EQ(i386, (std::vector<std::string>{"vdso 0", "clock_gettime 50000000000",
                                              "clock_gettime64 50000000000", "time 50"}));
    end += 50;
#endif
    EXPECT_NEAR(report_["end"]["at"].get<double>(), end, 1e-6);
    EXPECT_TRUE(events("clock_unserved").empty()) << report_["timeline"];
}

// A wait in time that the device clock does not serve is refused where it is
// made and put on the timeline, never left to run in the host's time.
TEST_F(Device, TheDeviceClockRefusesAWaitItDoesNotServe) {
    // busybox's read -t waits with poll's time-out.
    ASSERT_EQ(devsim({"run", "--clock", "device", "--", "sh", "-c",
                      "mkfifo /tmp/f; exec 3<>/tmp/f; read -t 20 x <&3; echo rc=$?"}),
              0)
        << err_;
    const auto refused = events("clock_unserved");
    ASSERT_EQ(refused.size(), 1u) << report_["timeline"];
    EXPECT_EQ(refused[0]["call"], "poll");
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"rc=1"});
    EXPECT_LT(report_["end"]["at"].get<double>(), 20);
}

// A device that computes without rest keeps its clock still; once it has
// used the run's time-out in CPU time, the run ends all the same.
TEST_F(Device, OnTheDeviceClockATimeOutEndsADeviceThatNeverRests) {
    ASSERT_EQ(devsim({"run", "--clock", "device", "--timeout", "2", "--", "sh", "-c",
                      "echo busy; while :; do :; done"}),
              0)
        << err_;
    EXPECT_EQ(report_["end"]["kind"], "timeout");
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"busy"});
    const auto held = events("clock_held");
    ASSERT_EQ(held.size(), 1u) << report_["timeline"];
    EXPECT_GE(held[0]["cpu_seconds"].get<double>(), 2.0) << held[0];
    EXPECT_LT(held[0]["host_seconds"].get<double>(), 20.0) << held[0];
    // The look that kept the clock still names the thread that computes.
    EXPECT_NE(held[0]["held_by"].get<std::string>().find("(sh) in state R"), std::string::npos)
        << held[0];
    EXPECT_LT(report_["end"]["at"].get<double>(), 2);  // the device's time hardly moved
}

TEST_F(Device, WrapStartsTheCommandUnderAHostTool) {
    ASSERT_EQ(
        devsim({"run", "--wrap", "nice -n 7", "--", "sh", "-c", "cut -d' ' -f19 /proc/self/stat"}),
        0)
        << err_;
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"7"});
}

TEST_F(Device, KeptDeviceKeepsFlashEnvironmentAndConfig) {
    std::string dev = dir_ + "/dev";
    ASSERT_EQ(devsim({"run", "--device", dev, "--", "sh", "-c",
                      "echo kept >/config/kept; echo 'SW_OEM 7' >/proc/avalanche/env;"
                      "printf AB | dd of=/dev/mtd8 conv=notrunc 2>/dev/null"}),
              0)
        << err_;
    EXPECT_EQ(report_["env"]["before"]["SW_OEM"], "0");
    EXPECT_EQ(report_["env"]["after"]["SW_OEM"], "7");
    EXPECT_EQ(report_["partitions"][8]["written_bytes"], 2);
    EXPECT_NE(report_["partitions"][8]["sha256_before"], report_["partitions"][8]["sha256_after"]);
    std::string mtd8 = report_["partitions"][8]["sha256_after"];

    ASSERT_EQ(
        devsim({"run", "--device", dev, "--", "sh", "-c",
                "cat /config/kept; grep SW_OEM /proc/avalanche/env; head -c 2 /dev/mtd8; echo"}),
        0)
        << err_;
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"kept", "SW_OEM 7", "AB"}));
    EXPECT_EQ(report_["env"]["before"]["SW_OEM"], "7");
    EXPECT_EQ(report_["partitions"][8]["sha256_before"], mtd8);
    EXPECT_EQ(report_["partitions"][8]["written_bytes"], 0);

    ASSERT_EQ(devsim({"flash", dev, "--out", dir_ + "/dump"}), 0) << err_;
    std::string part = read_file(dir_ + "/dump/mtd8.bin");
    ASSERT_EQ(part.size(), 0x20000u);
    EXPECT_EQ(part.substr(0, 2), "AB");
    EXPECT_THAT(out_, HasSubstr(mtd8));
}

// A kept device is made whole or not at all: a first run that cannot make it
// leaves neither an image nor a profile for later runs to pick up; a later
// profile with another flash map is refused, not silently ignored; and the
// flash of a running device is not dumped mid-write.
TEST_F(Device, KeptDeviceIsMadeWholeOrNotAtAll) {
    std::string dev = dir_ + "/dev";
    std::ofstream(dir_ + "/big.bin") << std::string(0x20000, 'x');
    std::string too_big = profile("[flash]\nmtd9_image = " + dir_ + "/big.bin\n");
    EXPECT_EQ(devsim({"run", "--device", dev, "--profile", too_big, "--", "true"}), 2);
    EXPECT_THAT(err_, HasSubstr("does not fit partition 9"));
    EXPECT_NE(access((dev + "/profile.ini").c_str(), F_OK), 0);
    EXPECT_NE(access((dev + "/state/flash.img").c_str(), F_OK), 0);
    EXPECT_NE(access((dev + "/state/flash.img.new").c_str(), F_OK), 0);

    std::string faults = profile("[faults]\nkillapps_status = 4\n");
    ASSERT_EQ(devsim({"run", "--device", dev, "--profile", faults, "--", "true"}), 0) << err_;
    EXPECT_EQ(read_file(dev + "/profile.ini"), read_file(faults));
    std::string moved = profile("[flash]\nmtd8 = 0x907d0000,0x907e0000\n");
    EXPECT_EQ(devsim({"run", "--device", dev, "--profile", moved, "--", "true"}), 2);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_THAT(err_, HasSubstr("[flash] map differs"));
    // Other faults on the same map are fine.
    ASSERT_EQ(devsim({"run", "--device", dev, "--profile", profile("[faults]\nled_refuse = 1\n"),
                      "--", "true"}),
              0)
        << err_;

    DeviceSignal up(dir_);
    pid_t pid = start({"run", "--device", dev, "--bind", up.bind(), "--", "sh", "-c",
                       "echo up >/up; exec " + sleep_cmd(10)});
    ASSERT_EQ(up.line(), "up") << "the device did not start";
    std::string out = dir_ + "/flash.out", err = dir_ + "/flash.err";
    EXPECT_EQ(testsupport::run({DEVSIM_BIN, "flash", dev, "--out", dir_ + "/dump"}, out, err), 2);
    EXPECT_THAT(read_file(err), HasSubstr("in use by another devsim"));
    kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid), 128 + SIGTERM);
}

// --set stands above the profile inside the device, and with a kept device:
// a new device remembers the settings it was made with; a later run's
// settings hold for that run only, and one that would change the flash map
// is refused like a profile that would.
TEST_F(Device, SettingsStandAboveTheProfileAndAKeptDeviceRemembersItsOwn) {
    const std::string dev = dir_ + "/dev";
    const std::string base = profile("[faults]\nkillapps_status = 3\n");
    const std::string probe = "cat /proc/misc/hwver; /app/scripts/killapps.sh; echo $?";
    ASSERT_EQ(devsim({"run", "--device", dev, "--profile", base, "--set",
                      "versions.hwver=60.0.1.3.18.0.0.1", "--set", "env.SW_OEM=7", "--", "sh", "-c",
                      probe}),
              0)
        << err_;
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"60.0.1.3.18.0.0.1", "3"}));
    EXPECT_EQ(report_["env"]["before"]["SW_OEM"], "7");

    ASSERT_EQ(devsim({"run", "--device", dev, "--set", "faults.killapps_status=5", "--", "sh", "-c",
                      probe}),
              0)
        << err_;
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"60.0.1.3.18.0.0.1", "5"}));
    ASSERT_EQ(devsim({"run", "--device", dev, "--", "sh", "-c", probe}), 0) << err_;
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"60.0.1.3.18.0.0.1", "3"}));

    EXPECT_EQ(
        devsim({"run", "--device", dev, "--set", "flash.mtd8=0x907d0000,0x907e0000", "--", "true"}),
        2);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_THAT(err_, HasSubstr("[flash] map differs"));
    // A device made with the built-in device holds its map against settings too.
    const std::string plain = dir_ + "/plain";
    ASSERT_EQ(devsim({"run", "--device", plain, "--", "true"}), 0) << err_;
    EXPECT_EQ(devsim({"run", "--device", plain, "--set", "flash.size=0x1000000", "--", "true"}), 2);
    EXPECT_THAT(err_, HasSubstr("the built-in device"));

    // A bad setting is refused as the key in a profile would be, before any device.
    EXPECT_EQ(devsim({"upgrade", base, "--set", "faults.killapps_status=256"}), 2);
    EXPECT_EQ(err_, "devsim: --set faults.killapps_status=256: expected a number from 0 to 255\n");
}

// The flash image on a file system too small for it: one line, and no
// half-made device (as root: a small tmpfs in a private mount namespace).
TEST_F(Device, AFlashImageThatDoesNotFitIsASetupError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounts a small tmpfs";
    }
    std::string small = dir_ + "/small", p = profile("[flash]\nsize = 0x2000000\n");
    mkdir(small.c_str(), 0755);
    std::string cmd = "unshare -m sh -c 'mount -t tmpfs -o size=4m tmpfs " + small +
                      " && TMPDIR=" + tmp_ + " \"" + DEVSIM_BIN + "\" run -q --device " + small +
                      "/dev --profile " + p + " -- true 2>" + dir_ +
                      "/small.err; echo rc=$?; ls -A " + small + "/dev/state; test -e " + small +
                      "/dev/profile.ini && echo profile'";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    pclose(f);
    EXPECT_EQ(std::string(buf, n), "rc=2\n");  // no image, no profile
    std::string err = read_file(dir_ + "/small.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("cannot reserve the 32 MiB flash image"));
}

std::string make_pack(const std::string& path, size_t size) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + 7) >> 3);
    }
    std::ofstream(path, std::ios::binary) << data;
    return data;
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

TEST_F(Device, UpgradeHandsThePackOverAsTheDevicesSoftwareDoes) {
    std::string pack = dir_ + "/pack.rom";
    std::string data = make_pack(pack, 300000);
    char want[32];
    std::snprintf(want, sizeof want, "%016llx",
                  static_cast<unsigned long long>(
                      fnv1a(data + std::string(8 * 1024 * 1024 - data.size(), '\0'))));
    for (const char* key : {"0xA130", "0x1079B"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(devsim({"upgrade", pack, "--mode", "shm", "--state", "2", "--shm-key", key,
                          "--upgrader", PROBE_UPGRADER}),
                  0)
            << err_;
        auto lines = stdout_lines();
        EXPECT_THAT(lines, Contains("argv0=/basic/bin/upgrader"));
        EXPECT_THAT(lines, Contains(std::string("alt_segment=") + (key[3] == '0' ? "1" : "0")));
        EXPECT_THAT(lines, Contains("memsem_trylock=0"));  // given back by the producer
        EXPECT_THAT(lines, Contains("state=2"));
        EXPECT_THAT(lines, Contains(std::string("rom_fnv=") + want));
        bool segment = false;
        for (const auto& s : report_["ipc"]["segments"]) {
            segment |= s["key"] == std::stoi(key, nullptr, 16) && s["size"] == 8388616;
        }
        EXPECT_TRUE(segment) << report_["ipc"];
    }
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(fnv1a(data)));
    for (const char* mode : {"file", "bare"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(devsim({"upgrade", pack, "--mode", mode, "--upgrader", PROBE_UPGRADER}), 0)
            << err_;
        auto lines = stdout_lines();
        EXPECT_THAT(lines, Contains("argv1=/tmp/pack"));
        EXPECT_THAT(lines, Contains(std::string("file_fnv=") + want + " size=300000"));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](auto& l) { return l.rfind("argv2=", 0) == 0; }),
                  std::string(mode) == "bare" ? 1 : 0);
    }
}

TEST_F(Device, MiscRequestsOfTheProgramAreRecorded) {
    std::string bind = std::string(PROBE_MISC) + ":/probe";
    ASSERT_EQ(devsim({"run", "--bind", bind, "--", "/probe", "watchdog"}), 0) << err_;
    EXPECT_THAT(stdout_lines(), Contains("results=0,0"));
    auto w = events("watchdog");
    ASSERT_EQ(w.size(), 2u) << report_["timeline"];
    EXPECT_EQ(w[0]["value"], 0);
    EXPECT_EQ(w[1]["value"], 1);

    ASSERT_EQ(devsim({"run", "--bind", bind, "--", "/probe", "led"}), 0) << err_;
    EXPECT_THAT(stdout_lines(), Contains("result=0"));
    ASSERT_EQ(events("led").size(), 1u);
    EXPECT_EQ(events("led")[0]["value"], 3);

    // The LED thread in state 0: 1, 3, 1, 3 ..., a request per period of
    // 400 ms (here the probe's pauses stand in for the period and end it
    // after the fifth request; the period itself is measured in the timing
    // tests).
    ASSERT_EQ(devsim({"run", "--bind", bind, "--", "/probe", "blinks", "5"}), 0) << err_;
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"blinking", "blinks=5 period_ms=400"}));
    auto led = events("led");
    ASSERT_EQ(led.size(), 5u) << report_["timeline"];
    for (size_t i = 0; i < led.size(); ++i) {
        EXPECT_EQ(led[i]["value"], i % 2 ? 3 : 1) << i;
    }

    // A refused watchdog request.
    std::string p = profile("[faults]\nwatchdog_refuse = -1\n");
    ASSERT_EQ(devsim({"run", "--profile", p, "--bind", bind, "--", "/probe", "watchdog"}), 0)
        << err_;
    auto lines = stdout_lines();
    EXPECT_THAT(lines, Contains("results=-1,-1"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) {
                                return l.find(",l3: /dev/misc0 ctrl failed!") != std::string::npos;
                            }),
              2);
}

TEST_F(Device, SetupErrorsAreOneLineThatSaysWhatToDo) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string text;
    };
    std::string bad = profile("[faults]\nkillapps_status = many\n");
    std::string bin = DEVSIM_BIN;
    std::vector<Case> cases = {
        {{"run", "--profile", bad, "--", "true"}, {}, "killapps_status"},
        {{"run", "--profile", dir_ + "/absent.ini", "--", "true"}, {}, "absent.ini"},
        {{"run", "--bind", "/nonexistent:/x", "--", "true"}, {}, "/nonexistent"},
        // A journal written by rename would replace /dev/null.
        {{"run", "--journal", "/dev/null", "--", "true"}, {}, "--journal /dev/null"},
        {{"run", "--journal", dir_ + "/absent/j", "--", "true"}, {}, "--journal " + dir_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(devsim(c.args, c.env), 2);
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_THAT(err_, ::testing::StartsWith("devsim: "));
        EXPECT_THAT(err_, HasSubstr(c.text));
        EXPECT_TRUE(report_.is_null());
    }
    // The sandbox fails to start after its keeper has told init's pid: a
    // setup error with the keeper's reason, not a run that "exited 1". Here a
    // bind below what a kept device's /config holds as a file.
    std::string kept = dir_ + "/kept";
    ASSERT_EQ(devsim({"run", "-q", "--device", kept, "--", "touch", "/config/afile"}), 0) << err_;
    EXPECT_EQ(devsim({"run", "--device", kept, "--bind", dir_ + ":/config/afile/x", "--", "true"}),
              2);
    EXPECT_THAT(err_, ::testing::MatchesRegex("devsim: the sandbox did not start \\(devsim-init: "
                                              "cannot bind [^\n]*/config/afile/x: Not a "
                                              "directory\\): check the --bind[^\n]*\n"));
    EXPECT_TRUE(report_.is_null());
    // A link the device left in its /config leads no bind out of it: the
    // mount point is never made where the link points (here a folder of
    // this test's, as the host's tree lies while the device is made).
    const std::string outside = dir_ + "/outside";
    mkdir(outside.c_str(), 0755);
    ASSERT_EQ(devsim({"run", "-q", "--device", kept, "--", "ln", "-s", "/oldroot" + outside,
                      "/config/link"}),
              0)
        << err_;
    EXPECT_EQ(devsim({"run", "--device", kept, "--bind", dir_ + ":/config/link/x", "--", "true"}),
              2);
    EXPECT_THAT(err_, ::testing::MatchesRegex("devsim: the sandbox did not start \\(devsim-init: "
                                              "cannot bind [^\n]*/config/link is a link\\): "
                                              "[^\n]*\n"));
    EXPECT_EQ(entries(outside), 0);

    // No FUSE device: devsim itself in a sandbox whose /dev lacks it.
    ASSERT_EQ(devsim({"run", "--", "true"}, {}), 0) << err_;
    std::string cmd = "bwrap --dev-bind / / --dev /dev '" + bin + "' run -- true 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    int status = pclose(f);
    std::string text(buf, n);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(text, ::testing::MatchesRegex("devsim: /dev/fuse is missing: [^\n]*\n"));

    // No busybox on the host.
    cmd = "bwrap --dev-bind / / --bind /dev/null /usr/bin/busybox '" + bin + "' run -- true 2>&1";
    f = popen(cmd.c_str(), "r");
    n = fread(buf, 1, sizeof buf - 1, f);
    status = pclose(f);
    text.assign(buf, n);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(text,
                ::testing::MatchesRegex("devsim: busybox not found: [^\n]*busybox-static[^\n]*\n"));
}

// Binds onto or over what the simulator provides, and other setups that
// cannot make a device: one line, status 2, and never a report of a run.
TEST_F(Device, BadBindsAndSetupsAreRefusedWithOneLine) {
    std::string file = dir_ + "/afile", folder = dir_ + "/afolder";
    std::ofstream(file) << "x";
    mkdir(folder.c_str(), 0755);
    auto bind = [](const std::string& src, const std::string& dst) { return src + ":" + dst; };
    struct Case {
        std::vector<std::string> options;
        const char* text;
    };
    const std::vector<Case> bad_binds = {
        {{"--bind", bind(file, "/dev")}, "/dev lies in /dev"},
        {{"--bind", bind(folder, "/dev")}, "/dev lies in /dev"},
        {{"--bind", bind(file, "/dev/mtd0")}, "/dev/mtd0 lies in /dev"},
        {{"--bind", bind(file, "/dev/misc0")}, "/dev/misc0 lies in /dev"},
        {{"--bind", bind(folder, "/dev/log")}, "/dev/log lies in /dev"},
        {{"--bind", bind(file, "/proc/avalanche/env")}, "lies in /proc"},
        {{"--bind", bind(file, "/proc")}, "/proc lies in /proc"},
        {{"--bind", bind(file, "/tmp")}, "/tmp is the simulator's own"},
        {{"--bind", bind(folder, "/config")}, "/config is the simulator's own"},
        {{"--bind", bind(file, "/bin")}, "/bin lies in /bin"},
        {{"--bind", bind(file, "/usr")}, "/usr lies in /usr"},
        {{"--bind", bind(folder, "/run/devsim")}, "lies in /run"},
        {{"--bind", bind(folder, "/var/ipc")}, "lies in /var/ipc"},
        {{"--bind", bind(folder, "/app")}, "/app holds /app/scripts/killapps.sh"},
        {{"--bind", bind(file, "/sbin/reboot")}, "lies in /sbin"},
        {{"--bind", bind(file, "/basic/bin/upgrader")}, "/basic/bin/upgrader is the simulator's"},
        {{"--bind", bind(file, "/version.conf")}, "/version.conf is the simulator's own"},
        {{"--bind", bind(file, "/probe"), "--bind", bind(file, "/probe/x")}, "a bound file"},
        {{"--bind", bind(file, "/opt/a"), "--bind", bind(folder, "/opt")}, "bound before it"},
    };
    std::string stale = dir_ + "/stale.json";
    const std::vector<Case> bad_setups = {
        {{"--upgrader", folder}, "is not an executable file"},
        {{"--upgrader", file}, "is not an executable file"},
        {{"--profile", profile("[files]\nfile1 = /tmp\nfile1_text = x\n")},
         "profile file /tmp is a folder of the device"},
        {{"--profile", profile("[files]\nfile1 = /config\nfile1_text = x\n")},
         "profile file /config is a folder of the device"},
        {{"--profile", profile("[files]\nfile1 = /app\nfile1_text = x\n")},
         "lies under the file /app"},
        {{"--profile", folder}, "not a regular file"},
        {{"--report", folder}, "is a folder"},
        {{"--report", dir_ + "/missing/report.json"}, "does not exist"},
        {{"--report", "/dev/full"}, "not a regular file"},
        {{"--timeout", "nan"}, "--timeout nan"},
        {{"--timeout", "1e300"}, "--timeout"},
        {{"--timeout", "-1"}, "--timeout"},
        {{"--no-such-option"}, "--no-such-option"},
    };
    for (const auto* table : {&bad_binds, &bad_setups}) {
        for (const Case& c : *table) {
            SCOPED_TRACE(c.options.back());
            std::vector<std::string> args = {"run"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {"--", "true"});
            EXPECT_EQ(devsim(args), 2);
            EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
            EXPECT_THAT(err_, ::testing::StartsWith("devsim: "));
            EXPECT_THAT(err_, HasSubstr(c.text));
            EXPECT_TRUE(report_.is_null()) << report_;
        }
    }
    // A refused run leaves no report of an earlier one at --report: it could
    // be taken for this run's.
    std::ofstream(stale) << "{\"schema\": 1}";
    EXPECT_EQ(devsim({"run", "--report", stale, "--profile", profile("[fault]\n"), "--", "true"}),
              2);
    EXPECT_THAT(err_, HasSubstr("[fault]: unknown section"));
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    // ... nor does an interrupted one.
    std::ofstream(stale) << "{\"schema\": 1}";
    DeviceSignal up(dir_);
    pid_t pid = start({"run", "--report", stale, "--bind", up.bind(), "--", "sh", "-c",
                       "echo up >/up; exec " + sleep_cmd(8)});
    ASSERT_EQ(up.line(), "up") << "the device did not start";
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 128 + SIGINT) << err_;
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

// The interactive shell, fed through a terminal (util-linux script).
TEST_F(Device, ShellIsTheDevicesConsole) {
    std::string report = dir_ + "/shell.json";
    std::string cmd = "printf 'echo inside-$(hostname)\\nexit 3\\n' | TMPDIR=" + tmp_ +
                      " script -qec \"'" + DEVSIM_BIN + "' shell --report " + report +
                      "\" /dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    EXPECT_EQ(pclose(f), 0);
    EXPECT_THAT(text, HasSubstr("inside-device"));
    json r = json::parse(read_file(report));
    EXPECT_EQ(r["end"]["kind"], "exit");
    EXPECT_EQ(r["end"]["status"], 3);
}

}  // namespace
