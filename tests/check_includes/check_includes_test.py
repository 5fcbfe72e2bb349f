#!/usr/bin/env python3
"""scripts/check-includes on small trees: each case builds a tree (a copy of
the script under scripts/, source files, the target map and the compile
database a configured build would hold) and judges the script's verdict."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else None


class Tree:
    def __init__(self, files, targets):
        self.root = tempfile.mkdtemp(prefix="check-includes-")
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "check-includes"))
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        self.build = os.path.join(self.root, "build")
        os.makedirs(self.build)
        lines, commands = [], []
        for name, (kind, folder, sources, links) in targets.items():
            absolute = [os.path.join(self.root, s) for s in sources]
            lines.append("\t".join([name, kind, os.path.join(self.root, folder),
                                    ";".join(absolute), "", ";".join(links)]))
            for s in absolute:
                commands.append({"directory": self.build, "file": s,
                                 "command": f"c++ -I{self.root} -c {s}"})
        with open(os.path.join(self.build, "upg-targets.tsv"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(self.build, "compile_commands.json"), "w") as f:
            json.dump(commands, f)

    def run(self):
        r = subprocess.run([sys.executable, os.path.join(self.root, "scripts", "check-includes"),
                            self.build], capture_output=True, text=True)
        shutil.rmtree(self.root)
        return r.returncode, r.stdout


LIB = "STATIC_LIBRARY"


def logging_and_control(control_cpp, control_links, logging_links=()):
    files = {
        "logging/log.h": "#pragma once\n",
        "logging/log.cpp": '#include "logging/log.h"\n',
        "control/ctl.h": '#pragma once\n#include "logging/log.h"\n',
        "control/ctl.cpp": control_cpp,
    }
    targets = {
        "upg_logging": (LIB, "logging", ["logging/log.cpp"], list(logging_links)),
        "upg_control": (LIB, "control", ["control/ctl.cpp"], list(control_links)),
    }
    return files, targets


class CheckIncludes(unittest.TestCase):
    def test_a_linked_header_is_clean(self):
        code, out = Tree(*logging_and_control('#include "control/ctl.h"\n', ["upg_logging"])).run()
        self.assertEqual((code, out), (0, ""))

    def test_a_header_of_an_unlinked_target_is_named_with_its_line(self):
        # ctl.h reaches logging/log.h, which upg_control does not link.
        code, out = Tree(*logging_and_control('\n#include "control/ctl.h"\n', [])).run()
        self.assertEqual(code, 1)
        self.assertIn('control/ctl.h:2: "logging/log.h" belongs to upg_logging, '
                      "which upg_control does not link", out)

    def test_the_link_closure_is_transitive(self):
        files, targets = logging_and_control('#include "control/ctl.h"\n', ["upg_logging"])
        files["tools/t/main.cpp"] = '#include "logging/log.h"\n'
        targets["t"] = ("EXECUTABLE", "tools/t", ["tools/t/main.cpp"], ["upg_control"])
        self.assertEqual(Tree(files, targets).run(), (0, ""))

    def test_a_header_not_named_from_the_root_is_refused(self):
        files, targets = logging_and_control('#include "ctl.h"\n', ["upg_logging"])
        code, out = Tree(files, targets).run()
        self.assertEqual(code, 1)
        self.assertIn('control/ctl.cpp:1: "ctl.h": name it "control/ctl.h"', out)

    def test_a_lower_module_linking_an_upper_one_is_refused(self):
        files, targets = logging_and_control('#include "control/ctl.h"\n', ["upg_logging"],
                                             logging_links=["upg_control"])
        code, out = Tree(files, targets).run()
        self.assertEqual(code, 1)
        self.assertIn("logging: upg_logging links upg_control, a module above it", out)

    def test_a_missing_build_is_a_usage_error(self):
        tree = Tree({}, {})
        os.remove(os.path.join(tree.build, "upg-targets.tsv"))
        code, _ = tree.run()
        self.assertEqual(code, 2)


if __name__ == "__main__":
    unittest.main()
