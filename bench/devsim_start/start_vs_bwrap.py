#!/usr/bin/env python3
"""Starting and ending a simulated device against bubblewrap's own floor, in
one run: `devsim run -q -- /bin/true` with a fresh device, with a kept one
(--device) and with a fresh one writing its JSON report, each against `bwrap`
with the same namespaces (user, PID, IPC, UTS, mount: the device has a user
namespace of its own as root too), the host's /usr and a /dev, running true. The variants run
interleaved, round after round, so that the machine's load falls on all of
them alike. Give more than one devsim binary to compare builds side by side
(e.g. the previous commit's and this one's):

    bench/devsim_start/start_vs_bwrap.py [--runs N] DEVSIM [DEVSIM ...]

Prints per variant the median and the fastest wall time, the median CPU time
of the whole process tree (user + system, from wait4) and the ratio of the
median to bubblewrap's."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

from timed_run import timed_run


def bwrap_floor():
    bwrap = shutil.which("bwrap")
    if not bwrap:
        sys.exit("bwrap not found: install bubblewrap")
    a = [bwrap, "--unshare-user", "--uid", "0", "--gid", "0",
         "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--hostname", "device",
         "--as-pid-1", "--die-with-parent", "--ro-bind", "/usr", "/usr"]
    # The host's /lib* and /bin as devsim gives the device its /lib*.
    for d in ["/bin", "/lib", "/lib32", "/lib64", "/libx32"]:
        if os.path.islink(d):
            a += ["--symlink", os.readlink(d), d]
        elif os.path.isdir(d):
            a += ["--ro-bind", d, d]
    return a + ["--dev", "/dev", "/usr/bin/true"]


def timed(argv, env):
    wall, usage = timed_run(argv, env)
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=40)
    ap.add_argument("devsim", nargs="+")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="devsim-bench-") as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        variants = [("bwrap (floor)", bwrap_floor())]
        for i, devsim in enumerate(a.devsim):
            tag = f"[{i + 1}] " if len(a.devsim) > 1 else ""
            kept = os.path.join(tmp, f"kept{i}")
            report = os.path.join(tmp, f"report{i}.json")
            variants += [
                (f"{tag}devsim fresh", [devsim, "run", "-q", "--", "/bin/true"]),
                (f"{tag}devsim kept", [devsim, "run", "-q", "--device", kept, "--", "/bin/true"]),
                (f"{tag}devsim fresh --report",
                 [devsim, "run", "-q", "--report", report, "--", "/bin/true"]),
            ]
        for _, argv in variants:  # warm-up: the busybox links, the kept device made
            timed(argv, env)
        walls = {name: [] for name, _ in variants}
        cpus = {name: [] for name, _ in variants}
        for _ in range(a.runs):
            for name, argv in variants:
                w, c = timed(argv, env)
                walls[name].append(w)
                cpus[name].append(c)
        floor = statistics.median(walls["bwrap (floor)"])
        for i, devsim in enumerate(a.devsim):
            print(f"[{i + 1}] {devsim}" if len(a.devsim) > 1 else devsim)
        print(f"{'':26} {'median ms':>10} {'best ms':>8} {'CPU ms':>7} {'x floor':>8}")
        for name, _ in variants:
            m = statistics.median(walls[name])
            print(f"{name:26} {m:10.1f} {min(walls[name]):8.1f} "
                  f"{statistics.median(cpus[name]):7.1f} {m / floor:8.2f}")


if __name__ == "__main__":
    main()
