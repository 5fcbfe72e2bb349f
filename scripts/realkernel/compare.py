"""The two sides of one comparison: the kernel's answers in the VM and the
simulated device's, operation by operation, and a bare-file-mode upgrade on
each with every partition's bytes."""

import json
import os
import re
import subprocess

# Where the simulated device differs from block2mtd on purpose: the tag of
# the script lines (edges.txt) and why. Only on these lines may the answers
# differ; everywhere else they must be equal.
ON_PURPOSE = {
    "ram": "block2mtd calls itself a RAM device (MTD_RAM, MTD_CAP_RAM); the device's flash is NOR "
           "(MTD_NORFLASH, MTD_CAP_NORFLASH), as devsim says",
    "align": "block2mtd erases whatever pages it is given; the device's NOR driver refuses an erase "
             "that is not whole erase blocks (EINVAL), as devsim does",
    "nor": "block2mtd overwrites every bit; NOR programming only clears bits (old AND new), as "
           "devsim does",
    "seek": "the kernel's FUSE layer answers lseek itself, without asking devsim: a position past "
            "the end is not refused (the program never seeks)",
    "fuse": "the kernel's FUSE layer answers a write of 0 bytes itself with 0; mtdchar says "
            "ENOSPC at the end (the program never writes 0 bytes)",
    "relocation": "the relocation requests are the device kernel's own: a stock kernel does not "
                  "know them (ENOTTY); devsim's default device has them",
}


def script_tags(script_text):
    """For each operation line of a script, in order: (case, line, tag)."""
    out, case = [], ""
    for raw in script_text.splitlines():
        tag = None
        m = re.search(r"#!\s*(\w+)", raw)
        if m:
            tag = m.group(1)
        line = raw.split("#", 1)[0].rstrip()
        if not line:
            continue
        if line.startswith("case "):
            case = line[5:]
            continue
        out.append((case, line, tag))
    return out


def answers(transcript):
    """The answers of a script's transcript, in order."""
    return [line.split(" => ", 1)[1] for line in transcript
            if line.startswith("  ") and " => " in line]


def compare_script(script_text, kernel_lines, devsim_lines):
    """(rows, faults): rows = [(case, line, tag, kernel answer, devsim answer)];
    faults = the rows where they differ without a tag, and tagged rows where
    they do not differ (a difference said on purpose that is not there)."""
    ops = script_tags(script_text)
    k, d = answers(kernel_lines), answers(devsim_lines)
    faults = []
    if len(k) != len(ops) or len(d) != len(ops):
        faults.append("answers: %d operations, kernel %d, devsim %d" % (len(ops), len(k), len(d)))
    rows = []
    for (case, line, tag), ka, da in zip(ops, k, d):
        rows.append((case, line, tag, ka, da))
        if tag is None and ka != da:
            faults.append("%s: %s: kernel %s, devsim %s" % (case, line, ka, da))
    for tag in sorted({r[2] for r in rows if r[2]}):
        if all(r[3] == r[4] for r in rows if r[2] == tag):
            faults.append("%s: said to differ (%s) but the answers are equal" % (tag, ON_PURPOSE[tag]))
    return rows, faults


def compare_lines(kernel_lines, devsim_lines):
    """The first differences of two transcripts that must be equal."""
    faults = []
    if len(kernel_lines) != len(devsim_lines):
        faults.append("kernel %d lines, devsim %d" % (len(kernel_lines), len(devsim_lines)))
    seq = ""
    for k, d in zip(kernel_lines, devsim_lines):
        if k.startswith("sequence"):
            seq = k
        if k != d:
            faults.append("%s: kernel [%s], devsim [%s]" % (seq, k.strip(), d.strip()))
            if len(faults) > 5:
                break
    return faults


