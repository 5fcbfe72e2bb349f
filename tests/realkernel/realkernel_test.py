#!/usr/bin/env python3
"""The simulator held against a real kernel, in one boot of a VM:

1. the MTD edges of edges.txt, operation by operation, on the kernel's
   block2mtd devices and on devsim's flash (mtd1 with 128 KiB erase blocks);
2. a seeded set of random operation sequences, compared line by line;
3. bare-file-mode upgrades of the example pack and of packs like the e2e
   suite's, every partition compared byte for byte with devsim's run of the
   x86-64 build.

Exit status 77 (ctest's skip) with one line when qemu cannot run here."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from realkernel import compare, device, kernel, vm  # noqa: E402
from realkernel.packs import build_packs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE_SETS = ("flash.mtd1_erase_block=0x20000",)
RANDOM_PARTITIONS = "1 3 7 9"
# The packs upgraded in the file mode too (its mandated sleeps cost 3 s each).
FILE_MODE_PACKS = ("example", "new-mid-version")


def main():
    ap = argparse.ArgumentParser()
    for a in ("arch", "devsim", "rompack", "mtdops", "mtdops-devsim", "mtdcalls", "cuse",
              "upgrader", "upgrader-devsim", "examples", "cache", "out"):
        ap.add_argument("--" + a, required=True)
    ap.add_argument("--seed", type=lambda s: int(s, 0), default=0x27)
    ap.add_argument("--sequences", type=int, default=300)
    o = ap.parse_args()
    arch = kernel.ARCHES[o.arch]
    why = vm.qemu_available(arch)
    if why:
        print("realkernel: skipped: " + why)
        return 77
    shutil.rmtree(o.out, ignore_errors=True)
    os.makedirs(o.out)
    started = time.monotonic()
    faults = []

    table_device = device.capture(o.devsim, TABLE_SETS)
    plain_device = device.capture(o.devsim)
    packs = build_packs(o.rompack, o.examples, os.path.join(o.out, "packs"))
    files = device.guest_files(
        arch, plain_device, o.upgrader, {"mtdops": o.mtdops, "mtdcalls": o.mtdcalls, "cuse": o.cuse},
        packs)
    edges = open(os.path.join(HERE, "edges.txt")).read()
    files["rk/edges.txt"] = (edges.encode(), 0o644)

    # The devsim side's folder, bound at /rk in the simulated device.
    side = os.path.join(o.out, "devsim")
    os.makedirs(side)
    shutil.copy(o.mtdops_devsim, os.path.join(side, "mtdops"))
    shutil.copy(os.path.join(HERE, "edges.txt"), os.path.join(side, "edges.txt"))

    with vm.VM(arch, o.cache, os.path.join(o.out, "vm"), device.layout(table_device["/proc/mtd"]),
               files, log=open(os.path.join(o.out, "console.txt"), "w")) as v:
        print("realkernel: %s VM booted in %.1f s" % (arch.name, v.boot_seconds))

        # 1. The edges.
        kernel_lines = v.check("/rk/mtdops script /rk/edges.txt")
        devsim_lines = compare.devsim_run(o.devsim, side, ["/rk/mtdops", "script", "/rk/edges.txt"],
                                          TABLE_SETS)
        save(o.out, "edges", kernel_lines, devsim_lines)
        rows, f = compare.compare_script(edges, kernel_lines, devsim_lines)
        faults += f
        write_table(os.path.join(o.out, "edges.md"), rows)
        print("realkernel: %d edge operations compared, %d said to differ on purpose" %
              (len(rows), sum(1 for r in rows if r[2])))

        # 2. Random sequences from the seed.
        argv = ["/rk/mtdops", "random", hex(o.seed), str(o.sequences)] + RANDOM_PARTITIONS.split()
        kernel_lines = v.check(" ".join(argv), timeout=240)
        devsim_lines = compare.devsim_run(o.devsim, side, argv, TABLE_SETS)
        save(o.out, "random", kernel_lines, devsim_lines)
        f = compare.compare_lines(kernel_lines, devsim_lines)
        faults += f
        ops = sum(1 for line in kernel_lines if line.startswith("  "))
        print("realkernel: %d random sequences (seed %s, %d operations) %s" %
              (o.sequences, hex(o.seed), ops, "equal" if not f else "DIFFER"))

        # 3. The upgrades, on the device's own layout.
        v.set_layout(device.layout(plain_device["/proc/mtd"]))
        for name, path in packs.items():
            faults += compare_upgrade(o, v, name, path, "bare")
        for name in FILE_MODE_PACKS:
            faults += compare_upgrade(o, v, name, packs[name], "file")
    print("realkernel: %s done in %.1f s" % (arch.name, time.monotonic() - started))
    for f in faults:
        print("realkernel: FAULT: " + f)
    return 1 if faults else 0


def compare_upgrade(o, v, name, path, mode):
    faults = []
    what = "%s (%s mode)" % (name, mode)
    run = compare.VMRun(v, name, mode)
    report, sim_parts = compare.devsim_upgrade(o.devsim, o.upgrader_devsim, path,
                                               os.path.join(o.out, "devsim-%s-%s" % (mode, name)),
                                               mode)
    # The device's requests one by one (the erases with their regions, the
    # writes by partition and bytes), and the boot environment after them.
    vm_acts, sim_acts = run.sequence(), compare.devsim_acts(report)
    if vm_acts != sim_acts:
        at = compare.first_difference(vm_acts, sim_acts)
        faults.append("%s: the device's requests differ from the %dth on: kernel %s, devsim %s" %
                      (what, at, vm_acts[at:at + 3], sim_acts[at:at + 3]))
    if report["end"]["kind"] != "reboot" or ("reboot",) not in vm_acts:
        # The program's own last lines in the VM say why it ended there.
        said = [line for line in run.console if line.strip()][-6:]
        faults.append("%s: devsim ended by %s, the VM's program with status %s; its last lines: %s" %
                      (what, report["end"]["kind"], run.status, " | ".join(said)))
    if dict(run.env) != report["env"]["after"]:
        faults.append("%s: boot environment after: kernel %s, devsim %s" %
                      (what, run.env, report["env"]["after"]))
    burnt = []
    for p in report["partitions"]:
        i = p["index"]
        if run.written(i) != compare.devsim_written(report, i):
            faults.append("%s: mtd%d: the kernel took (bytes, requests) %s, devsim %s" %
                          (what, i, run.written(i), compare.devsim_written(report, i)))
        if run.read_bytes(i) != p["read_bytes"]:
            faults.append("%s: mtd%d: the program read back %d bytes from the kernel, %d from devsim" %
                          (what, i, run.read_bytes(i), p["read_bytes"]))
        if run.digests.get(i) != p["sha256_after"]:
            faults.append("%s: mtd%d read back through the kernel: sha256 %s, devsim %s" %
                          (what, i, run.digests.get(i), p["sha256_after"]))
        at = compare.first_difference(run.parts[i], sim_parts[i])
        if at is not None:
            faults.append("%s: mtd%d differs from devsim's at byte 0x%x" % (what, i, at))
        if p["written_bytes"]:
            burnt.append("mtd%d %d bytes" % (i, p["written_bytes"]))
    print("realkernel: %s: %d requests, %d erases, %s: %s" %
          (what, len(vm_acts), len(run.erases()), ", ".join(burnt) or "nothing burnt",
           "the same requests, environment and bytes as devsim" if not faults else "DIFFERS"))
    return faults


def save(out, name, kernel_lines, devsim_lines):
    for side, lines in (("kernel", kernel_lines), ("devsim", devsim_lines)):
        with open(os.path.join(out, "%s-%s.txt" % (name, side)), "w") as f:
            f.write("\n".join(lines) + "\n")


def write_table(path, rows):
    with open(path, "w") as f:
        f.write("| case | operation | kernel (block2mtd) | devsim | on purpose |\n|---|---|---|---|---|\n")
        for case, line, tag, k, d in rows:
            cells = (case, "`%s`" % line, k, "=" if d == k else d, tag or "")
            f.write("| %s |\n" % " | ".join(c.replace("|", "\\|") for c in cells))
        f.write("\n")
        for tag, why in compare.ON_PURPOSE.items():
            f.write("- %s: %s\n" % (tag, why))


if __name__ == "__main__":
    sys.exit(main())
