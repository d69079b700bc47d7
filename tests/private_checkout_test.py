#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tests that run the program as another user pass wherever the checkout
is: a copy of the tests and of the program is put inside a folder of mode
0700 (as a clone in a private home folder is), which nobody may enter, and
hostile_files_test.py is run from there, both its runs. Each must pass
(or be skipped for the reason it is skipped beside the build); it cannot
pass by running the program where it lies, which nobody cannot reach.

Only root runs the program as another user, so without root there is
nothing to check: skipped (exit code 77).

Usage: private_checkout_test.py PATH_TO_TELLER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import skipping

TELLER = None
HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 120


class PrivateCheckout(unittest.TestCase):

    def test_runs_as_another_user_pass_from_a_0700_folder(self):
        if os.geteuid() != 0:
            self.skipTest("not root: no test runs the program as another "
                          "user")
        top = tempfile.mkdtemp(prefix="teller-private-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o700)
        checkout = os.path.join(top, "teller")
        shutil.copytree(HERE, os.path.join(checkout, "tests"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        program = os.path.join(checkout, "build", "teller")
        os.mkdir(os.path.dirname(program))
        shutil.copy2(TELLER, program)
        script = os.path.join(checkout, "tests", "hostile_files_test.py")
        env = {k: v for k, v in os.environ.items()
               if k not in ("TELLER_SKIP_LOG", "TELLER_TEST")}
        for run in ([], ["--root-only"]):
            with self.subTest(run=run):
                p = subprocess.run([sys.executable, script] + run + [program],
                                   capture_output=True, text=True, env=env,
                                   timeout=TIMEOUT)
                if p.returncode == skipping.SKIPPED:  # as in the build
                    self.skipTest(p.stderr.strip().splitlines()[-1])
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    TELLER = os.path.abspath(sys.argv.pop(1))
    skipping.main()
