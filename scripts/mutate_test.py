#!/usr/bin/env python3
"""The mutation script on a fixture project: it reports the mutant the
fixture's test lets through and none it catches, puts the file back after
every mutant and when it is interrupted, and refuses bad usage in one line."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPT = os.path.join(HERE, "mutate.py")
FIXTURE = os.path.join(HERE, "mutate-fixture")


def mutate(*args, **kwargs):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          timeout=600, **kwargs)


class MutateFixture(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="mutate-test-")
        self.tree = os.path.join(self.scratch, "tree")
        shutil.copytree(FIXTURE, self.tree)
        self.source = os.path.join(self.tree, "sizes.cc")
        with open(self.source, "rb") as f:
            self.original = f.read()

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def assert_source_unchanged(self, path):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.original, path)

    def test_reports_the_survivor_and_not_the_killed(self):
        work = os.path.join(self.scratch, "work")
        ran = mutate("sizes.cc", "--source-root", self.tree, "--work", work, "-L", "fixture",
                     "-j", "2")
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn("sizes.cc:3: <= -> <\n", ran.stdout)
        self.assertIn("    + bool fits(int size, int limit) { return size < limit; }",
                      ran.stdout)
        # is_empty's mutants are all noticed; the removed returns do not build.
        self.assertNotIn("sizes.cc:5", ran.stdout)
        self.assertIn("sizes.cc:5 == -> !=: noticed", ran.stderr)
        self.assertIn("sizes.cc:5 0 -> 1: noticed", ran.stderr)
        self.assertIn("1 survived", ran.stderr)
        self.assert_source_unchanged(self.source)
        self.assert_source_unchanged(os.path.join(work, "src", "sizes.cc"))

    def test_interrupted_in_place_puts_the_file_back(self):
        build = os.path.join(self.scratch, "build")
        subprocess.run(["cmake", "-S", self.tree, "-B", build], check=True,
                       capture_output=True)
        run = subprocess.Popen(
            [sys.executable, SCRIPT, "--build-dir", build, self.source, "-L", "fixture",
             "-j", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Interrupted once the first mutant is in the file.
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and run.poll() is None:
            with open(self.source, "rb") as f:
                if f.read() != self.original:
                    break
            time.sleep(0.01)
        self.assertIsNone(run.poll(), "ended before any mutant was in place")
        run.send_signal(signal.SIGINT)
        _, err = run.communicate(timeout=300)
        self.assertEqual(run.returncode, 130, err)
        self.assert_source_unchanged(self.source)
        self.assertEqual([n for n in os.listdir(build) if n.startswith("mutate-original")],
                         [])

    def test_usage_errors_take_one_line(self):
        for args in (["--max", "0", "sizes.cc"], ["--lines", "9-3", "sizes.cc"],
                     ["--no-such-option", "sizes.cc"], [],
                     ["--source-root", self.tree, "missing.cc"]):
            ran = mutate(*args)
            self.assertEqual(ran.returncode, 2, args)
            self.assertEqual(ran.stderr.count("\n"), 1, (args, ran.stderr))
            self.assertTrue(ran.stderr.startswith("mutate.py: "), ran.stderr)

    def test_help(self):
        ran = mutate("--help")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertIn("usage: mutate.py", ran.stdout)

    def test_list_skips_comments_strings_and_includes(self):
        with open(self.source, "a") as f:
            f.write('// if (a < b) return 1;\nconst char* text = "a < b, 7";\n'
                    '#include <vector>\n')
        ran = mutate("--list", "--source-root", self.tree, "sizes.cc")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertNotRegex(ran.stdout, r"sizes\.cc:(6|7|8):")
        self.assertIn("sizes.cc:3: <= -> <", ran.stdout)


if __name__ == "__main__":
    unittest.main()
