#!/usr/bin/env python3
"""Tests of check_includes.py: a small tree with a known wrong include fails, the same tree with the
dependency listed passes, and the repository itself passes."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")

# low <- mid <- top: top reaches low only through mid's DEPS, which must not count.
TREE = {
    "src/low/CMakeLists.txt": "qs_library(qs_low SOURCES low.cc)\n",
    "src/low/low.h": "#pragma once\nint Low();\n",
    "src/low/low.cc": '#include "low/low.h"\nint Low() { return 1; }\n',
    "src/mid/CMakeLists.txt": "qs_library(qs_mid SOURCES mid.cc DEPS qs_low)\n",
    "src/mid/mid.h": '#pragma once\n#include "low/low.h"\nint Mid();\n',
    "src/mid/mid.cc": '#include "mid/mid.h"\n#include <vector>\nint Mid() { return Low(); }\n',
    "src/top/CMakeLists.txt": ("qs_library(qs_top\n  SOURCES top.cc  # the program\n  DEPS qs_mid)\n"
                               "qs_test(qs_top_test SOURCES top_test.cc DEPS qs_top)\n"),
    "src/top/top.h": "#pragma once\nint Top();\n",
    "src/top/top.cc": '#include "top/top.h"\n#include "mid/mid.h"\n#include "low/low.h"\nint Top() { return Mid() + Low(); }\n',
    "src/top/top_test.cc": '#include "top/top.h"\n#include "mid/mid.h"\n',
}


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class CheckIncludesTest(unittest.TestCase):
    def test_include_reached_only_through_another_component_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, TREE)
            r = run(root)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(r.stdout.splitlines(), [
                'src/top/top.cc:3: includes "low/low.h" but qs_top does not list qs_low in DEPS',
                'src/top/top_test.cc:2: includes "mid/mid.h" but qs_top_test does not list qs_mid in DEPS',
            ])

    def test_listing_the_components_passes(self):
        with tempfile.TemporaryDirectory() as root:
            fixed = dict(TREE)
            fixed["src/top/CMakeLists.txt"] = ("qs_library(qs_top SOURCES top.cc DEPS qs_mid qs_low)\n"
                                               "qs_test(qs_top_test SOURCES top_test.cc DEPS qs_top qs_mid)\n")
            write(root, fixed)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_header_is_held_to_its_library(self):
        with tempfile.TemporaryDirectory() as root:
            broken = dict(TREE)
            broken["src/low/low.h"] = '#pragma once\n#include "top/top.h"\nint Low();\n'
            write(root, broken)
            r = run(root)
            self.assertIn('src/low/low.h:2: includes "top/top.h" but headers of qs_low does not list qs_top in DEPS',
                          r.stdout)

    def test_the_repository_passes(self):
        r = run(os.path.dirname(HERE))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
