#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A test run always ends with a verdict: the summary's lines and exit code
for passed, failed and skipped parts, the leave CI gives a skipped part,
and the tests whose tools are missing skipping with their reason, never
failing.

Usage: verdict_test.py SOURCE_DIR BUILD_DIR PATH_TO_TELLER
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import skipping

SOURCE = BUILD = TELLER = None
TIMEOUT = 600
# The one format of a reason for a tool that is missing, after the part's
# own words: what is not installed and the packages that bring it.
NOT_INSTALLED = re.compile(r"^(.*: )?[^:;]+ (is|are) not installed "
                           r"\(apt-get install [a-z0-9][a-z0-9.+-]*"
                           r"( [a-z0-9][a-z0-9.+-]*)*\)$")


def without_make(env):
    """`env` less what an outer make passes down."""
    return {k: v for k, v in env.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="3">
<testcase name="unit_test" status="run"></testcase>
<testcase name="tool_test" status="notrun">
<skipped message="SKIP_RETURN_CODE=77"/></testcase>
<testcase name="broken_test" status="fail"><failure message=""/></testcase>
</testsuite>
"""


# Parts skipped for a reason no package mends: the sanitizer build's
# hardening check (install_test).
NOT_A_TOOL = {"the sanitizer build is not hardened"}


class Summary(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="teller-verdict-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def summary(self, results, skips="", may_skip="", require_all=False):
        env = dict(os.environ)
        env.pop("TELLER_REQUIRE_ALL", None)
        if require_all:
            env["TELLER_REQUIRE_ALL"] = "1"
        p = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "tests/summary.py"),
             "--results", self.write("results.txt", results),
             "--skips", self.write("skipped.txt", skips),
             "--may-skip", self.write("may-skip", may_skip),
             "--run", "test"],
            capture_output=True, text=True, env=env, timeout=TIMEOUT)
        return p.returncode, p.stdout.splitlines()

    def test_lines_and_exit_code(self):
        junit = self.write("junit.xml", JUNIT)
        reason = "tool_test: strace is not installed\n"
        cases = [
            ("all passed", "passed fuzz\n", "", 0,
             ["test: 1 passed, 0 failed, 0 skipped"]),
            ("one skipped, its reason from the part", "passed a\n"
             "skipped arm64: no cross compiler\n", "", 0,
             ["Skipped: arm64: no cross compiler",
              "test: 1 passed, 0 failed, 1 skipped"]),
            ("a CTest report, reasons from the tests, prefixed names",
             "junit arm64 =%s\n" % junit, "arm64 " + reason, 1,
             ["Skipped: arm64 tool_test: strace is not installed",
              "Failed: arm64 broken_test",
              "test: 1 passed, 1 failed, 1 skipped"]),
            ("a report never written: the build failed",
             "junit =%s\n" % os.path.join(self.dir, "none.xml"), "", 1,
             ["Failed: tests (none ran)",
              "test: 0 passed, 1 failed, 0 skipped"]),
        ]
        for name, results, skips, status, lines in cases:
            with self.subTest(name):
                self.assertEqual(self.summary(results, skips),
                                 (status, lines))

    def test_ci_fails_a_skip_it_was_not_told_of(self):
        results = "passed a\nskipped fuzz: clang++ is not installed\n"
        required = ("Skipped but required here (TELLER_REQUIRE_ALL): fuzz")
        cases = [
            ("not listed", "", 1),
            ("listed with its reason", "# why\nfuzz: clang++ is not\n", 0),
            ("listed for another reason", "fuzz: no root\n", 1),
            ("another part listed", "arm64: clang++ is not\n", 1),
        ]
        for name, may_skip, status in cases:
            with self.subTest(name):
                got, lines = self.summary(results, may_skip=may_skip,
                                          require_all=True)
                self.assertEqual(got, status, lines)
                self.assertEqual(required in lines, status == 1, lines)
                self.assertEqual(lines[-1],
                                 "test: 1 passed, 0 failed, 1 skipped")
        # Outside CI a skip is no failure, listed or not.
        self.assertEqual(self.summary(results)[0], 0)


class MissingLibraries(unittest.TestCase):

    def test_one_line_names_the_packages(self):
        cases = [("GTest", "libgtest-dev"), ("Python3", "python3"),
                 ("GTest Python3", "libgtest-dev python3")]
        for hidden, packages in cases:
            with self.subTest(hidden):
                build = tempfile.mkdtemp(prefix="teller-verdict-build-")
                self.addCleanup(shutil.rmtree, build, ignore_errors=True)
                flags = " ".join("-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % name
                                 for name in hidden.split())
                env = {k: v for k, v in os.environ.items()
                       if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
                p = subprocess.run(
                    ["make", "--no-print-directory", "-s", "-C", SOURCE,
                     "tests-configured", "BUILD=" + build,
                     "CMAKE_FLAGS=" + flags], env=env, capture_output=True,
                    text=True, timeout=TIMEOUT)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(p.stdout, "")
                # The one line, then make's own notice of the failure.
                lines = p.stderr.splitlines()
                self.assertEqual(lines[0], "The tests need GoogleTest and "
                                 "Python 3: apt-get install " + packages)
                self.assertRegex("\n".join(lines[1:]), r"^make: \*\*\* [^\n]*$")


class MissingTools(unittest.TestCase):
    """Each part that needs a tool, run with that tool missing from PATH,
    is a skip whose reason names the package to install, in one format."""

    def assertNamesPackages(self, reason, packages):
        for part in reason.split("; "):
            if part in NOT_A_TOOL:
                continue
            self.assertRegex(part, NOT_INSTALLED)
        for package in packages.split():
            self.assertRegex(reason, r"apt-get install [^)]*\b%s\b"
                             % re.escape(package))

    def path_without(self, tools):
        """A PATH with every program of this one but `tools`."""
        folder = tempfile.mkdtemp(prefix="teller-verdict-path-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)  # install_test builds as nobody
        # The Python that runs this test, whatever wrapper PATH has.
        os.symlink(sys.executable, os.path.join(folder, "python3"))
        for d in os.environ["PATH"].split(os.pathsep):
            if not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                link = os.path.join(folder, name)
                if name not in tools and not os.path.lexists(link):
                    os.symlink(os.path.join(d, name), link)
        return folder

    def test_each_is_skipped_with_its_reason(self):
        script = os.path.join(SOURCE, "tests")
        package = ["dpkg-buildpackage", "dh", "dpkg-shlibdeps", "lintian"]
        cases = [
            ("tellers_test", ["strace"], ["tellers_test.py", TELLER],
             "strace is not installed", "strace"),
            ("crash_test", ["strace"],
             ["crash_test.py", TELLER, "KillAndFail"],
             "strace is not installed", "strace"),
            ("install_test", ["mandoc"] + package,
             ["install_test.py", SOURCE, BUILD, TELLER],
             "mandoc is not installed", "mandoc dpkg-dev debhelper"),
        ]
        # Those that need root say so first, without it.
        if os.geteuid() == 0:
            cases += [
                ("crash_power_cut_xfs_test", ["mkfs.xfs"],
                 ["crash_test.py", TELLER, "PowerCutOnXfs"],
                 "mkfs.xfs is not installed", "xfsprogs"),
                ("images_test", ["mkfs.xfs", "mkfs.btrfs", "mkntfs"],
                 ["images_test.py", TELLER], "mkntfs is not installed",
                 "xfsprogs btrfs-progs ntfs-3g"),
                ("netfs_test", ["mfsmount", "ceph-mon", "sshfs"],
                 ["netfs_test.py", TELLER], "sshfs is not installed",
                 "moosefs-client ceph-mon sshfs"),
                ("vm_test", ["qemu-system-x86_64"], ["vm_test.py", TELLER],
                 "qemu-system-x86_64 is not installed", "qemu-system-x86"),
            ]
        for name, hidden, argv, reason, packages in cases:
            with self.subTest(name):
                log = os.path.join(tempfile.mkdtemp(dir=self.tmp), "skips")
                env = dict(os.environ, PATH=self.path_without(hidden),
                           TELLER_TEST=name, TELLER_SKIP_LOG=log)
                p = subprocess.run(
                    [sys.executable, os.path.join(script, argv[0])] +
                    argv[1:], env=env, capture_output=True, text=True,
                    timeout=TIMEOUT)
                self.assertEqual(p.returncode, skipping.SKIPPED,
                                 p.stdout + p.stderr)
                with open(log) as f:
                    noted = f.read()
                self.assertRegex(noted, "^%s: .*%s" % (name, reason))
                self.assertNamesPackages(noted[len(name) + 2:].rstrip("\n"),
                                         packages)

    def test_parts_of_make_are_skipped_once_naming_their_packages(self):
        # Each noted in the run's results for the summary to show, and
        # not printed on its own as well.
        cases = [
            ("fuzz-part", ["clang++"], "fuzz", "clang libclang-rt-dev"),
            ("arm64-part", ["aarch64-linux-gnu-g++", "qemu-aarch64"],
             "arm64", "g++-aarch64-linux-gnu qemu-user"),
        ]
        for target, hidden, part, packages in cases:
            with self.subTest(target):
                results = os.path.join(tempfile.mkdtemp(dir=self.tmp),
                                       "results.txt")
                p = subprocess.run(
                    ["make", "-s", "-C", SOURCE, target, "BUILD=" + BUILD,
                     "RESULTS=" + results],
                    env=dict(without_make(os.environ),
                             PATH=self.path_without(hidden)),
                    capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (0, "", ""))
                with open(results) as f:
                    noted = f.read().splitlines()
                self.assertEqual(len(noted), 1, noted)
                self.assertTrue(noted[0].startswith("skipped %s: " % part),
                                noted)
                self.assertNamesPackages(noted[0][len("skipped "):], packages)

    def test_strict_skips_what_it_cannot_run_and_names_each_part(self):
        hidden = ["clang++", "clang-format", "clang-tidy"]
        parts = ["werror-clang", "format-check", "tidy"]
        lint = (shutil.which("pyflakes3") is not None or subprocess.run(
            [sys.executable, "-c", "import pyflakes"]).returncode == 0)
        env = without_make(os.environ)
        env.pop("TELLER_REQUIRE_ALL", None)
        env["PATH"] = self.path_without(hidden)
        build = tempfile.mkdtemp(dir=self.tmp)
        command = ["make", "-s", "-C", SOURCE, "strict", "BUILD=" + build,
                   "STRICT_PARTS=%s" % " ".join(["lint"] * lint + parts)]
        p = subprocess.run(command, env=env, capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        lines = p.stdout.splitlines()
        verdict = lines[-len(parts) - lint - 1:]
        self.assertEqual(verdict[:lint], ["Passed: lint"][:lint])
        for line, part, tool in zip(verdict[lint:], parts, hidden):
            self.assertTrue(line.startswith("Skipped: %s: %s is not"
                                            % (part, tool)), line)
            self.assertNamesPackages(line[len("Skipped: "):],
                                     "clang" if tool == "clang++" else tool)
        self.assertEqual(verdict[-1], "strict: %d passed, 0 failed, 3 skipped"
                         % lint)
        # On CI, where every part must run, a skip fails the run.
        env["TELLER_REQUIRE_ALL"] = "1"
        p = subprocess.run(command, env=env, capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="teller-verdict-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)


if __name__ == "__main__":
    SOURCE, BUILD, TELLER = sys.argv[1:4]
    del sys.argv[1:4]
    skipping.main()
