#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several tellers on one folder: two real programs, each on a terminal of
its own, with the interleavings that lose data without a lock made
deterministic. One program is held at a prompt, inside its save (stopped
by strace right after it has synced the new file, holding the lock), or as
it enters the call that makes its change (held there by strace for a few
seconds), while the other acts; then each user's messages are checked
against the final file.

Usage: tellers_test.py PATH_TO_TELLER
"""
import fcntl
import itertools
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import driver
import skipping
from driver import CLEAR, MENU, Terminal, wait_until
from held_change import (DEDUCTED, ERASED, NOT_SAVED, NOTICE, WAIT_SHOWN,
                         HeldChangeRows)
from records import balances, record

LOCK_WAIT = 20        # seconds a change waits for another teller's lock
ALARM_SECONDS = 5.0   # the program's own timer in the alarm test
# How long a lock wait lasts before its notice is shown.
SHOWN_AFTER = 1.0


def state(pid):
    """The process's state letter, or None once it is gone."""
    try:
        return driver.state(pid)
    except OSError:
        return None


# The strace log of each program that strace is to stop (SIGSTOP), by its
# pid: it is held once strace has seen it stop ("--- stopped by SIGSTOP
# ---"). Being stopped at the call is not enough: each traced call is also
# one of the tracer's own short stops, and on a loaded machine one of those
# at an earlier call lasts long enough to be seen.
HOLD_LOGS = {}
HOLD_NUMBERS = itertools.count()
STOPPED = "--- stopped by SIGSTOP ---"


def holding_strace(log, call, nth):
    """strace, to stop the program it runs once its `nth` `call` is made,
    its log written to `log`."""
    return [shutil.which("strace"), "-D", "-qq", "-o", log,
            "-e", "trace=" + call,
            "-e", "inject=%s:signal=SIGSTOP:when=%d" % (call, nth)]


def held_at(pid, call):
    """Stopped by the tracer at `call`: not merely passing one of the
    tracer's stops at some other call."""
    if state(pid) not in ("t", "T"):
        return False
    if pid in HOLD_LOGS:
        try:
            with open(HOLD_LOGS[pid]) as f:
                if STOPPED not in f.read():
                    return False
        except OSError:
            return False
    try:
        return driver.syscall_number(pid) == driver.syscalls(pid)[call]
    except OSError:
        return False


def held_after_fsync(pid):
    return held_at(pid, "fsync")


def tstp_pending(pid):
    """Whether a SIGTSTP sent to the process waits to be taken."""
    try:
        pending = int(driver.status_field(pid, "ShdPnd"), 16)
        return bool(pending & (1 << (signal.SIGTSTP - 1)))
    except OSError:
        return False


def waiting_for_lock(pid):
    try:
        wchan = driver.wchan(pid)
        # flock and fcntl waits on a local file system.
        return state(pid) == "S" and ("lock" in wchan or "setlk" in wchan)
    except OSError:
        return False


