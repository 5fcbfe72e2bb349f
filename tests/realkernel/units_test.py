#!/usr/bin/env python3
"""The target build's unit tests on a MIPS kernel: every test of the mipsel
tree (but this one) run once under qemu's user mode, as ctest runs them, and
once in a VM of the Malta board with Debian's mipsel kernel, side by side.
User mode answers every MTD and misc request with ENOSYS; the VM is the
device's own kind of kernel. Each test must pass in both.

Exit status 77 (ctest's skip) with one line when qemu cannot run here."""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from realkernel import device, kernel, vm  # noqa: E402

# In the VM the CPU is the target's: a test that starts a helper through the
# emulator (as under user mode) starts it directly.
EMULATOR = '#!/bin/sh\n[ "$1" = -L ] && shift 2\nexec "$@"\n'
# Each test alone, in fresh IPC and mount namespaces (what tests/isolate
# gives it on the host): its own System V keys, /tmp and /var/ipc.
RUN_ONE = r"""#!/bin/sh
cd "$1" && shift
exec unshare -i -m sh -c 'mount -t tmpfs tmp /tmp && mount -t tmpfs var /var &&
    mkdir /var/ipc && mount -t proc proc /proc && exec "$@"' sh "$@"
"""
# Cases left out in the VM, and why: the VM's /bin/sh is busybox (as the
# device's is), which runs its own applet for "reboot" before any program of
# that name in PATH; the host's /bin/sh looks in PATH.
LEFT_OUT = {
    "test_process_control": ["DoReboot.RunsTheCopyInTmpOrTheRebootOfThePath"],
}
LAYOUT = [("mtd%d" % i, 0x10000, 0x10000) for i in range(10)]


def tests_of(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    tests = []
    for t in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if "realkernel" in (props.get("LABELS") or []):
            continue
        cmd = t["command"]
        binary = next(a for a in reversed(cmd) if a.startswith(build))
        tests.append((t["name"], cmd, binary, props.get("WORKING_DIRECTORY", build)))
    return tests


def gtest_result(status, text):
    m = re.search(r"\[  PASSED  \] (\d+) test", text)
    passed = int(m.group(1)) if m else 0
    failed = re.findall(r"\[  FAILED  \] (\S+)", text)
    return status, passed, sorted(set(f for f in failed if "." in f))


def main():
    ap = argparse.ArgumentParser()
    for a in ("build", "cache", "out"):
        ap.add_argument("--" + a, required=True)
    o = ap.parse_args()
    arch = kernel.MIPSEL
    why = vm.qemu_available(arch)
    if why:
        print("realkernel: skipped: " + why)
        return 77
    os.makedirs(o.out, exist_ok=True)
    tests = tests_of(o.build)
    files = {"usr/bin/qemu-mipsel": (EMULATOR.encode(), 0o755),
             "rk/run-one": (RUN_ONE.encode(), 0o755)}
    binaries = {b for _, _, b, _ in tests}
    for folder, _, names in os.walk(o.build):
        for n in names:  # the helpers the tests start, beside the tests
            p = os.path.join(folder, n)
            if n in ("ipc-listen",) and os.access(p, os.X_OK):
                binaries.add(p)
    libs = {}
    for b in sorted(binaries):
        files[b.lstrip("/")] = (open(b, "rb").read(), 0o755)
        libs.update(device.libraries(b, device.LIBRARY_FOLDERS[arch.name]))
    for guest, host in libs.items():
        data = (open(host, "rb").read(), 0o755)
        files[guest] = data
        if guest.startswith("lib/") and guest.count("/") == 1:
            files["lib/mipsel-linux-gnu/" + guest[4:]] = data
    for _, _, _, wd in tests:
        files[wd.lstrip("/")] = (None, 0)

    user = {}
    started = time.monotonic()
    for name, cmd, _, wd in tests:
        r = subprocess.run(cmd, cwd=wd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
        user[name] = gtest_result(r.returncode, r.stdout)
    user_seconds = time.monotonic() - started
    kernel_results = {}
    with vm.VM(arch, o.cache, os.path.join(o.out, "vm"), LAYOUT, files,
               log=open(os.path.join(o.out, "console.txt"), "w")) as v:
        print("realkernel: mipsel VM booted in %.1f s" % v.boot_seconds)
        started = time.monotonic()
        for name, _, binary, wd in tests:
            left_out = LEFT_OUT.get(name, [])
            env = "GTEST_COLOR=no PATH=/usr/bin:/bin:/sbin"
            if left_out:
                env += " GTEST_FILTER=-" + ":".join(left_out)
            status, lines = v.run("%s /rk/run-one %s %s" % (env, wd, binary), timeout=240)
            kernel_results[name] = gtest_result(status, "\n".join(lines))
        vm_seconds = time.monotonic() - started
    faults = []
    print("realkernel: %-24s %-22s %s" % ("test", "qemu user mode", "Malta VM (Debian kernel)"))
    for name, _, _, _ in tests:
        u, k = user[name], kernel_results[name]
        print("realkernel: %-24s %-22s %s" % (name, "status %d, %d passed" % u[:2],
                                              "status %d, %d passed" % k[:2]))
        for side, r in (("user mode", u), ("the VM", k)):
            if r[0] != 0:
                faults.append("%s in %s: status %d, failed %s" % (name, side, r[0], r[2]))
        if u[1] != k[1] + len(LEFT_OUT.get(name, [])):
            faults.append("%s: %d passed under user mode, %d in the VM (%d left out)" %
                          (name, u[1], k[1], len(LEFT_OUT.get(name, []))))
    print("realkernel: %d test programs, %d tests in the VM (%d left out: %s), user mode %.1f s, "
          "VM %.1f s" % (len(tests), sum(k[1] for k in kernel_results.values()),
                         sum(len(v) for v in LEFT_OUT.values()),
                         " ".join(c for v in LEFT_OUT.values() for c in v), user_seconds,
                         vm_seconds))
    for f in faults:
        print("realkernel: FAULT: " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
