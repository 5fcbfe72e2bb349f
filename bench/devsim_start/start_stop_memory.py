#!/usr/bin/env python3
"""Start and stop time and peak memory of devsim itself, for an 8 MiB and a
128 MiB flash: `devsim run -q -- /bin/true` as a whole, a fresh device each
run. Give one or more devsim binaries to compare them side by side in the
same run (e.g. a build of the previous commit and this one):

    bench/devsim_start/start_stop_memory.py [--runs N] DEVSIM [DEVSIM ...]

Prints, per binary and flash size, the median and the fastest wall time and
the largest resident set of devsim and its children (ru_maxrss)."""
import argparse
import os
import statistics
import tempfile

from timed_run import timed_run

SIZES = {"8 MiB": 0x800000, "128 MiB": 0x8000000}


def one_run(devsim, profile, tmp):
    wall, usage = timed_run([devsim, "run", "-q", "--profile", profile, "--", "/bin/true"],
                            dict(os.environ, TMPDIR=tmp))
    return wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("devsim", nargs="+")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="devsim-bench-") as tmp:
        print(f"{'devsim':40} {'flash':>8} {'median ms':>10} {'best ms':>8} {'max RSS kB':>11}")
        for label, size in SIZES.items():
            profile = os.path.join(tmp, f"flash-{size}.ini")
            with open(profile, "w") as f:
                f.write(f"[flash]\nsize = {size:#x}\n")
            for devsim in a.devsim:
                one_run(devsim, profile, tmp)  # warm-up: the busybox links next to the binary
                walls, rss = [], []
                for _ in range(a.runs):
                    w, r = one_run(devsim, profile, tmp)
                    walls.append(w * 1000)
                    rss.append(r)
                print(f"{devsim[-40:]:40} {label:>8} {statistics.median(walls):10.1f} "
                      f"{min(walls):8.1f} {max(rss):11d}")


if __name__ == "__main__":
    main()
