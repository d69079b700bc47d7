#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several machines on one shared folder: tellers on two mounts of one
network file system (two mounts on one kernel stand for two machines: each
has its own caches and its own local locks), adding and withdrawing at once
for a bounded time; then the data file is checked against what every teller
was told.

Usage: netfs_test.py PATH_TO_TELLER

Each file system is a part of its own, started from Debian's packages with
its servers inside a network namespace that the test makes (so nothing
listens outside it), and torn down whatever happens (tests/netfs_clusters.py,
which also starts one by hand):
  - MooseFS (master, chunkserver, two mfsmount clients) and CephFS (monitor,
    memory-backed OSD, MDS, two ceph-fuse clients) share locks between their
    clients: there every teller must be told the truth. Every account told
    "Account Created" is in the file exactly once, in the order its teller
    was told, and none that was not told so; every balance is its opening
    balance less exactly the deductions announced, each made on the balance
    its teller was shown; the file is whole records, each one a teller
    made; no teller hangs; an own account (one teller alone uses it) always
    shows what its teller expects and its saves are never refused. Then,
    on the same cluster, the rows of a change held at its call
    (tests/held_change.py) with the held teller on one mount and the other
    teller on the other: an add or a withdrawal held by strace as it enters
    its write or its rename, atm.lck removed, and an add or a withdrawal
    made meanwhile through the other mount; each user must be told what
    the file then holds.
  - sshfs shares no locks between its clients: there every change must be
    refused and nothing stored (the file stays as it was, byte for byte).
A part whose tools are missing, or whose servers do not come up, is skipped
with the reason, and the test then exits 77 (tests/skipping.py), as it does
without root or /dev/fuse.

