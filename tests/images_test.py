#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The several-teller and hostile-file tests again, on xfs (reflink on) and
btrfs images, where a save's kernel copy shares the data file's blocks
instead of copying them; and the several-teller stress on an NTFS image
mounted by ntfs-3g, a FUSE driver over a local block device, and by
lowntfs-3g comparing names without case.

Usage: images_test.py PATH_TO_TELLER

Each file system is made by its own mkfs on a sparse image, loop-mounted
(mode 0755, so that the hostile-file cases that run the program as nobody
reach it), and the other tests run with their temporary folders there
(TMPDIR). Needs root and loop devices; a file system whose mkfs is missing
is skipped, and says so (exit 77 when none could be tried).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import skipping

HERE = os.path.dirname(os.path.abspath(__file__))
TELLER = None
SIZE = 512 << 20
TIMEOUT = 600  # a hang guard for each test run; each takes under a minute
# The tests, and the arguments before the program's path.
SUITES = [
    ("tellers_test.py", []),
    ("stress_test.py", []),
    ("hostile_files_test.py", []),
    ("hostile_files_test.py", ["--root-only"]),
]
# Each file system: its mkfs, the mount's type option, and the tests run
# there. ntfs-3g mounts a loop device as "fuseblk", a FUSE driver whose
# locks this kernel keeps: the stress of several tellers shows them
# holding. It has no owners or modes of its own, so the hostile-file tests,
# which depend on them, do not run there; nor do the held-teller tests,
# whose 20 s bounds for each traced run a FUSE daemon on a loaded machine
# overruns.
FILE_SYSTEMS = [
    ("xfs", ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"], [], SUITES),
    ("btrfs", ["mkfs.btrfs", "-q", "-f"], [], SUITES),
    ("ntfs-3g", ["mkntfs", "-q", "-F", "-f"], ["-t", "ntfs-3g"], SUITES[1:2]),
    # Names compared without case; a file renamed over while open keeps a
    # hidden name for a moment, which must not count as a second one.
    ("lowntfs-3g ignore_case", ["mkntfs", "-q", "-F", "-f"],
     ["-t", "lowntfs-3g", "-o", "ignore_case"], SUITES[1:2]),
]


def unavailable(mkfs):
    if os.geteuid() != 0:
        return "not root"
    tools = [t for t in (mkfs[0], "mount", "strace") if not shutil.which(t)]
    return skipping.not_installed(tools) if tools else None


class OnImages(unittest.TestCase):

    def on(self, name, mkfs, mount_type, suites):
        reason = unavailable(mkfs)
        if reason:
            self.skipTest("%s image: %s" % (name, reason))
        top = tempfile.mkdtemp(prefix="teller-image-")
        self.addCleanup(shutil.rmtree, top, True)
        img, mnt = os.path.join(top, "img"), os.path.join(top, "mnt")
        os.mkdir(mnt)
        with open(img, "wb") as f:
            f.truncate(SIZE)
        subprocess.run(mkfs + [img], check=True, capture_output=True)
        if subprocess.run(["mount", "-o", "loop"] + mount_type + [img, mnt],
                          capture_output=True).returncode:
            self.skipTest("%s image: cannot mount a loop device here" % name)
        self.addCleanup(subprocess.run, ["umount", "-l", mnt],
                        capture_output=True)
        os.chmod(top, 0o755)
        os.chmod(mnt, 0o755)
        env = dict(os.environ, TMPDIR=mnt, ASAN_OPTIONS="detect_leaks=0")
        env.pop("TELLER_SKIP_LOG", None)   # their skips are reported here
        for script, args in suites:
            with self.subTest(fs=name, test=" ".join([script] + args)):
                p = subprocess.run(
                    [sys.executable, os.path.join(HERE, script)] + args +
                    [TELLER], env=env, capture_output=True, timeout=TIMEOUT)
                self.assertIn(p.returncode, (0, skipping.SKIPPED),
                              p.stderr.decode(errors="replace")[-3000:])
                if p.returncode == skipping.SKIPPED:
                    print("%s on %s: skipped parts" % (script, name),
                          file=sys.stderr)

    def test_xfs(self):
        self.on(*FILE_SYSTEMS[0])

    def test_btrfs(self):
        self.on(*FILE_SYSTEMS[1])

    def test_ntfs_3g(self):
        self.on(*FILE_SYSTEMS[2])

    def test_lowntfs_3g_ignoring_case(self):
        self.on(*FILE_SYSTEMS[3])


if __name__ == "__main__":
    TELLER = os.path.abspath(sys.argv.pop(1))
    skipping.main()
