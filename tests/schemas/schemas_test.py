#!/usr/bin/python3
"""The report schemas hold the reports the tools write, and refuse what they
must not take.

    schemas_test.py DEVSIM ROMPACK SCHEMAS_DIR EXAMPLES_DIR

Writes, in a temporary folder: run reports (devsim upgrade; a sweep's kept
cut points and retries, power cuts among them; a trial's kinds), a sweep
report, a trial report of every verdict, its two shards and their merge; and
validates each against its schema. Then a few reports changed by hand: a
missing field or a value no tool writes is refused, what a later devsim may
add (a cut point inside an operation, "K.F", and a key of its own) is taken.
"""

import copy
import glob
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

devsim, rompack, schemas_dir, examples = sys.argv[1:5]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def schema(name):
    with open(os.path.join(schemas_dir, name + ".schema.json")) as f:
        s = json.load(f)
    jsonschema.Draft202012Validator.check_schema(s)
    return jsonschema.Draft202012Validator(s)


RUN, SWEEP, TRIAL = schema("run-report"), schema("sweep-report"), schema("trial-report")


def run(args, statuses=(0,)):
    p = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp))
    if p.returncode not in statuses:
        fail(" ".join(args) + ": exit status %d\n%s" % (p.returncode, p.stderr))
    return p


def load(path):
    with open(path) as f:
        return json.load(f)


def valid(validator, path, report=None):
    errors = sorted(validator.iter_errors(report if report is not None else load(path)),
                    key=lambda e: list(e.absolute_path))
    for e in errors[:5]:
        fail("%s: %s at %s" % (path, e.message[:200], "/".join(map(str, e.absolute_path))))
    return not errors


with tempfile.TemporaryDirectory(prefix="devsim-schemas.") as tmp:
    rom = os.path.join(tmp, "example.rom")
    run([rompack, "build", os.path.join(examples, "example.ini"), "-o", rom])
    installed = os.path.join(examples, "installed.ini")

    # Run reports: an upgrade, a shm-mode one on the device with its old firmware.
    run([devsim, "upgrade", rom, "-q", "--report", os.path.join(tmp, "run.json")])
    run([devsim, "upgrade", rom, "-q", "--mode", "shm", "--profile", installed, "--report",
         os.path.join(tmp, "run-shm.json")])

    # A sweep that bricks (status 1), each cut point kept (by runs: each cut
    # point's run, power cuts between and inside operations) and retries.
    kept = os.path.join(tmp, "kept")
    run([devsim, "sweep", rom, "--profile", installed, "--every", "15", "--by-runs", "--keep",
         kept, "--report", os.path.join(tmp, "sweep.json")], statuses=(1,))

    # A trial of every verdict, whole and in two shards, and their merge.
    fleet = os.path.join(tmp, "fleet.ini")
    with open(fleet, "w") as f:
        f.write("[device.own]\ncount = 1000\nexpect = upgraded\n"
                "[device.family-60]\nversions.hwver = 60.0.1.3.18.0.0.1\nexpect = refused -95\n"
                "[device.killapps]\nfaults.killapps_status = 1\nexpect = failed -192\n"
                "[device.burn-held]\nsemaphores.sem1 = 0xC004,0,60\nexpect = stranded\n"
                "[device.busy]\nsemaphores.sem1 = 0xC002,0,60\nexpect = no upgrade\n"
                "[device.bad-value]\nfaults.killapps_status = 300\nexpect = error\n")
    trial = os.path.join(tmp, "trial.json")
    run([devsim, "trial", rom, "--fleet", fleet, "--report", trial])
    shards = []
    for i in ("1", "2"):
        shards.append(os.path.join(tmp, "shard%s.json" % i))
        run([devsim, "trial", rom, "--fleet", fleet, "--shard", i + "/2", "--report", shards[-1]])
    merged = os.path.join(tmp, "merged.json")
    run([devsim, "trial", "merge"] + shards + ["--report", merged])

    runs = [os.path.join(tmp, "run.json"), os.path.join(tmp, "run-shm.json")]
    runs += sorted(glob.glob(os.path.join(kept, "*.json")))
    runs += sorted(glob.glob(os.path.join(tmp, "trial.runs", "*.json")))
    ends = set()
    for path in runs:
        if valid(RUN, path):
            ends.add(load(path)["end"]["kind"])
    # What the reports cover: every way a device ends that these runs give.
    if not {"reboot", "power_cut", "exit"} <= ends:
        fail("the run reports end only by %s" % sorted(ends))
    valid(SWEEP, os.path.join(tmp, "sweep.json"))
    verdicts = set()
    for path in [trial, merged] + shards:
        if valid(TRIAL, path):
            verdicts |= {r["verdict"] for r in load(path)["records"]}
    if verdicts != {"upgraded", "refused", "failed", "stranded", "no upgrade", "error"}:
        fail("the trial reports give the verdicts %s" % sorted(verdicts))

    # Changed by hand: (what, report, change, schema, taken).
    def without(key):
        return lambda r: r.pop(key)

    def setting(path, value):
        def change(r):
            *parents, last = path
            for p in parents:
                r = r[p]
            r[last] = value
        return change

    def grown(r):
        r["time_shares"] = {"bricked": 0.5}
        r["cuts"][1]["cut"] = "12.5"
        r["cuts"][1]["share"] = 0.01
        r["ranges"][0]["last"] = "12.5"

    cases = [
        ("a run report without its end", "run.json", without("end"), RUN, False),
        ("a run report of an unknown clock", "run.json", setting(["clock"], "wall"), RUN, False),
        ("a partition digest that is none", "run.json",
         setting(["partitions", 0, "sha256_after"], "x"), RUN, False),
        ("a sweep of an unknown outcome", "sweep.json",
         setting(["cuts", 0, "outcome"], "exploded"), SWEEP, False),
        ("a sweep of schema 1", "sweep.json", setting(["schema"], 1), SWEEP, False),
        ("a cut point named otherwise than K or K.F", "sweep.json",
         setting(["cuts", 0, "cut"], "twelve"), SWEEP, False),
        ("a sweep grown by cuts inside operations and time shares", "sweep.json", grown, SWEEP,
         True),
        ("a trial of an unknown verdict", "trial.json",
         setting(["records", 0, "verdict"], "exploded"), TRIAL, False),
        ("a count of 10^30", "trial.json", setting(["records", 0, "count"], 10**30), TRIAL,
         False),
        ("a trial without its records", "trial.json", without("records"), TRIAL, False),
    ]
    for what, name, change, validator, taken in cases:
        report = copy.deepcopy(load(os.path.join(tmp, name)))
        change(report)
        errors = list(validator.iter_errors(report))
        if taken and errors:
            fail("%s: refused (%s)" % (what, errors[0].message[:200]))
        elif not taken and not errors:
            fail("%s: taken" % what)

    print("schemas: %d run reports, a sweep's, %d trial reports valid; %d changed reports "
          "judged" % (len(runs), 2 + len(shards), len(cases)))

sys.exit(1 if failures else 0)