class Tellers(HeldChangeRows, unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="teller-two-")
        self.terminals = []
        self.hold_logs = []

    def tearDown(self):
        for t in self.terminals:
            t.close()
        for log in self.hold_logs:
            if os.path.exists(log):
                os.unlink(log)
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, data):
        with open(os.path.join(self.dir, "atm.txt"), "wb") as f:
            f.write(data)

    def data(self):
        with open(os.path.join(self.dir, "atm.txt"), "rb") as f:
            return f.read()

    def scratch_exists(self):
        return os.path.lexists(os.path.join(self.dir, "atm1.txt"))

    def teller(self, held_at_save=None):
        """A program at its menu. `held_at_save`, a piped script of the
        change it will make: strace stops it right after the fsync that
        makes that change durable (a save's scratch file, before its
        rename; an add's record, before its read-back), with the lock held
        and nothing renamed yet."""
        if not held_at_save:
            t = Terminal(self.dir)
            self.terminals.append(t)
            self.assertTrue(t.wait_read().endswith(MENU))
            return t
        return self.stopped_at("fsync", self.change_sync(held_at_save))

    def change_sync(self, script):
        """Which fsync of a piped run of `script`, on the files as they are
        now (put back afterwards), makes its change durable: the last one
        before a save's rename, the first after an add's write. A save's
        early copy and an add's note have fsyncs of their own before."""
        path = os.path.join(self.dir, "atm.txt")
        with open(path, "rb") as f:
            kept = f.read()
        log = self.dir + ".sync.log"  # beside it, as unique as it is
        subprocess.run([shutil.which("strace"), "-qq", "-o", log, "-e",
                        "trace=fsync,pwrite64,renameat"] + driver.PROGRAM,
                       input=script, cwd=self.dir, stdout=subprocess.DEVNULL,
                       check=True, timeout=driver.TIMEOUT)
        with open(log) as f:
            calls = [line.split("(", 1)[0] for line in f]
        os.unlink(log)
        self.put(kept)
        syncs, written = 0, False
        for call in calls:
            if call == "renameat":
                return syncs
            if call == "pwrite64":
                written = True
            elif call == "fsync":
                syncs += 1
                if written:
                    return syncs
        self.fail("no change in the run of %r" % script)

    def held_in_its_save(self, pin, amount):
        """A program that has read the record with `pin`, confirmed taking
        `amount` and is now stopped inside the save, holding the lock with
        the scratch file written and synced."""
        a = self.teller(held_at_save=b"3\n%s\n%d\ny\nk5\n" % (pin, amount))
        self.to_amount(a, pin)
        self.confirm(a, amount)
        a.send(b"k")
        self.stopped_in_save(a)
        return a

    def stopped_in_save(self, t):
        wait_until(lambda: held_after_fsync(t.pid), "held in its save")

    def finish(self, *terminals):
        for t in terminals:
            t.send(b"5\n")
            self.assertEqual(t.finish(), 0)
        self.assertFalse(self.scratch_exists())

    def test_withdrawals_on_different_accounts_in_both_orders(self):
        for first in (0, 1):
            with self.subTest(first=first):
                self.put(record(1, "pa", "A", 5000) +
                         record(2, "pb", "B", 5000))
                a, b = self.teller(), self.teller()
                self.to_amount(a, b"pa")
                self.to_amount(b, b"pb")
                order = [(a, 100), (b, 200)]
                if first:
                    order.reverse()
                for t, amount in order:
                    self.confirm(t, amount)
                    self.assertEqual(self.told(t), DEDUCTED % amount)
                self.finish(a, b)
                self.assertEqual(balances(self.data()), [4900, 4800])

    def test_withdrawals_confirmed_together_saved_in_turn(self):
        # Both users answer "y" before either presses the key that saves.
        self.put(record(1, "pa", "A", 5000) + record(2, "pb", "B", 5000))
        a, b = self.teller(), self.teller()
        self.to_amount(a, b"pa")
        self.to_amount(b, b"pb")
        self.confirm(a, 100)
        self.confirm(b, 200)
        self.assertEqual(self.told(b), DEDUCTED % 200)
        self.assertEqual(self.told(a), DEDUCTED % 100)
        self.finish(a, b)
        self.assertEqual(balances(self.data()), [4900, 4800])

    def test_same_account_from_two_tellers_pays_out_once(self):
        self.put(record(1, "pa", "A", 5000))
        a, b = self.teller(), self.teller()
        self.to_amount(a, b"pa")
        self.to_amount(b, b"pa")
        self.confirm(a, 4500)
        self.confirm(b, 4500)
        self.assertEqual(self.told(a), DEDUCTED % 4500)
        self.assertEqual(self.told(b), NOT_SAVED)
        self.finish(a, b)
        self.assertEqual(balances(self.data()), [500])

    def test_add_answered_during_a_save(self):
        self.put(record(1, "pa", "A", 5000))
        a = self.teller(held_at_save=b"3\npa\n1000\ny\nk5\n")
        b = self.teller()
        self.to_question(b)
        self.to_amount(a, b"pa")
        self.confirm(a, 1000)
        a.send(b"k")
        self.stopped_in_save(a)
        b.send(b"y\n")
        wait_until(lambda: waiting_for_lock(b.pid),
                   "the add waits for the lock")
        os.kill(a.pid, signal.SIGCONT)
        self.assertEqual(b.wait_key(), b"y\nAccount Created")
        b.send(b"k")
        b.wait_read()
        self.assertEqual(a.wait_key(), DEDUCTED % 1000)
        a.send(b"k")
        a.wait_read()
        self.finish(a, b)
        self.assertEqual(self.data(), record(1, "pa", "A", 4000) +
                         record(7, "pn", "New One", 300))

    def test_start_up_during_a_save_leaves_the_scratch_file_to_it(self):
        # The lock in use means the scratch file is a save under way: the
        # start-up shows the menu at once and leaves it alone.
        self.put(record(1, "pa", "A", 5000))
        a = self.held_in_its_save(b"pa", 1000)
        self.assertTrue(self.scratch_exists())
        b = Terminal(self.dir)
        self.terminals.append(b)
        self.assertTrue(b.wait_read().endswith(MENU))
        self.assertTrue(self.scratch_exists())
        for pid, balance in ((None, b"5000"), (a.pid, b"4000")):
            if pid:
                os.kill(pid, signal.SIGCONT)
                self.assertEqual(a.wait_key(), DEDUCTED % 1000)
            b.send(b"2\n")
            b.wait_read(echo=False)
            b.send(b"pa\n")
            self.assertTrue(b.wait_key().endswith(b"Balance: " + balance))
            b.send(b"k")
            b.wait_read()
        a.send(b"k")
        a.wait_read()
        self.finish(a, b)
        self.assertEqual(balances(self.data()), [4000])
        self.assertFalse(self.scratch_exists())

    def test_two_adds_racing_a_trailing_partial_record(self):
        self.put(record(1, "pa", "A", 5000) + b"partial")
        a = self.teller(held_at_save=b"1\n8\nN8\n800\np8\ny\nk5\n")
        b = self.teller()
        for t, n in ((a, b"8"), (b, b"9")):
            self.to_question(t, n, b"N" + n, n + b"00", b"p" + n)
        a.send(b"y\n")
        self.stopped_in_save(a)       # its record written and synced
        b.send(b"y\n")
        wait_until(lambda: waiting_for_lock(b.pid),
                   "the second add waits for the lock")
        os.kill(a.pid, signal.SIGCONT)
        for t in (a, b):
            self.assertEqual(t.wait_key(), b"y\nAccount Created")
            t.send(b"k")
            t.wait_read()
        self.finish(a, b)
        self.assertEqual(self.data(), record(1, "pa", "A", 5000) +
                         record(8, "p8", "N8", 800) +
                         record(9, "p9", "N9", 900))

    def test_teller_killed_inside_its_save_changes_nothing(self):
        self.put(record(1, "pa", "A", 5000))
        a = self.held_in_its_save(b"pa", 1000)
        os.kill(a.pid, signal.SIGKILL)
        self.assertEqual(a.finish(), -signal.SIGKILL)
        self.assertNotIn(b"Deducted", a.out)
        b = self.teller()            # the lock went with the killed program
        self.to_amount(b, b"pa")
        self.confirm(b, 10)
        self.assertEqual(self.told(b), DEDUCTED % 10)
        self.finish(b)
        self.assertEqual(balances(self.data()), [4990])

    def test_a_rename_cut_in_two_keeps_the_saved_accounts(self):
        # On NFS a rename over a file the machine has open is two renames:
        # the old file to a hidden name, then the scratch file in its place.
        # A teller killed between them leaves no atm.txt, only its synced
        # scratch file. A teller started before then (its start-up settling
        # done) adds an account: with the cut made at its menu, at its add's
        # question (the data file opened before), or at its menu followed by
        # a withdrawal, which finds the saved account (the scratch file
        # settled first) and takes 100 from it. The saved accounts must
        # stay, with the new one behind them, and the next start remove
        # nothing.
        saved = record(1, "pa", "A", 4000) + record(2, "pb", "B", 700)
        new = record(7, "pn", "New One", 300)
        for at_question, withdraw_first in ((False, False), (True, False),
                                            (False, True)):
            with self.subTest(at_question=at_question,
                              withdraw_first=withdraw_first):
                self.put(record(1, "pa", "A", 5000) + saved[50:])
                a = self.teller()
                if at_question:
                    self.to_question(a)
                self.cut_rename(saved)
                kept = saved
                if withdraw_first:  # finds the saved account, settled
                    self.to_amount(a, b"pa")
                    self.confirm(a, 100)
                    self.assertEqual(self.told(a), DEDUCTED % 100)
                    kept = record(1, "pa", "A", 3900) + saved[50:]
                if not at_question:
                    self.to_question(a)
                a.send(b"y\n")
                self.assertEqual(a.wait_key(), b"y\nAccount Created")
                a.send(b"k")
                a.wait_read()
                b = self.teller()   # settles anything left at its start
                self.finish(a, b)
                self.assertEqual(self.data(), kept + new)
                os.unlink(os.path.join(self.dir, ".nfs0000cut"))

    def cut_rename(self, saved):
        """The folder as a save cut off between its two renames leaves it:
        atm.txt moved to a hidden name, the scratch file holding `saved`."""
        os.rename(os.path.join(self.dir, "atm.txt"),
                  os.path.join(self.dir, ".nfs0000cut"))
        with open(os.path.join(self.dir, "atm1.txt"), "wb") as f:
            f.write(saved)
            os.fsync(f.fileno())

    def test_lock_kept_by_a_stopped_teller_ends_the_wait(self):
        # A program stopped inside its save keeps the lock; an add and a
        # withdrawal confirmed meanwhile wait for it at most the bound, then
        # end with their failure texts, nothing changed. Continued, it saves.
        self.put(record(1, "pa", "A", 5000) + record(2, "pb", "B", 5000))
        a = self.held_in_its_save(b"pa", 1000)
        b, c = self.teller(), self.teller()
        self.to_question(b)
        self.to_amount(c, b"pb")
        self.confirm(c, 100)
        saved = self.data()
        started = time.monotonic()
        b.send(b"y\n")
        c.send(b"k")
        for t in (b, c):
            wait_until(lambda: waiting_for_lock(t.pid), "waits for the lock")
        kept = driver.TIMEOUT
        driver.TIMEOUT = LOCK_WAIT + kept
        try:
            self.assertEqual(b.wait_key(),
                             b"y\n" + WAIT_SHOWN + b"Account Not Created")
            self.assertEqual(c.wait_key(), WAIT_SHOWN + NOT_SAVED)
        finally:
            driver.TIMEOUT = kept
        self.assertGreaterEqual(time.monotonic() - started, LOCK_WAIT - 0.5)
        self.assertEqual(self.data(), saved)
        for t in (b, c):
            t.send(b"k")
            t.wait_read()
        os.kill(a.pid, signal.SIGCONT)
        self.assertEqual(a.wait_key(), DEDUCTED % 1000)
        a.send(b"k")
        a.wait_read()
        self.finish(a, b, c)
        self.assertEqual(balances(self.data()), [4000, 5000])

    def test_data_file_moved_while_the_user_answers(self):
        # atm.txt is replaced by a link to another folder's file while the
        # add's question or the withdrawal's key waits: the place read
        # before is not the place under the lock, so nothing is changed in
        # either.
        other = tempfile.mkdtemp(prefix="teller-other-")
        self.addCleanup(shutil.rmtree, other, True)
        elsewhere = os.path.join(other, "atm.txt")
        here = os.path.join(self.dir, "atm.txt")
        for op in ("add", "withdraw"):
            with self.subTest(op):
                self.put(record(1, "pa", "A", 5000))
                with open(elsewhere, "wb") as f:
                    f.write(record(1, "pa", "Z", 9000))
                t = self.teller()
                if op == "add":
                    self.to_question(t)
                else:
                    self.to_amount(t, b"pa")
                    self.confirm(t, 1000)
                os.rename(here, here + ".moved")
                os.symlink(elsewhere, here)
                if op == "add":
                    t.send(b"y\n")
                    self.assertEqual(t.wait_key(), b"y\nAccount Not Created")
                    t.send(b"k")
                    t.wait_read()
                else:
                    self.assertEqual(self.told(t), NOT_SAVED)
                self.finish(t)
                with open(here + ".moved", "rb") as f:
                    self.assertEqual(f.read(), record(1, "pa", "A", 5000))
                with open(elsewhere, "rb") as f:
                    self.assertEqual(f.read(), record(1, "pa", "Z", 9000))
                self.assertEqual(os.readlink(here), elsewhere)
                os.unlink(here)
                os.unlink(here + ".moved")

    def test_folder_on_the_way_replaced_by_a_link_without_openat2(self):
        # atm.txt -> sub/atm.txt; while the add's question waits, sub is
        # replaced by a link to another folder. On a kernel without openat2
        # (strace makes it fail with ENOSYS) nothing is made or changed
        # through the link, not even a lock file: the lock is taken in the
        # folder first reached, through its handle (it is sub.old now), and
        # the add then refused, since atm.txt now leads elsewhere.
        sub, other = (os.path.join(self.dir, n) for n in ("sub", "other"))
        for d in (sub, other):
            os.mkdir(d)
            with open(os.path.join(d, "atm.txt"), "wb") as f:
                f.write(record(1, "pa", "A", 5000))
        os.symlink("sub/atm.txt", os.path.join(self.dir, "atm.txt"))
        argv = [shutil.which("strace"), "-D", "-qq", "-o", "/dev/null", "-e",
                "trace=openat2", "-e", "inject=openat2:error=ENOSYS"]
        t = Terminal(self.dir, argv=argv + driver.PROGRAM)
        self.terminals.append(t)
        self.assertTrue(t.wait_read().endswith(MENU))
        self.to_question(t)
        os.rename(sub, sub + ".old")
        os.symlink("other", sub)
        t.send(b"y\n")
        self.assertEqual(t.wait_key(), b"y\nAccount Not Created")
        t.send(b"k")
        t.wait_read()
        self.finish(t)
        self.assertEqual(sorted(os.listdir(other)), ["atm.txt"])
        self.assertEqual(sorted(os.listdir(sub + ".old")),
                         ["atm.lck", "atm.txt"])
        for d in (other, sub + ".old"):
            with open(os.path.join(d, "atm.txt"), "rb") as f:
                self.assertEqual(f.read(), record(1, "pa", "A", 5000))

    def test_folder_on_the_way_moved_under_the_lock_keeps_the_change(self):
        # atm.txt -> sub/atm.txt. A withdrawal has taken the lock and found,
        # looking again, sub/atm.txt where it was; strace stops it at its
        # next look (the scratch file's). sub is then renamed to sub.moved
        # and a new sub, empty, made in its place. The save goes on in the
        # folder that was checked and locked, by its handle: the change is
        # in sub.moved, where the lock is, and nothing at all is made in the
        # new sub (before, the save went on by name in the new folder).
        sub = os.path.join(self.dir, "sub")
        start = record(1, "pa", "A", 5000)
        os.mkdir(sub)

        def put_start():
            with open(os.path.join(sub, "atm.txt"), "wb") as f:
                f.write(start)
        put_start()
        os.symlink("sub/atm.txt", os.path.join(self.dir, "atm.txt"))

        def withdraw(t):
            self.to_amount(t, b"pa")
            self.confirm(t, 1000)
            t.send(b"k")
        nth = self.terminal_call_index(withdraw, "statx", '"atm1.txt"')
        put_start()
        os.unlink(os.path.join(sub, "atm.lck"))  # as before that run
        a = self.stopped_at("statx", nth)
        withdraw(a)
        wait_until(lambda: held_at(a.pid, "statx"), "held under the lock")
        os.rename(sub, sub + ".moved")
        os.mkdir(sub)
        os.kill(a.pid, signal.SIGCONT)
        self.assertEqual(a.wait_key(), DEDUCTED % 1000)
        a.send(b"k")
        a.wait_read()
        a.send(b"5\n")
        self.assertEqual(a.finish(), 0)
        self.assertEqual(os.listdir(sub), [])
        self.assertEqual(sorted(os.listdir(sub + ".moved")),
                         ["atm.lck", "atm.txt"])
        with open(os.path.join(sub + ".moved", "atm.txt"), "rb") as f:
            self.assertEqual(balances(f.read()), [4000])

    def terminal_call_index(self, drive, call, text):
        """Which `call` of a run at a terminal, driven from its menu by
        `drive` and then ended, is the first whose strace line holds
        `text`. The run's changes are the caller's to undo."""
        log = os.path.join(self.dir, "..", "%s-%d.log" % (call, os.getpid()))
        t = Terminal(self.dir, argv=[shutil.which("strace"), "-D", "-qq", "-o",
                                     log,
                                     "-e", "trace=" + call] + driver.PROGRAM)
        self.assertTrue(t.wait_read().endswith(MENU))
        drive(t)
        t.wait_key()
        t.send(b"k")
        t.wait_read()
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        with open(log) as f:
            calls = [line for line in f if line.startswith(call + "(")]
        os.unlink(log)
        return 1 + next(i for i, line in enumerate(calls) if text in line)

    def call_index(self, script, call, text):
        """Which `call` of a piped run of `script`, on the files as they are
        now, is the first whose strace line holds `text` (1 for the first
        `call` of the run). The run's changes are the caller's to undo."""
        log = os.path.join(self.dir, "..", "%s-%d.log" % (call, os.getpid()))
        subprocess.run([shutil.which("strace"), "-qq", "-o", log, "-e",
                        "trace=" + call] + driver.PROGRAM, input=script,
                       cwd=self.dir, stdout=subprocess.DEVNULL, check=True,
                       timeout=driver.TIMEOUT)
        with open(log) as f:
            calls = [line for line in f if line.startswith(call + "(")]
        os.unlink(log)
        return 1 + next(i for i, line in enumerate(calls) if text in line)

    def stopped_at(self, call, nth):
        """A program at its menu that strace stops (SIGSTOP) once its
        `nth` `call` has been made."""
        log = "%s.hold-%d.log" % (self.dir, next(HOLD_NUMBERS))
        t = Terminal(self.dir,
                     argv=holding_strace(log, call, nth) + driver.PROGRAM)
        HOLD_LOGS[t.pid] = log
        self.hold_logs.append(log)
        self.terminals.append(t)
        self.assertTrue(t.wait_read().endswith(MENU))
        return t

    def lock_wait_calls(self, script):
        """Where a piped run of `script` waits for the lock: {"fcntl": which
        fcntl call waits for it, "setitimer": which setitimer call is the
        first after it} (1 for the first call of each in the run; a lock
        only tried, as a scan's, is timed too)."""
        log = self.dir + ".calls.log"  # beside it, as unique as it is
        subprocess.run([shutil.which("strace"), "-qq", "-o", log, "-e",
                        "trace=fcntl,setitimer"] + driver.PROGRAM,
                       input=script, cwd=self.dir, stdout=subprocess.DEVNULL,
                       check=True, timeout=driver.TIMEOUT)
        with open(log) as f:
            calls = [line for line in f if line.startswith(("fcntl(",
                                                            "setitimer("))]
        os.unlink(log)
        wait = next(i for i, line in enumerate(calls)
                    if "F_OFD_SETLKW" in line)
        after = next(i for i, line in enumerate(calls)
                     if i > wait and line.startswith("setitimer("))
        return {name: sum(line.startswith(name + "(")
                          for line in calls[:at + 1])
                for name, at in (("fcntl", wait), ("setitimer", after))}

    def test_a_lookup_held_inside_its_scan_keeps_no_change_waiting(self):
        # A lookup holds the data file's refresh lock while it reads: held
        # there (stopped right after taking it), it keeps neither an add
        # nor a save waiting, and once continued it shows the account as
        # the file it opened holds it.
        self.put(record(1, "pa", "A", 5000))
        script = b"2\npa\nk\n5\n"   # a lookup's one lock is that one
        a = self.stopped_at("fcntl", self.call_index(script, "fcntl",
                                                     "F_OFD_SETLK,"))
        a.send(b"2\n")
        a.wait_read(echo=False)   # the password is read without echo
        a.send(b"pa\n")
        wait_until(lambda: held_at(a.pid, "fcntl"), "held with its lock")
        b = self.teller()
        self.to_question(b, b"9", b"N9", b"900", b"p9")
        b.send(b"y\n")
        self.assertEqual(b.wait_key(), b"y\nAccount Created")
        b.send(b"k")
        b.wait_read()
        self.to_amount(b, b"pa")
        self.confirm(b, 1000)
        self.assertEqual(self.told(b), DEDUCTED % 1000)
        self.assertTrue(held_at(a.pid, "fcntl"), "still held")
        os.kill(a.pid, signal.SIGCONT)
        self.assertIn(b"Account Number : 1", a.wait_key())
        a.send(b"k")
        a.wait_read()
        self.finish(a, b)
        self.assertEqual(self.data(), record(1, "pa", "A", 4000) +
                         record(9, "p9", "N9", 900))

    def test_ctrl_z_as_the_lock_is_granted_waits_for_its_release(self):
        # A Ctrl-Z that comes just as the lock is granted (strace sends it
        # at the call that waits for the lock, and at the first call after
        # the lock is held) stops the teller only once it has let the lock
        # go: another teller's add meanwhile is made at once. Both at once
        # (one noted as the wait ends, one held back while the lock is
        # held) stop it once: continued, it goes on.
        script = b"3\npa\n1000\ny\nk5\n"
        for calls in (("fcntl",), ("setitimer",), ("fcntl", "setitimer")):
            with self.subTest(" and ".join(calls)):
                self.put(record(1, "pa", "A", 5000))
                argv = [shutil.which("strace"), "-D", "-qq", "-o",
                        "/dev/null", "-e", "trace=" + ",".join(calls)]
                nth = self.lock_wait_calls(script)
                for call in calls:
                    argv += ["-e", "inject=%s:signal=SIGTSTP:when=%d" %
                             (call, nth[call])]
                self.put(record(1, "pa", "A", 5000))
                a = Terminal(self.dir, job_control=True,
                             argv=argv + driver.PROGRAM)
                self.terminals.append(a)
                self.assertTrue(a.wait_read().endswith(MENU))
                self.to_amount(a, b"pa")
                self.confirm(a, 1000)
                a.send(b"k")
                wait_until(lambda: state(a.pid) in ("t", "T"),
                           "stopped by the Ctrl-Z")
                b = self.teller()
                self.to_question(b)
                b.send(b"y\n")
                self.assertEqual(b.wait_key(), b"y\nAccount Created")
                b.send(b"k")
                b.wait_read()
                os.kill(a.pid, signal.SIGCONT)
                self.assertEqual(a.wait_key(), DEDUCTED % 1000)
                a.send(b"k")
                a.wait_read()
                self.finish(a, b)
                self.assertEqual(balances(self.data()), [4000, 300])

    def test_ctrl_z_while_waiting_stops_a_teller_that_holds_nothing(self):
        # A withdrawal waits for the lock, its notice shown (echo off), and
        # a Ctrl-Z comes: the teller stops there, the terminal as it was
        # while it is stopped. It holds nothing, not even a place in the
        # queue: another teller's add is made at once. Continued, it takes
        # its mode back and waits on; granted the lock, it takes the notice
        # off and saves.
        self.put(record(1, "pa", "A", 5000))
        a = Terminal(self.dir, job_control=True)
        self.terminals.append(a)
        self.assertTrue(a.wait_read().endswith(MENU))
        self.to_amount(a, b"pa")
        self.confirm(a, 1000)
        # Taken once its terminal's session leader is forked, which would
        # otherwise share the lock's open file and keep it.
        release = self.hold_lock()
        mark = len(a.out)
        a.send(b"k")
        began = time.monotonic()
        wait_until(lambda: a._drain(0.01) or a.out.endswith(NOTICE),
                   "the notice")
        self.assertFalse(a.mode()[3] & termios.ECHO)
        wait_until(lambda: waiting_for_lock(a.pid), "waits on")
        os.kill(a.pid, signal.SIGTSTP)
        wait_until(lambda: state(a.pid) in ("t", "T"),
                   "stopped while it waits")
        # At once, not when the wait's timer next cuts it short: the bound.
        self.assertLess(time.monotonic() - began, LOCK_WAIT / 2)
        self.assertEqual(a.mode(), a.found)
        release()
        b = self.teller()
        self.to_question(b)
        b.send(b"y\n")
        self.assertEqual(b.wait_key(), b"y\nAccount Created")
        b.send(b"k")
        b.wait_read()
        self.assertEqual(self.data(), record(1, "pa", "A", 5000) +
                         record(7, "pn", "New One", 300))
        release = self.hold_lock()
        os.kill(a.pid, signal.SIGCONT)
        wait_until(lambda: waiting_for_lock(a.pid), "waits again")
        self.assertFalse(a.mode()[3] & termios.ECHO)
        release()
        a.wait_key()
        self.assertEqual(a.out[mark:], WAIT_SHOWN + DEDUCTED % 1000)
        a.send(b"k")
        a.wait_read()
        self.finish(a, b)
        self.assertEqual(balances(self.data()), [4000, 300])

    def test_ctrl_z_ignored_at_start_up_stays_ignored(self):
        # Started with SIGTSTP ignored, the program is never stopped by it:
        # not at a prompt (nor is the prompt shown again), not while it
        # waits for the lock, with its notice shown.
        ignoring = ("import os, signal, sys; "
                    "signal.signal(signal.SIGTSTP, signal.SIG_IGN); "
                    "os.execv(sys.argv[1], sys.argv[1:])")
        self.put(record(1, "pa", "A", 5000))
        a = Terminal(self.dir, job_control=True,
                     argv=[sys.executable, "-c", ignoring] + driver.PROGRAM)
        self.terminals.append(a)
        self.assertTrue(a.wait_read().endswith(MENU))
        a.send(b"3\n")
        a.wait_read(echo=False)
        os.kill(a.pid, signal.SIGTSTP)
        a.send(b"pa\n")
        shown = a.wait_read()
        self.assertTrue(shown.endswith(b"Enter the withdraw amount "))
        self.assertNotIn(b"Pin", shown)
        self.confirm(a, 1000)
        release = self.hold_lock()  # once the session leader is forked
        mark = len(a.out)
        a.send(b"k")
        wait_until(lambda: a._drain(0.01) or a.out.endswith(NOTICE),
                   "the notice")
        wait_until(lambda: waiting_for_lock(a.pid), "waits on")
        os.kill(a.pid, signal.SIGTSTP)
        # Taken (or dropped) before the lock is let go, so that a stop for
        # it would come while the teller holds nothing, as it waits.
        wait_until(lambda: not tstp_pending(a.pid) and (
            waiting_for_lock(a.pid) or state(a.pid) in ("t", "T")),
            "the Ctrl-Z taken")
        self.assertTrue(waiting_for_lock(a.pid), "stopped")
        release()
        a.wait_key()
        self.assertEqual(a.out[mark:], WAIT_SHOWN + DEDUCTED % 1000)
        a.send(b"k")
        a.wait_read()
        self.finish(a)
        self.assertEqual(balances(self.data()), [4000])

    def test_lock_file_taken_away_from_a_held_teller_saves_nothing(self):
        # A teller holds the lock, stopped: inside its add after its last
        # look at the data file (which it holds locked), inside its save once
        # it has made its scratch file (and marked it as being written) or
        # after syncing it under the lock. Meanwhile atm.lck is removed or renamed (as a
        # clean-up job might), and another teller makes a fresh one and acts
        # at once: an add waits for the held one's data file, a save meets
        # its scratch file. The held one, continued, finds that its lock is
        # no longer the lock file's and changes nothing: what each user was
        # told is what the file holds.
        accounts = record(1, "pa", "A", 5000) + record(2, "pb", "B", 5000)
        add_b = record(9, "p9", "N9", 900)
        mark = ("F_OFD_SETLK, {l_type=F_RDLCK, l_whence=SEEK_SET, "
                "l_start=0, l_len=0}")
        held_points = (
            ("add", "statx", '"atm.txt"', b"1\n8\nN8\n800\np8\ny\nk5\n"),
            ("save", "fcntl", mark, b"3\npa\n1000\ny\nk5\n"),
            ("save", "fsync", "", b"3\npa\n1000\ny\nk5\n"))
        lock = os.path.join(self.dir, "atm.lck")
        for (op, call, text, script), how in itertools.product(
                held_points, ("remove", "rename")):
            with self.subTest(op=op, held_after=call, lock_file=how):
                self.put(accounts)
                nth = (self.change_sync(script) if call == "fsync" else
                       self.call_index(script, call, text))
                self.put(accounts)
                a = self.stopped_at(call, nth)
                if op == "add":
                    self.to_question(a, b"8", b"N8", b"800", b"p8")
                    a.send(b"y\n")
                else:
                    self.to_amount(a, b"pa")
                    self.confirm(a, 1000)
                    a.send(b"k")
                wait_until(lambda: held_at(a.pid, call), "held")
                if how == "remove":
                    os.unlink(lock)
                else:
                    os.rename(lock, lock + ".old")
                b = self.teller()
                if op == "add":
                    self.to_question(b, b"9", b"N9", b"900", b"p9")
                    b.send(b"y\n")
                    wait_until(lambda: b._drain(0.01) or
                               b.out.endswith(b"y\n" + NOTICE),
                               "waits for the held one's data file")
                    os.kill(a.pid, signal.SIGCONT)
                    self.assertEqual(a.wait_key(),
                                     b"y\nAccount Not Created")
                    self.assertEqual(b.wait_key(), ERASED + b"Account Created")
                    for t in (a, b):
                        t.send(b"k")
                        t.wait_read()
                    expected = accounts + add_b
                else:
                    # The other account: the save meets a scratch file
                    # still being written, which is not its own to remove.
                    self.to_amount(b, b"pb")
                    self.confirm(b, 100)
                    self.assertEqual(self.told(b), NOT_SAVED)
                    os.kill(a.pid, signal.SIGCONT)
                    self.assertEqual(a.wait_key(), NOT_SAVED)
                    a.send(b"k")
                    a.wait_read()
                    expected = accounts
                self.finish(a, b)
                self.assertEqual(self.data(), expected)
                for t in self.terminals:
                    t.close()
                self.terminals.clear()
                for name in (lock, lock + ".old"):
                    if os.path.lexists(name):
                        os.unlink(name)

    def test_lock_file_removed_as_a_lock_is_granted_is_locked_again(self):
        # A teller is granted the lock and stopped right then; atm.lck is
        # removed, and a second teller makes a fresh one and is held inside
        # its add. The first, continued, lets its lock go, takes the new lock
        # file's and so waits for the second: both accounts are in the file.
        self.put(record(1, "pa", "A", 5000))
        script = b"1\n8\nN8\n800\np8\ny\nk5\n"
        nth_lock = self.lock_wait_calls(script)["fcntl"]
        self.put(record(1, "pa", "A", 5000))
        nth_look = self.call_index(script, "statx", '"atm.txt"')
        self.put(record(1, "pa", "A", 5000))
        a = self.stopped_at("fcntl", nth_lock)
        b = self.stopped_at("statx", nth_look)
        for t, n in ((a, b"8"), (b, b"9")):
            self.to_question(t, n, b"N" + n, n + b"00", b"p" + n)
        a.send(b"y\n")
        wait_until(lambda: held_at(a.pid, "fcntl"), "granted the lock")
        os.unlink(os.path.join(self.dir, "atm.lck"))
        b.send(b"y\n")
        wait_until(lambda: held_at(b.pid, "statx"), "held inside its add")
        os.kill(a.pid, signal.SIGCONT)
        wait_until(lambda: waiting_for_lock(a.pid), "waits for the new lock")
        os.kill(b.pid, signal.SIGCONT)
        for t in (b, a):
            self.assertEqual(t.wait_key(), b"y\nAccount Created")
            t.send(b"k")
            t.wait_read()
        self.finish(a, b)
        self.assertEqual(self.data(), record(1, "pa", "A", 5000) +
                         record(9, "p9", "N9", 900) +
                         record(8, "p8", "N8", 800))

    def test_lock_file_removed_while_a_change_is_held_at_its_call(self):
        # A teller held as it enters its add's write or its save's rename,
        # atm.lck removed, and another teller's add or withdrawal made
        # meanwhile, both in this folder (tests/held_change.py).
        self.held_change_rows(self.dir, self.dir, waiting_for_lock)

    def test_an_alarm_of_the_program_s_own_survives_a_lock_wait(self):
        # A timer set before the program started (a session limit, say)
        # still ends it after an add has waited for the lock with a timer
        # of its own.
        timed = ("import os, signal, sys; "
                 "signal.setitimer(signal.ITIMER_REAL, 5.0); "
                 "os.execv(sys.argv[1], sys.argv[1:])")
        t = Terminal(self.dir, argv=[sys.executable, "-c", timed] +
                     driver.PROGRAM)
        self.terminals.append(t)
        self.assertTrue(t.wait_read().endswith(MENU))
        self.to_question(t)
        t.send(b"y\n")
        self.assertEqual(t.wait_key(), b"y\nAccount Created")
        self.assertEqual(t.finish(), -signal.SIGALRM)

    def hold_lock(self):
        """Takes the lock as another teller would, until the test ends or
        the function returned is called."""
        fd = os.open(os.path.join(self.dir, "atm.lck"),
                     os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, driver.WRITE_LOCK)
        held = [fd]

        def release():
            if held:
                os.close(held.pop())
        self.addCleanup(release)
        return release

    def test_a_long_wait_is_shown_and_keys_typed_at_it_are_dropped(self):
        # An add answered while the lock is held: after a second the
        # terminal shows the notice, with echo off; a key and a line typed
        # then are dropped as the wait ends, so the key wait after the
        # answer waits for a key of its own. With standard output redirected
        # the notice goes to the terminal, never into the file.
        for redirected in (False, True):
            with self.subTest(redirected=redirected):
                fd, shown = tempfile.mkstemp(prefix="teller-shown-")
                self.addCleanup(os.unlink, shown)
                self.put(record(1, "pa", "A", 5000))
                with os.fdopen(fd, "wb+") as f:
                    t = Terminal(self.dir,
                                 stdout=f.fileno() if redirected else None)
                    self.terminals.append(t)
                    wait_until(lambda: t._drain(0.01) or t._blocked_reading(),
                               "the menu waits")
                    self.to_question(t, on_screen=not redirected)
                    release = self.hold_lock()
                    mark = len(t.out)
                    asked = time.monotonic()
                    t.send(b"y\n")
                    wait_until(lambda: waiting_for_lock(t.pid),
                               "waits for the lock")
                    seen_waiting = time.monotonic()
                    wait_until(lambda: t._drain(0.01) or
                               t.out.endswith(b"y\n" + NOTICE), "the notice")
                    self.assertGreaterEqual(time.monotonic() - asked,
                                            SHOWN_AFTER)
                    self.assertLess(time.monotonic() - seen_waiting,
                                    SHOWN_AFTER + 1.0)
                    self.assertFalse(t.mode()[3] & termios.ECHO)
                    t.send(b"k\nyes\n")
                    wait_until(lambda: self.typed_ahead(t) == 6,
                               "the keys reach the terminal")
                    release()
                    answer = b"" if redirected else b"Account Created"
                    t.wait_key()
                    self.assertEqual(t.out[mark:],
                                     b"y\n" + WAIT_SHOWN + answer)
                    t.send(b"x")
                    t.wait_read()
                    self.finish(t)
                    self.assertEqual(t.mode(), t.found)
                    f.seek(0)
                    written = f.read()
                    self.assertNotIn(NOTICE, written)
                    if redirected:
                        self.assertTrue(written.endswith(
                            b"(y/n)Account Created" + MENU), written)
                self.assertEqual(self.data(), record(1, "pa", "A", 5000) +
                                 record(7, "pn", "New One", 300))

    @staticmethod
    def typed_ahead(t):
        """Bytes typed at the terminal that the program has not read."""
        got = fcntl.ioctl(t.slave, termios.FIONREAD, b"\0\0\0\0")
        return int.from_bytes(got, sys.byteorder)

    def test_piped_input_is_kept_through_a_long_wait(self):
        # Standard input from a pipe, output on a terminal: the notice is
        # shown, and what reaches the pipe while it is (the key after the
        # answer, then a look-up) is still read.
        self.put(record(1, "pa", "A", 5000))
        release = self.hold_lock()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        p = subprocess.Popen(driver.PROGRAM, cwd=self.dir,
                             stdin=subprocess.PIPE, stdout=slave,
                             start_new_session=True)
        os.close(slave)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.addCleanup(p.stdin.close)
        for line in (b"1", b"7", b"New One", b"300", b"pn", b"y"):
            # Each line once the program waits for it, as typed.
            done = driver.bytes_read(p.pid)
            p.stdin.write(line + b"\n")
            p.stdin.flush()
            wait_until(lambda: driver.bytes_read(p.pid) > done and (
                line == b"y" or driver.waiting_for_input(p.pid)),
                "the program reads on")
        out = b""
        while NOTICE not in out:
            r, _, _ = select.select([master], [], [], driver.TIMEOUT)
            self.assertTrue(r, "no notice: %r" % out)
            out += os.read(master, 4096)
        p.stdin.write(b"k2\npn\n")
        p.stdin.close()
        release()
        self.assertEqual(p.wait(driver.TIMEOUT), 0)
        while select.select([master], [], [], 0)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:        # EIO: the program has closed its side
                break
            if not chunk:
                break
            out += chunk
        self.assertIn(b"(y/n)" + WAIT_SHOWN + b"Account Created" + CLEAR +
                      MENU + b"Enter Your PassWord : ", out)
        self.assertTrue(out.endswith(b"Your Current Balance: 300" + CLEAR +
                                     MENU), out[-100:])

    def test_the_wait_s_timer_is_stopped_before_the_wait_lets_go(self):
        # An add whose wait times out, preempted (strace holds each
        # setitimer after the first 0.2 s) as the wait puts things back:
        # its timer, which goes on firing every 50 ms after the bound, must
        # be stopped while the wait's own handler still takes it, or the
        # program's handler of SIGALRM (here the default) ends it.
        self.put(record(1, "pa", "A", 5000))
        self.hold_lock()
        argv = [shutil.which("strace"), "-qq", "-o", "/dev/null", "-e",
                "trace=setitimer", "-e",
                "inject=setitimer:delay_enter=200000:when=2+"]
        p = subprocess.run(argv + driver.PROGRAM, cwd=self.dir,
                           input=b"1\n7\n300\npn\ny\n5\n",
                           stdout=subprocess.PIPE, start_new_session=True,
                           timeout=LOCK_WAIT + driver.TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.endswith(b"(y/n)Account Not Created" + MENU),
                        p.stdout[-80:])
        self.assertEqual(self.data(), record(1, "pa", "A", 5000))

    def test_an_alarm_due_while_waiting_for_the_lock_still_goes_off(self):
        # The program's own timer runs out while an add waits for the lock
        # (the wait has a timer of its own meanwhile): once the wait is
        # over, the alarm goes off and ends the program, as it would have.
        self.put(record(1, "pa", "A", 5000))
        fd = os.open(os.path.join(self.dir, "atm.lck"),
                     os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, driver.WRITE_LOCK)
            p = subprocess.Popen(
                driver.PROGRAM, cwd=self.dir, stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, preexec_fn=lambda: signal.setitimer(
                    signal.ITIMER_REAL, ALARM_SECONDS))
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
            p.stdin.write(b"1\n7\n300\npn\ny\n")
            p.stdin.close()
            wait_until(lambda: waiting_for_lock(p.pid), "waits for the lock")
            # Its timer was set before it began to wait: from now on, it is
            # due for sure, and could only have gone off in the wait's place.
            waiting = time.monotonic()
            wait_until(lambda: time.monotonic() > waiting + ALARM_SECONDS,
                       "its alarm due")
        finally:
            os.close(fd)
        self.assertEqual(p.wait(driver.TIMEOUT), -signal.SIGALRM)


if __name__ == "__main__":
    # LeakSanitizer cannot run under ptrace; the sanitizer build runs here too.
    os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = [driver.TELLER]
    if not shutil.which("strace"):
        # Every case holds a program with strace.
        skipping.note_skip(skipping.not_installed("strace"))
        sys.exit(skipping.SKIPPED)
    skipping.main()