def devsim_run(devsim, folder, argv, sets=(), timeout=120):
    """A command in the simulated device with FOLDER bound at /rk: its
    standard output's lines."""
    report = os.path.join(folder, "devsim-run.json")
    cmd = [devsim, "run", "-q", "--bind", folder + ":/rk", "--report", report,
           "--timeout", str(timeout)]
    for s in sets:
        cmd += ["--set", s]
    r = subprocess.run(cmd + ["--"] + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        raise RuntimeError("devsim run %s: %s" % (" ".join(argv), r.stdout[-500:]))
    return json.load(open(report))["stdout"]


def devsim_upgrade(devsim, upgrader, pack, folder, mode="bare"):
    """An upgrade in the simulated device on the device's own clock: (its
    report, {index: partition bytes})."""
    device = os.path.join(folder, "device")
    report = os.path.join(folder, "report.json")
    subprocess.run(["rm", "-rf", device], check=True)
    os.makedirs(folder, exist_ok=True)
    r = subprocess.run([devsim, "upgrade", pack, "--mode", mode, "--clock", "device", "-q",
                        "--upgrader", upgrader, "--device", device, "--report", report],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    rep = json.load(open(report)) if os.path.exists(report) else None
    if rep is None:
        raise RuntimeError("devsim upgrade %s: %s" % (pack, r.stdout[-500:]))
    dump = os.path.join(folder, "dump")
    subprocess.run([devsim, "flash", device, "--out", dump], stdout=subprocess.DEVNULL, check=True)
    parts = {}
    for f in os.listdir(dump):
        m = re.match(r"mtd(\d+)\.bin$", f)
        if m:
            parts[int(m.group(1))] = open(os.path.join(dump, f), "rb").read()
    return rep, parts


class VMRun:
    """One upgrade in the VM: the program's exit status, the device's
    requests in order (MTD erases, writes and reads with the kernel's answers,
    misc requests, environment lines, killapps, reboot), the boot environment
    after it, each partition's sha256 read back through the kernel and its
    bytes as the host reads them from the drive."""

    def __init__(self, vm, pack_name, mode="bare"):
        lines = vm.check("/rk/upgrade %s /rk/packs/%s" % (mode, pack_name), timeout=180)
        self.status, self.requests, self.digests, self.env = None, [], {}, []
        for line in lines:
            w = line.split()
            if line.startswith("status "):
                self.status = int(w[1])
            elif line.startswith("sha256 "):
                self.digests[int(w[1])] = w[2]
            elif line.startswith("req "):
                self.requests.append(w[1:])
            elif line.startswith("env-after "):
                name, _, value = line[len("env-after "):].partition(" ")
                self.env.append((name, value))
        self.parts = {i: open(vm.drive_path(i), "rb").read() for i in range(len(vm.partitions))}
        self.console = vm.check("cat /run/console.txt")

    def erases(self):
        """[(partition, offset, length)] of the erases the kernel did."""
        return [tuple(int(x) for x in r[1:4]) for r in self.requests
                if r[0] == "erase" and r[4] == "0"]

    def written(self, index):
        """(bytes, requests) the kernel took for partition index."""
        w = [int(r[3]) for r in self.requests
             if r[0] == "write" and int(r[1]) == index and int(r[3]) > 0]
        return sum(w), len(w)

    def read_bytes(self, index):
        """The bytes the program read back from partition index."""
        return sum(int(r[4]) for r in self.requests
                   if r[0] == "read" and int(r[1]) == index and int(r[4]) > 0)

    def sequence(self):
        """The device's requests in order, as acts() gives devsim's."""
        acts = []
        for r in self.requests:
            if r[0] == "erase" and r[4] == "0":
                acts.append(("erase",) + tuple(int(x) for x in r[1:4]))
            elif r[0] == "write" and int(r[3]) > 0:
                acts.append(("write", int(r[1]), int(r[3])))
            elif r[0] == "watchdog":
                acts.append(("watchdog", int(r[1])))
            elif r[0] == "env":
                acts.append(("env", r[1], " ".join(r[2:])))
            elif r[0] in ("killapps", "reboot"):
                acts.append((r[0],))
        return fold_writes(acts)


def fold_writes(acts):
    """Writes one after another to one partition as one act: devsim folds
    them by open file and block, the VM sees each request."""
    out = []
    for a in acts:
        if a[0] == "write" and out and out[-1][0] == "write" and out[-1][1] == a[1]:
            out[-1] = ("write", a[1], out[-1][2] + a[2])
        else:
            out.append(a)
    return out


def devsim_acts(report):
    """devsim's timeline as the same acts (the LED's steps left out: their
    number follows the clock, and the broadcasts, which the VM has no one to
    receive)."""
    acts = []
    for e in report["timeline"]:
        k = e["kind"]
        if k == "erase":
            acts.append(("erase", e["partition"], e["offset"], e["length"]))
        elif k == "write":
            acts.append(("write", e["partition"], e["bytes"]))
        elif k == "watchdog" and not e.get("refused"):
            acts.append(("watchdog", e["value"]))
        elif k == "env":
            acts.append(("env", e["name"], "cleared" if e.get("cleared") else e["value"]))
        elif k in ("killapps", "reboot"):
            acts.append((k,))
    return fold_writes(acts)


def devsim_erases(report):
    return [(e["partition"], e["offset"], e["length"]) for e in report["timeline"]
            if e["kind"] == "erase"]


def devsim_written(report, index):
    w = [e for e in report["timeline"] if e["kind"] == "write" and e["partition"] == index]
    return sum(e["bytes"] for e in w), sum(e["requests"] for e in w)


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n if len(a) != len(b) else None
