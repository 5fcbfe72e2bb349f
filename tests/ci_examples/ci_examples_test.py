#!/usr/bin/env python3
"""The fleet trial's CI examples (examples/ci/), run here as each CI runs them.

From each file it takes the shard jobs' shard list and commands and the merge
job's commands, runs them with devsim on PATH in a folder of their own (as the
CI's artifacts land in one workspace), and checks that the merged report's
totals and kinds are those of one unsharded run, and that the merge job's
status is the trial's verdict. The build and install steps are the CI's own
and are not run: the pack is built here where the files expect it.

    ci_examples_test.py DEVSIM ROMPACK SOURCE_DIR
"""
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import yaml

DEVSIM, ROMPACK, SOURCE = sys.argv[1:4]
CI_DIR = os.path.join(SOURCE, "examples", "ci")


def read(path):
    with open(path) as f:
        return f.read()


def is_install(text):
    return "apt-get" in text


def github(path):
    """(env, shard scripts by shard, merge script) of a GitHub Actions workflow."""
    doc = yaml.safe_load(read(path))
    jobs = doc["jobs"]
    name, shard_job = next((n, j) for n, j in jobs.items() if "matrix" in j.get("strategy", {}))
    merge_job = next(j for j in jobs.values() if name in j.get("needs", []))
    shards = shard_job["strategy"]["matrix"]["shard"]

    def script(job, values):
        runs = [s["run"] for s in job["steps"] if "run" in s and not is_install(s["run"])]
        text = "\n".join(runs)
        for key, value in values.items():
            text = text.replace("${{ %s }}" % key, str(value))
        assert "${{" not in text, "an expression the test does not know: " + text
        return text

    per_shard = [({}, script(shard_job, {"matrix.shard": s, "strategy.job-total": len(shards)}))
                 for s in shards]
    return doc.get("env", {}), per_shard, ({}, script(merge_job, {}))


def gitlab(path):
    """(env, shard scripts by shard, merge script) of a GitLab CI file."""
    doc = yaml.safe_load(read(path))
    jobs = {n: j for n, j in doc.items() if isinstance(j, dict) and "script" in j}
    name, shard_job = next((n, j) for n, j in jobs.items() if "parallel" in j)
    merge_job = next(j for j in jobs.values() if name in j.get("needs", []))
    count = shard_job["parallel"]
    assert isinstance(count, int), "parallel: a number of jobs"

    def script(job):
        assert not any(is_install(line) for line in job["script"])
        return "\n".join(job["script"])

    per_shard = [({"CI_NODE_INDEX": str(i), "CI_NODE_TOTAL": str(count)}, script(shard_job))
                 for i in range(1, count + 1)]
    return doc.get("variables", {}), per_shard, ({}, script(merge_job))


FLOWS = {"github-actions.yml": github, "gitlab-ci.yml": gitlab}

# A fleet of four kinds whose expectation is wrong: every kind upgrades.
WRONG_FLEET = ("[matrix.old]\n"
               "versions.RomVersion = 52.0.3.10 | 52.0.3.11 | 52.0.3.12 | 52.0.3.13\n"
               "expect = refused\n")


class CiExamples(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.mkdir(bin_dir)
        os.symlink(DEVSIM, os.path.join(bin_dir, "devsim"))
        self.path = bin_dir + os.pathsep + os.environ["PATH"]

    def tearDown(self):
        self.tmp.cleanup()

    def run_sh(self, cwd, env, script):
        full = dict(os.environ, PATH=self.path, **env)
        return subprocess.run(["sh", "-e", "-c", script], cwd=cwd, env=full,
                              capture_output=True, text=True, timeout=240)

    def flow(self, ci_file, fleet_text=None):
        """Runs the file's shards and merge in a fresh workspace; returns
        (workspace, env, merge's completed process)."""
        env, shards, (_, merge) = FLOWS[ci_file](os.path.join(CI_DIR, ci_file))
        env = {k: str(v) for k, v in env.items()}
        work = os.path.join(self.tmp.name, ci_file + ("" if fleet_text is None else ".wrong"))
        os.mkdir(work)
        os.symlink(os.path.join(SOURCE, "examples"), os.path.join(work, "examples"))
        if fleet_text is not None:
            env["FLEET"] = "wrong.ini"
            with open(os.path.join(work, "wrong.ini"), "w") as f:
                f.write(fleet_text)
        os.makedirs(os.path.dirname(os.path.join(work, env["PACK"])), exist_ok=True)
        subprocess.run([ROMPACK, "build", os.path.join(SOURCE, "examples", "example.ini"), "-o",
                        os.path.join(work, env["PACK"])], check=True, capture_output=True)
        self.assertGreater(len(shards), 1, ci_file)
        for shard_env, script in shards:
            r = self.run_sh(work, dict(env, **shard_env), script)
            self.assertEqual(r.returncode, 0, f"{ci_file} shard {shard_env}: {r.stdout}{r.stderr}")
        return work, env, self.run_sh(work, env, merge)

    def one_run(self, work, env):
        one = os.path.join(work, "one.json")
        r = subprocess.run([DEVSIM, "trial", env["PACK"], "--fleet", env["FLEET"], "--report", one],
                           cwd=work, capture_output=True, text=True, timeout=240)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.returncode, json.loads(read(one))

    def test_shards_merged_are_one_run(self):
        for ci_file in FLOWS:
            with self.subTest(ci_file):
                work, env, merge = self.flow(ci_file)
                status, one = self.one_run(work, env)
                self.assertEqual(merge.returncode, status, merge.stdout + merge.stderr)
                merged = json.loads(read(os.path.join(work, "trial", "trial.json")))
                self.assertEqual(merged["totals"], one["totals"])
                self.assertGreater(one["totals"]["kinds"], 4)
                names = lambda report: sorted(r["name"] for r in report["records"])
                self.assertEqual(names(merged), names(one))
                junit = ET.parse(os.path.join(work, "trial", "junit.xml")).getroot()
                self.assertEqual(len(junit.findall(".//testcase")), one["totals"]["kinds"])
                page = read(os.path.join(work, "trial", "trial.html"))
                self.assertIn("</html>", page)
                # Every kind's report the page links is in the workspace the
                # merge job publishes.
                links = re.findall(r'class="report" href="([^"]+)"', page)
                self.assertEqual(len(links), one["totals"]["kinds"])
                for link in links:
                    file = os.path.join(work, "trial", urllib.parse.unquote(html.unescape(link)))
                    self.assertTrue(os.path.isfile(file), link)

    def test_a_kind_that_ends_otherwise_fails_the_merge_not_the_shards(self):
        for ci_file in FLOWS:
            with self.subTest(ci_file):
                _, _, merge = self.flow(ci_file, WRONG_FLEET)
                self.assertEqual(merge.returncode, 1, merge.stdout + merge.stderr)
                self.assertIn("matrix.old", merge.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