NETFS_SECONDS (12), NETFS_TELLERS (4 a mount) and NETFS_ONLY (names of the
parts, comma-separated) change the run. The figures go to standard error.
"""
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import driver
import held_change
import ledger
import netfs_clusters
import skipping
from driver import Hang
from held_change import read_file, write_file
from ledger import shared_account
from netfs_clusters import (CephFs, MooseFs, MooseFsLocalLocks, SetUpFailed,
                            Sshfs)
from records import record

SECONDS = float(os.environ.get("NETFS_SECONDS", "12"))
TELLERS = int(os.environ.get("NETFS_TELLERS", "4"))   # a mount
ONLY = [n for n in os.environ.get("NETFS_ONLY", "").split(",") if n]
SEED = 16
SHARED = 4             # accounts every teller withdraws from
SHARED_OPENING = 1000000


# ------------------------------------------------------- shared folders

def bounded(what, fn, timeout=30.0):
    """fn() on a mount, given up after `timeout` s: a process waiting on a
    FUSE client that no longer answers cannot even be killed until its
    connection is aborted (the tear-down does that)."""
    result = []
    th = threading.Thread(target=lambda: result.append(fn()), daemon=True)
    th.start()
    th.join(timeout)
    if not result:
        raise Hang("%s: not done in %d s" % (what, timeout))
    return result[0]


# ----------------------------------------------------------------- tellers

def stress(fs, led, tellers):
    """Writes the shared accounts, runs TELLERS tellers on each mount for
    SECONDS, ends them (those that do not end are killed and put in
    `tellers`, to be reaped after the tear-down); returns the data file
    before and after, and what is left in the folder, as seen through the
    first mount."""
    initial = b"".join(record(a.acno, a.pw, a.name, a.opening)
                       for a in led.shared)
    data_file = os.path.join(fs.a, "atm.txt")
    bounded("writing the first data file",
            lambda: write_file(data_file, initial))
    driver.run_piped_tellers(led, [fs.a, fs.b] * TELLERS, led.shared,
                             SECONDS, SEED, tellers=tellers)
    final = bounded("reading the data file", lambda: read_file(data_file))
    return initial, final, bounded(
        "listing the folder", lambda: sorted(os.listdir(fs.a)))


# -------------------------------------------------------------------- test

class NetFs(held_change.HeldChangeRows, unittest.TestCase):

    def on_folder(self, what, fn):
        return bounded(what, fn)

    def part(self, kind, then=None):
        """Brings the cluster up, runs the stress and prints what it got
        wrong, then runs then(fs) if given, and tears it down; returns the
        stress's ledger, the data file before and after it, what it left in
        the folder, and what it got wrong (wrongs())."""
        if ONLY and kind.name not in ONLY:
            self.skipTest("not in NETFS_ONLY")
        missing = kind.missing()
        if missing:
            self.skipTest("%s: %s" % (kind.name, skipping.not_installed(
                missing, kind.packages)))
        base = tempfile.mkdtemp(prefix="teller-netfs-%s-" % kind.name)
        fs = None
        tellers = []
        started = time.time()
        try:
            fs = kind(base)
            try:
                fs.up()
            except SetUpFailed as e:
                self.skipTest("%s did not come up: %s" % (kind.name, e))
            up = time.time() - started
            led = ledger.Ledger(shared_account(j, SHARED_OPENING)
                                for j in range(SHARED))
            initial, final, left = stress(fs, led, tellers)
            ledger.report(led, "%s: %d tellers on each of two mounts, %.0f s "
                          "of work; up in %.1f s, %.1f s in all" % (
                              kind.name, TELLERS, SECONDS, up,
                              time.time() - started))
            wrongs = self.wrongs(led, final, left)
            if then:
                then(fs)
            return led, initial, final, left, wrongs
        finally:
            if fs:
                fs.stop()
            reap_by = time.time() + 20
            for t in tellers:
                try:
                    t.p.wait(max(0.1, reap_by - time.time()))
                except subprocess.TimeoutExpired:
                    print("  ! %s (pid %d) outlived the tear-down"
                          % (t.label, t.p.pid), file=sys.stderr)
            if not netfs_clusters.mounted_under(base):
                shutil.rmtree(base, ignore_errors=True)

    def wrongs(self, led, final, left):
        """Counts what the file and the tellers got wrong, and prints them
        with the first details."""
        wrong, report = ledger.check(led, final, left, driver.UNTRUE_TEXTS)
        ledger.show_wrongs(wrong, report)
        return +wrong, "\n".join(report)

    def consistent(self, kind):
        wrong, report = self.part(kind, then=self.held_changes)[4]
        self.assertEqual(wrong, collections.Counter(), report)

    def held_changes(self, fs):
        """The rows of a change held at its call, the held teller on the
        first mount and the other on the second. The other teller waits for
        the data file's lock, which the program first tries without
        waiting: a wait in F_OFD_SETLKW on atm.txt is one for the held
        teller."""
        if not shutil.which("strace"):
            with self.subTest("a change held at its call"):
                self.skipTest("strace is not installed (Debian: strace)")
            return
        started = time.time()
        self.held_change_rows(fs.a, fs.b, lambda pid: (
            driver.waiting_in_setlkw(pid, "atm.txt")))
        print("%s: a change held at its call beside one through the other "
              "mount, %d rows in %.1f s" % (fs.name, len(held_change.ROWS),
                                            time.time() - started),
              file=sys.stderr)

    def test_moosefs_keeps_every_teller_told_the_truth(self):
        self.consistent(MooseFs)

    def test_cephfs_keeps_every_teller_told_the_truth(self):
        self.consistent(CephFs)

    def test_sshfs_refuses_every_change(self):
        self.refuses_every_change(Sshfs)

    def test_moosefs_with_local_locks_refuses_every_change(self):
        self.refuses_every_change(MooseFsLocalLocks)

    def refuses_every_change(self, kind):
        led, initial, final, left, _ = self.part(kind)
        accepted = collections.Counter({
            "adds told created": led.figures["adds told created"],
            "deductions announced": led.figures["deductions announced"],
            "bytes changed": sum(x != y for x, y in zip(initial, final)) +
            abs(len(initial) - len(final)),
            "hangs": len(led.hangs)})
        for what in sorted(accepted):
            print("  %-44s %d" % ("accepted: " + what, accepted[what]),
                  file=sys.stderr)
        for line in led.hangs[:20]:
            print("  ! " + line, file=sys.stderr)
        self.assertEqual(+accepted, collections.Counter(),
                         "changes accepted where locks are not shared")
        self.assertEqual(left, ["atm.txt"])
        self.assertGreater(led.figures["adds told not created"], 0)


def main():
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = [driver.TELLER]
    driver.with_admin_path()
    why = netfs_clusters.unavailable()
    if why:
        skipping.note_skip(why)
        sys.exit(skipping.SKIPPED)
    skipping.main(verbosity=2)


if __name__ == "__main__":
    main()
