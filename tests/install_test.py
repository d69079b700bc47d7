#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a user or packager gets: `make install` and `make uninstall`, the
manual page, and the Debian package.

Usage: install_test.py SOURCE_DIR BUILD_DIR PATH_TO_TELLER CPACK
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = BUILD = TELLER = CPACK = None
PAGE = "doc/teller.1"
# Every kind of step a short script can take in an empty folder: a
# withdrawal with no data file, an add, a lookup, the exit.
SCRIPT = b"3 nopin\n1 7 1500 secret y\n2 secret\n5\n"
# The files an install puts under its prefix, and their modes.
INSTALLED = {
    "bin/teller": 0o755,
    "share/man/man1/teller.1": 0o644,
    "share/doc/teller/README.md": 0o644,
}
TIMEOUT = 120


def run_script(program):
    """Runs `program` on SCRIPT in an empty folder of its own, in a new
    session (no terminal for the screen clearing to reach). Returns the exit
    status, the output and the data file's bytes and mode."""
    folder = tempfile.mkdtemp(prefix="teller-install-run-")
    try:
        p = subprocess.run([program], input=SCRIPT, stdout=subprocess.PIPE,
                           cwd=folder, start_new_session=True,
                           timeout=TIMEOUT)
        data = os.path.join(folder, "atm.txt")
        with open(data, "rb") as f:
            kept = f.read()
        return p.returncode, p.stdout, kept, stat.S_IMODE(os.stat(data).st_mode)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Scratch(unittest.TestCase):
    """Each test gets a scratch folder; the build's own run is shared."""

    expected = None

    @classmethod
    def setUpClass(cls):
        if Scratch.expected is None:
            Scratch.expected = run_script(TELLER)
            status, out, kept, _ = Scratch.expected
            # The comparison means something only if the run did all steps.
            assert status == 0, status
            assert b"Account Created" in out and b"1500" in out, out
            assert len(kept) == 50, kept

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="teller-install-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def assertRunsAsBuilt(self, program):
        self.assertEqual(run_script(program), Scratch.expected)


def make(*args):
    """Runs the project's Makefile as a user would, outside any outer make."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR")}
    return subprocess.run(["make", "--no-print-directory", "-C", SOURCE,
                           "JOBS=4", *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=TIMEOUT)


class MakeInstall(Scratch):

    def test_install_then_uninstall_under_destdir_and_prefix(self):
        release = os.path.join(self.dir, "release")
        root = os.path.join(self.dir, "root")
        prefix = "/opt/teller-test"
        args = ["RELEASE=" + release, "DESTDIR=" + root, "PREFIX=" + prefix]
        p = make("install", *args)
        self.assertEqual(p.returncode, 0, p.stdout.decode())

        cache = read(os.path.join(release, "CMakeCache.txt")).decode()
        self.assertIn("CMAKE_BUILD_TYPE:STRING=Release", cache)
        self.assertIn("TELLER_TESTS:BOOL=OFF", cache)

        top = root + prefix
        found = {os.path.relpath(os.path.join(d, f), top): stat.S_IMODE(
                     os.stat(os.path.join(d, f)).st_mode)
                 for d, _, files in os.walk(root) for f in files}
        self.assertEqual(found, INSTALLED)
        for name, source in (("share/man/man1/teller.1", PAGE),
                             ("share/doc/teller/README.md", "README.md")):
            self.assertEqual(read(os.path.join(top, name)),
                             read(os.path.join(SOURCE, source)), name)
        self.assertRunsAsBuilt(os.path.join(top, "bin/teller"))

        p = make("uninstall", *args)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        left = [os.path.join(d, f) for d, _, files in os.walk(root)
                for f in files]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(top, "share/doc/teller")))
        # Shared folders (bin, share/man/man1) are left in place.
        self.assertTrue(os.path.isdir(os.path.join(top, "bin")))


class ManualPage(unittest.TestCase):

    def setUp(self):
        self.page = os.path.join(SOURCE, PAGE)
        with open(self.page) as f:
            self.source = f.read()

    def test_renders_without_warnings(self):
        if shutil.which("mandoc") is None:
            self.fail("mandoc is not installed (apt-get install mandoc)")
        p = subprocess.run(["mandoc", "-T", "lint", "-W", "warning",
                            self.page], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        # groff reports mdoc errors on standard error but still exits 0.
        if shutil.which("groff") is not None:
            p = subprocess.run(["groff", "-mandoc", "-ww", "-z", self.page],
                               capture_output=True, text=True)
            self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_menu_and_messages_are_the_program_s(self):
        _, out, _, _ = run_script(TELLER)
        menu = out.split(b"\r\nEnter Your Choice ")[0]
        shown = menu.decode().split("\r\n") + ["Enter Your Choice"]
        block = re.search(r"^\.Bd -literal.*?\n(.*?)^\.Ed", self.source,
                          re.S | re.M).group(1).splitlines()
        self.assertEqual(block, shown)

        program = read(TELLER)
        diagnostics = self.source.split(".Sh DIAGNOSTICS")[1]
        messages = [m.replace("\\&", "") for m in
                    re.findall(r"^\.It Dq (.*)$", diagnostics, re.M)]
        self.assertGreater(len(messages), 3)
        missing = [m for m in messages if m.encode() not in program]
        self.assertEqual(missing, [], "messages the program does not have")


class Package(Scratch):

    def test_package_lists_program_and_page_and_runs(self):
        p = subprocess.run([CPACK, "-G", "DEB", "-B", self.dir, "--config",
                            os.path.join(BUILD, "CPackConfig.cmake")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        debs = [f for f in os.listdir(self.dir) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        self.assertRegex(debs[0], r"^teller_[0-9.]+-1_[a-z0-9]+\.deb$")
        deb = os.path.join(self.dir, debs[0])

        contents = subprocess.run(["dpkg-deb", "--contents", deb],
                                  capture_output=True, text=True, check=True)
        listed = {line.split()[-1]: line.split()[:2]
                  for line in contents.stdout.splitlines()}
        for name, mode in INSTALLED.items():
            self.assertEqual(listed.get("./usr/" + name),
                             [stat.filemode(stat.S_IFREG | mode),
                              "root/root"], name)

        def field(name):
            return subprocess.run(["dpkg-deb", "--field", deb, name],
                                  capture_output=True, text=True,
                                  check=True).stdout.strip()
        self.assertEqual(field("Package"), "teller")
        self.assertRegex(field("Maintainer"), r"^\S.* <\S+@\S+>$")
        self.assertNotEqual(field("Description"), "")
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                            read(os.path.join(BUILD, "CMakeCache.txt"))
                            .decode(), re.M).group(1)
        self.assertEqual(field("Version"), version + "-1")
        self.assertRegex(field("Depends"), r"(^|, )libc6 \(>= [0-9.]+\)")

        root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        self.assertRunsAsBuilt(os.path.join(root, "usr/bin/teller"))


if __name__ == "__main__":
    SOURCE, BUILD, TELLER, CPACK = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
