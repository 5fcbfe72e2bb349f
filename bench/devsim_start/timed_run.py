"""One command run to its end, timed from outside: the shared step of the
start-up benchmarks beside this file."""
import os
import subprocess
import sys
import time


def timed_run(argv, env):
    """Runs argv with env, its output dropped; returns the wall time in
    seconds and the resource usage of its whole process tree (wait4). Stops
    the benchmark with the command's own error when it fails."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]}: exit {os.waitstatus_to_exitcode(status)}: {err.strip()}")
    return wall, usage
