#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several real tellers on one folder at once, each on its own
pseudo-terminal, adding, showing and withdrawing for a bounded time; then the
file is checked against what every user was told.

Usage: stress_test.py PATH_TO_TELLER

Workload (seeded; STRESS_SEED, STRESS_SECONDS and STRESS_PROGRAMS change it):
every program adds accounts of its own (a password unique to it, a known
opening balance, some adds answered "n") and withdraws from them and from a
few shared accounts that every program uses, so that saves meet each other.
Amounts are whole numbers (sums are exact): ordinary ones, 0, negative ones,
ones the balance rule refuses; some withdrawals are answered "n".

The folder starts empty: all programs stop at the question of their first
add, the first of them having made the data file, and answer it at once; one
of them then adds the shared accounts.

Checked, whatever the timing:
  - each of those first adds is told "Account Created";
  - all programs open one withdrawal of 4500 on the same account of 5000 and
    confirm together: exactly one is told "Deducted";
  - an own account (no other program touches it) always shows the balance
    its opening balance less the deductions announced so far, and a save on
    it is never refused;
  - at the end: every "Account Created" is in the file exactly once, in the
    order its program created it, and nothing declined is; every record is
    one that was created, byte for byte but the balance; the length is a
    multiple of 50; each balance equals its opening balance less exactly the
    deductions announced for it, and for a shared account those deductions
    chain: each was made on the balance its user was shown; the folder holds
    the data file and the empty lock file, no atm1.txt (after a start that
    settles one left by the program killed below).
Breaking it:
  - one program is killed (SIGKILL) inside its save, while it holds the lock
    with its scratch file written (strace, attached to it, kills it at the
    scratch file's fsync; without strace, right after the key that saves): the
    others go on, and the deduction it was never able to announce is not in
    the file (without strace: it may or may not be); it is started again
    while the others work, and its start-up settling meets their saves;
  - one program is stopped (SIGTSTP, as Ctrl-Z) while it waits for the lock
    to save: it stops there, holding no lock and having saved nothing; the
    others go on saving while it is stopped; continued, it takes the lock,
    saves and announces the deduction (or, stopped longer than the wait's
    bound of 20 s, tells "Change Not Saved" and leaves the record as it was).
The figures of the run go to standard error.
"""
import collections
import fcntl
import itertools
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import driver
import ledger
from driver import Terminal, state, status_field, syscall_number
from ledger import Account, own_account, shared_account
from records import record

PROGRAMS = int(os.environ.get("STRESS_PROGRAMS", "6"))
SECONDS = float(os.environ.get("STRESS_SECONDS", "4"))
SEED = int(os.environ.get("STRESS_SEED", "9"))
REMOVAL_SECONDS = 3.0    # the run with the lock file removed again and again
MAX_OPS = 2000           # per program, whatever the time
KILLED, STOPPED = 0, 1   # the programs the breaking steps act on
CHAOS_AT = 6             # ... at that many operations of their own
SHARED = 3
RACE_OPENING, RACE_AMOUNT = 5000, 4500

MENU_END = b"Enter Your Choice "
DEDUCTED = re.compile(rb"Amount Rs\. (-?[0-9.e+]+) is Deducted from acc\.$")
NOT_SAVED = b"\nChange Not Saved: Accounts Kept As Before"
UNSURE = b"\nChange May Not Be Saved"
CURRENT = re.compile(rb"Current Balance is : (-?[0-9.e+]+)")
SHOWN = re.compile(rb"Your Current Balance: (-?[0-9.e+]+)$")
SIGTSTP_BIT = 1 << (signal.SIGTSTP - 1)
TAKE_TERMINAL = ("import fcntl, os, sys, termios; os.setsid(); "
                 "fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
                 "os.execv(sys.argv[1], sys.argv[1:])")
LOCK_WAIT_SECONDS = 20


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Teller(Terminal):
    """A program on its terminal, with what its user was told."""

    def __init__(self, cwd, prog, job_control=False):
        super().__init__(cwd, job_control=job_control)
        self.prog = prog
        self.mark = 0

    @classmethod
    def spawn(cls, cwd, prog):
        """Like the constructor, but safe to call while other threads run:
        the new process is made by subprocess (no Python runs between its
        fork and exec), and takes the terminal itself."""
        t = cls.__new__(cls)
        t.master, t.slave, t.found = driver.open_pty()
        t.popen = subprocess.Popen(
            [sys.executable, "-c", TAKE_TERMINAL, driver.TELLER],
            stdin=t.slave, stdout=t.slave, stderr=t.slave, cwd=cwd)
        t.pid = t.waiter = t.popen.pid
        t.out, t.status, t.sent = b"", None, None
        t.prog, t.mark = prog, 0
        return t

    def finish(self):
        status = super().finish()
        if getattr(self, "popen", None):
            self.popen.returncode = status   # reaped already
        return status

    def until(self, cond, what):
        """Waits, collecting output, until `cond()` holds."""
        deadline = time.time() + driver.TIMEOUT
        while not cond():
            if time.time() > deadline:
                raise AssertionError("teller %d: %s did not happen; output: %r"
                                     % (self.prog, what, self.out[self.mark:]))
            self._drain(0.005)

    def expect(self, *ends, raw=None):
        """Waits until the program blocks reading the terminal (in raw mode
        for a key wait when `raw`, in line mode when not raw) with the output
        since the last wait ending in one of `ends` (bytes, or a pattern
        that ends in $); returns that output."""
        deadline = time.time() + driver.TIMEOUT
        while time.time() < deadline:
            self._drain(0.01)
            if not self._blocked_reading():
                continue
            if raw is not None:
                lflag = self.mode()[3]
                if bool(lflag & termios.ICANON) == raw:
                    continue
            self._drain(0.0)
            text = self.out[self.mark:]
            if any(e.search(text) if hasattr(e, "search") else
                   text.endswith(e) for e in ends):
                self.mark = len(self.out)
                return text
        raise AssertionError("teller %d: waited for %r; output: %r"
                             % (self.prog, ends, self.out[self.mark:]))

    def menu(self):
        return self.expect(MENU_END, raw=False)


class Run:
    """The shared state of one stress run."""

    def __init__(self, dir, tellers):
        self.dir = dir
        self.tellers = tellers               # to close, whatever happens
        self.rng = random.Random(SEED)
        self.start = time.time()
        self.deadline = self.start + SECONDS
        self.lock = threading.Lock()
        self.failed = threading.Event()
        self.chaos_left = 2
        self.saves = collections.Counter()   # locking operations, per program
        self.figures = collections.Counter()
        self.accounts = []                   # in the order they were created
        self.declined = []                   # adds answered "n"
        self.problems = []                   # what a user was told wrongly
        self.killed_where = None
        self.stop_figures = None

    def count(self, what, n=1):
        with self.lock:
            self.figures[what] += n

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def changed(self, prog):
        with self.lock:
            self.saves[prog] += 1

    def others_changes(self, prog):
        with self.lock:
            return sum(n for p, n in self.saves.items() if p != prog)

    def going(self):
        with self.lock:
            chaos_left = self.chaos_left
        return not self.failed.is_set() and (time.time() < self.deadline or
                                             chaos_left > 0)

    def chaos_done(self):
        with self.lock:
            self.chaos_left -= 1


class Worker:
    """The user of one program: adds, shows and withdraws."""

    def __init__(self, run, t, shared):
        self.run, self.t, self.shared = run, t, shared
        self.prog = t.prog
        self.rng = random.Random(SEED * 1000 + self.prog)
        self.own = []
        self.ops = 0
        self.adds_tried = 0      # numbers the accounts of this program

    # ------------------------------------------------------------ adding

    def add(self, opening=None, answer=None):
        k = self.adds_tried
        self.adds_tried += 1
        if opening is None:
            opening = self.rng.choice([900, 1000, 1500] +
                                      [self.rng.randint(2000, 50000)] * 5)
        acc = own_account(self.prog, k, opening)
        self.add_up_to_the_question(acc)
        self.answer_add(acc, answer or
                        ("n" if self.rng.random() < 0.1 else "y"))

    def add_up_to_the_question(self, acc):
        t = self.t
        t.send(b"1\n")
        t.expect(b"Enter Ac/no. :", raw=False)
        t.send(b"%d\n" % acc.acno)
        t.expect(b"Enter Name :", raw=False)
        t.send(acc.name.encode() + b"\n")
        t.expect(b"Enter Balance: ", raw=False)
        t.send(b"%d\n" % acc.opening)
        t.expect(b"Enter PassWord : ", raw=False)
        t.send(acc.pw.encode() + b"\n")
        text = t.expect(b"Do You Want To create ? (y/n)", raw=False)
        if b"File Does Not Exist" in text:
            self.run.problem("teller %d: File Does Not Exist at an add"
                             % self.prog)

    def answer_add(self, acc, answer, send=True):
        t, run = self.t, self.run
        if send:
            t.send(answer.encode() + b"\n")
        if answer != "y":
            t.menu()
            with run.lock:
                run.declined.append(acc)
            run.count("adds declined")
            return
        text = t.expect(b"Account Not Created", b"Account Created", raw=True)
        if text.endswith(b"Account Not Created"):
            run.problem("teller %d: Account Not Created" % self.prog)
        else:
            acc.creator = self.prog
            with run.lock:
                run.accounts.append(acc)
            if acc.owner == self.prog:
                self.own.append(acc)
            run.changed(self.prog)
            run.count("adds")
        t.send(b"k")
        t.menu()

    # ------------------------------------------------------------ showing

    def show(self, acc):
        t, run = self.t, self.run
        t.send(b"2\n")
        t.expect(b"Enter Your PassWord : ", raw=False)
        t.send(acc.pw.encode() + b"\n")
        text = t.expect(b"Record Not Found", SHOWN, raw=True)
        run.count("lookups")
        m = SHOWN.search(text)
        if not m:
            run.problem("teller %d: account %s not found by a lookup"
                        % (self.prog, acc.pw))
            t.send(b"ab")
        else:
            bal = float(m.group(1))
            acc.seen.append(bal)
            if acc.owner is not None and bal != acc.expected():
                run.problem("teller %d: lookup of own %s shows %r, not %r" %
                            (self.prog, acc.pw, bal, acc.expected()))
            t.send(b"k")
        t.menu()

    # --------------------------------------------------------- withdrawing

    def pick_amount(self):
        r = self.rng.random()
        if r < 0.06:
            return 0
        if r < 0.16:
            return -self.rng.randint(1, 500)
        if r < 0.22:
            return 2000000              # beyond every balance: refused
        return self.rng.randint(1, 3000)

    def withdraw(self, acc, amount=None, answer=None, chaos=None):
        """One withdrawal on `acc`. `chaos`, if given, is called at the key
        that saves instead of sending it; it returns the output after it, or
        None when the program is gone."""
        t, run = self.t, self.run
        amount = self.pick_amount() if amount is None else amount
        answer = answer or ("n" if self.rng.random() < 0.1 else "y")
        t.send(b"3\n")
        t.expect(b"Enter Pin No.: ", raw=False)
        t.send(acc.pw.encode() + b"\n")
        text = t.expect(b"Enter the withdraw amount ", MENU_END, raw=False)
        m = CURRENT.search(text)
        if not m:
            run.problem("teller %d: account %s not offered" %
                        (self.prog, acc.pw))
            return
        seen = float(m.group(1))
        acc.seen.append(seen)
        if acc.owner is not None and seen != acc.expected():
            run.problem("teller %d: own %s shows %r, not %r"
                        % (self.prog, acc.pw, seen, acc.expected()))
        t.send(b"%d\n" % amount)
        text = t.expect(b"(y/n) :", b"yout amount...", raw=None)
        offered = text.endswith(b"(y/n) :")
        if offered != (seen > 1000 and seen > amount):
            run.problem("teller %d: balance rule: %r, %r, offered %r"
                        % (self.prog, seen, amount, offered))
        if not offered:
            run.count("withdrawals refused by the balance rule")
            t.send(b"k")
            t.menu()
            return
        t.send(answer.encode() + b"\n")
        t.expect(b"", raw=True)
        if answer != "y":
            run.count("withdrawals answered n")
            t.send(b"k")
            t.menu()
            return
        if chaos:
            acc.pending = [(seen, amount)]
            text = chaos(acc, seen, amount)
            if text is None:
                return
            acc.pending = []
        else:
            t.send(b"k")
            text = t.expect(NOT_SAVED, UNSURE, b"Deducted from acc.",
                            raw=True)
        run.changed(self.prog)
        m = DEDUCTED.search(text)
        if m:
            if m.group(1) != b"%d" % amount:
                run.problem("teller %d: told %r deducted, typed %d"
                            % (self.prog, m.group(1), amount))
            if amount != 0:
                acc.edges.append((seen, amount))
            run.count("deductions announced" +
                      (" (0)" if amount == 0 else
                       " (negative)" if amount < 0 else " (positive)"))
        elif text.endswith(NOT_SAVED):
            acc.conflicts.append(seen)
            run.count("conflicts (Change Not Saved)")
            gave_up = (chaos == self.stop_at_the_lock and
                       run.stop_figures[1] >= LOCK_WAIT_SECONDS - 2)
            if acc.owner is not None and not gave_up:
                run.problem("teller %d: save on own %s not saved"
                            % (self.prog, acc.pw))
        else:
            run.problem("teller %d: %r" % (self.prog, text[-60:]))
        t.send(b"k")
        t.menu()

    # ------------------------------------------------------------ breaking

    def kill_inside_save(self, acc, seen, amount):
        """Kills the program at the fsync of its scratch file, inside the
        lock; without strace, right after the key that saves."""
        t, run = self.t, self.run
        tracer = None
        if shutil.which("strace"):
            tracer = subprocess.Popen(
                ["strace", "-qq", "-o", "/dev/null", "-p", str(t.pid),
                 "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGKILL"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t.until(lambda: tracer.poll() is not None or
                    status_field(t.pid, "TracerPid") == str(tracer.pid),
                    "strace attaching")
            if tracer.poll() is not None:
                tracer = None           # not allowed to trace here
        try:
            t.send(b"k")
            if tracer is None:
                os.kill(t.pid, signal.SIGKILL)
            status = t.finish()
            if tracer:
                tracer.wait(timeout=driver.TIMEOUT)
        finally:
            if tracer and tracer.poll() is None:
                tracer.kill()
                tracer.wait()
        if status != -signal.SIGKILL:
            raise AssertionError("teller %d ended with %r" % (self.prog,
                                                              status))
        run.killed_where = "at its scratch file's fsync (strace)" if tracer \
            else "right after the key that saves"
        if tracer:
            acc.pending = []            # known not saved
            if DEDUCTED.search(t.out[t.mark:]):
                run.problem("teller %d: announced before it saved"
                            % self.prog)
        else:
            acc.pending = [(seen, amount)]
            self.own.remove(acc)        # its balance is no longer known
        run.count("programs killed")
        # Started again while the others work: its start-up settling meets
        # their saves (and perhaps the scratch file the kill left).
        run.count("scratch files left by the kill, seen at the restart",
                  os.path.exists(os.path.join(run.dir, "atm1.txt")))
        self.t = Teller.spawn(run.dir, self.prog)
        with run.lock:
            run.tellers.append(self.t)
        self.t.menu()
        run.count("programs started during the run")
        run.chaos_done()
        return None

    def stop_at_the_lock(self, acc, seen, amount):
        """Holds the lock file, lets the program wait for it to save, and
        stops it while it waits: a teller stopped there holds nothing, so
        the others go on; continued, it saves."""
        t, run = self.t, self.run
        # fcntl's number on the program's architecture; where it is not
        # known, the stop is sent without waiting for the call.
        numbers = driver.SYSCALLS.get(driver.elf_machine(t.pid), {})
        fcntl_call = numbers.get("fcntl")
        fd = os.open(os.path.join(run.dir, "atm.lck"), os.O_RDWR | os.O_CREAT,
                     0o600)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, driver.WRITE_LOCK)
            t.send(b"k")
            if fcntl_call is not None:
                t.until(lambda: syscall_number(t.pid) == fcntl_call,
                        "waiting for the lock")
            if int(status_field(t.pid, "SigBlk"), 16) & SIGTSTP_BIT:
                run.problem("teller %d: stops held back while it waits"
                            % self.prog)
            os.kill(t.pid, signal.SIGTSTP)
            t.until(lambda: state(t.pid) == "T", "the stop")
        finally:
            os.close(fd)
        stopped_at = time.time()
        data = read(os.path.join(run.dir, "atm.txt"))
        mine = [data[i:i + 50] for i in range(0, len(data), 50)
                if data[i:i + 42] == acc.head]
        if len(mine) != 1 or mine[0] != record(acc.acno, acc.pw, acc.name,
                                               seen):
            run.problem("teller %d: stopped while it waited, yet saved"
                        % self.prog)
        if DEDUCTED.search(t.out[t.mark:]):
            run.problem("teller %d: announced before it saved" % self.prog)
        before = run.others_changes(self.prog)
        t.until(lambda: run.others_changes(self.prog) >= before + 3 or
                run.failed.is_set(), "three changes by others")
        run.stop_figures = (run.others_changes(self.prog) - before,
                            time.time() - stopped_at)
        os.kill(t.pid, signal.SIGCONT)
        run.count("programs stopped")
        run.chaos_done()
        # Stopped past the wait's bound, it gives up: nothing saved.
        return t.expect(NOT_SAVED, UNSURE, b"Deducted from acc.", raw=True)

    # ---------------------------------------------------------------- loop

    def race(self, acc):
        """Up to the key that saves a withdrawal of 4500 from the race
        account (5000), then waits for the others."""
        t = self.t
        t.send(b"3\n")
        t.expect(b"Enter Pin No.: ", raw=False)
        t.send(acc.pw.encode() + b"\n")
        t.expect(b"Enter the withdraw amount ", raw=False)
        t.send(b"%d\n" % RACE_AMOUNT)
        t.expect(b"(y/n) :", raw=False)
        t.send(b"y\n")
        t.expect(b"", raw=True)

    def race_result(self, acc):
        t = self.t
        text = t.expect(NOT_SAVED, UNSURE, b"Deducted from acc.", raw=True)
        self.run.changed(self.prog)
        t.send(b"k")
        t.menu()
        if DEDUCTED.search(text):
            acc.edges.append((RACE_OPENING, RACE_AMOUNT))
            return True
        if not text.endswith(NOT_SAVED):
            self.run.problem("teller %d: race: %r" % (self.prog, text[-60:]))
        return False

    def work(self):
        run = self.run
        while run.going() and self.ops < MAX_OPS:
            self.ops += 1
            chaos = None
            if self.ops == CHAOS_AT and self.prog == KILLED:
                chaos = self.kill_inside_save
            elif self.ops == CHAOS_AT and self.prog == STOPPED:
                chaos = self.stop_at_the_lock
            if len(self.own) < 2:
                self.add(opening=self.rng.randint(5000, 50000), answer="y")
            elif chaos:
                # An own account: no other program changes it, so its save
                # always gets as far as the scratch file's fsync.
                acc = max(self.own, key=Account.expected)
                self.withdraw(acc, amount=100, answer="y", chaos=chaos)
            else:
                r = self.rng.random()
                if r < 0.2 and self.adds_tried < 999:
                    self.add()
                elif r < 0.35:
                    self.show(self.rng.choice(self.own + self.shared))
                elif r < 0.65:
                    self.withdraw(self.rng.choice(self.shared))
                else:
                    self.withdraw(self.rng.choice(self.own))
            run.count("operations")
        self.t.send(b"5\n")
        status = self.t.finish()
        if status != 0:
            run.problem("teller %d ended with %r" % (self.prog, status))


class Stress(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="teller-stress-")
        self.tellers = []

    def tearDown(self):
        for t in self.tellers:
            t.close()
            if getattr(t, "popen", None) and t.popen.returncode is None:
                t.popen.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_several_tellers_on_one_folder(self):
        self.assertTrue(3 <= PROGRAMS < 30)   # account numbers below 30000
        run = Run(self.dir, self.tellers)
        race = shared_account(SHARED, RACE_OPENING)
        shared = [shared_account(j, 1000000) for j in range(SHARED)]
        for p in range(PROGRAMS):
            self.tellers.append(Teller(self.dir, p,
                                       job_control=(p == STOPPED)))
        workers = [Worker(run, t, shared) for t in list(self.tellers)]
        for t in self.tellers:
            t.menu()

        # On an empty folder, all at the question of a first add (the first
        # to get there made the data file); then all answer at once.
        for w in workers:
            w.adds_tried = 1
            w.first = own_account(w.prog, 0, w.rng.randint(5000, 50000))
            w.add_up_to_the_question(w.first)
        for w in workers:
            w.t.send(b"y\n")
        for w in workers:
            w.answer_add(w.first, "y", send=False)
        self.assertEqual(run.problems, [])
        # The shared accounts, made by one of the programs.
        for acc in shared + [race]:
            workers[-1].add_up_to_the_question(acc)
            workers[-1].answer_add(acc, "y")
        self.assertEqual(run.problems, [])

        # All at the key that saves, on the same balance; then all at once.
        for w in workers:
            w.race(race)
        for w in workers:
            w.t.send(b"k")
        winners = sum(w.race_result(race) for w in workers)
        self.assertEqual(winners, 1, "deductions announced from one balance")
        run.count("conflicts (Change Not Saved)", PROGRAMS - 1)
        run.count("deductions announced (positive)", 1)

        errors = []

        def work(w):
            try:
                w.work()
            except BaseException as e:     # reported below, with the others
                errors.append("teller %d: %r" % (w.prog, e))
                run.failed.set()
        threads = [threading.Thread(target=work, args=(w,)) for w in workers]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        elapsed = time.time() - run.start
        self.assertEqual(errors, [])
        self.assertEqual(run.problems, [])

        # A scratch file may be left only by the program killed in its save;
        # a start settles it without touching the data file.
        data = read(os.path.join(self.dir, "atm.txt"))
        left = os.path.exists(os.path.join(self.dir, "atm1.txt"))
        if left:
            self.assertIsNotNone(run.killed_where)
        run.count("scratch files left at the end (by the kill)", left)
        run.count("programs that ended with choice 5",
                  sum(t.status == 0 for t in self.tellers))
        p = subprocess.run([driver.TELLER], input=b"5\n", cwd=self.dir,
                           stdout=subprocess.DEVNULL, timeout=driver.TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.dir)), ["atm.lck", "atm.txt"])
        self.assertEqual(read(os.path.join(self.dir, "atm.txt")), data)
        self.assertEqual(read(os.path.join(self.dir, "atm.lck")), b"")

        # The file against what every user was told: each account told
        # created there once and in its program's order, none declined,
        # every record whole and one that was created, every balance its
        # opening less the announced deductions, chained.
        told = ledger.Ledger()
        told.accounts, told.refused = run.accounts, run.declined
        wrong, details = ledger.check(told, data)
        losses = sum(wrong[what] for what in (
            "accounts told created but missing",
            "accounts there more than once", "wrong balances"))
        self.assertEqual(+wrong, collections.Counter(), "\n".join(details))
        # What each user was shown, against what the others were told.
        for a in run.accounts:
            held = {a.opening} | {s - x for s, x in a.edges}
            held |= {s - x for s, x in a.pending}
            self.assertTrue(set(a.seen) <= held,
                            "%s: shown %r, never held" % (a.pw, a.seen))
            for s in a.conflicts:
                self.assertIn(s, {x for x, _ in a.edges} |
                              {p for p, _ in a.pending},
                              "%s: not saved, yet unchanged" % a.pw)

        f = run.figures
        print("\nstress: %d programs on one folder, %.1f s, seed %d"
              % (PROGRAMS, elapsed, SEED), file=sys.stderr)
        for what in sorted(f):
            print("  %-52s %d" % (what, f[what]), file=sys.stderr)
        print("  %-52s %d" % ("accounts in the file", len(data) // 50),
              file=sys.stderr)
        print("  %-52s %s" % ("killed", run.killed_where), file=sys.stderr)
        if run.stop_figures:
            print("  %-52s %d changes by others in %.2f s"
                  % ("while one was stopped", *run.stop_figures),
                  file=sys.stderr)
        print("  %-52s %d" % ("losses", losses), file=sys.stderr)

    def test_lock_file_removed_again_and_again(self):
        # A clean-up job removes atm.lck every few milliseconds while
        # several programs add accounts (piped input, one program after
        # another per worker): each add either finds that its lock is no
        # longer the lock file's and says "Account Not Created", or its
        # account is in the file; every account told created is there
        # once, and none told not created is. Bounded by REMOVAL_SECONDS.
        lock = os.path.join(self.dir, "atm.lck")
        stop = threading.Event()
        told = collections.defaultdict(list)   # password: messages
        errors, removals = [], [0]

        def remove():
            while not stop.wait(0.003):
                try:
                    os.unlink(lock)
                    removals[0] += 1
                except FileNotFoundError:
                    pass

        def add(prog):
            try:
                for run in itertools.count():
                    if stop.is_set():
                        return
                    pws = [b"r%dn%d" % (prog, run * 10 + k) for k in range(10)]
                    script = b"".join(b"1\n%d\n%d\n%s\ny\n"
                                      % (prog, 1000 + k, pw)
                                      for k, pw in enumerate(pws)) + b"5\n"
                    out = subprocess.run(
                        [driver.TELLER], input=script, cwd=self.dir,
                        capture_output=True, timeout=driver.TIMEOUT).stdout
                    said = re.findall(rb"Account (?:Not )?Created", out)
                    if len(said) != len(pws):
                        errors.append("program %d: %r" % (prog, out[-200:]))
                        return
                    for pw, message in zip(pws, said):
                        told[pw].append(message)
            except BaseException as e:
                errors.append("program %d: %r" % (prog, e))
        threads = [threading.Thread(target=remove)]
        threads += [threading.Thread(target=add, args=(p,))
                    for p in range(PROGRAMS)]
        for th in threads:
            th.start()
        time.sleep(REMOVAL_SECONDS)   # the length of the run, not a wait
        stop.set()
        for th in threads:
            th.join(driver.TIMEOUT)
        self.assertEqual(errors, [])
        data = read(os.path.join(self.dir, "atm.txt"))
        self.assertEqual(len(data) % 50, 0)
        found = collections.Counter(data[i + 2:i + 12].rstrip(b"\0")
                                    for i in range(0, len(data), 50))
        created = {pw for pw, m in told.items() if m == [b"Account Created"]}
        refused = set(told) - created
        missing = [pw for pw in created if found[pw] == 0]
        self.assertEqual([pw for pw in created if found[pw] > 1], [])
        self.assertEqual([pw for pw in refused if found[pw]], [])
        self.assertEqual(sum(found.values()), len(created) - len(missing))
        print("\nstress: atm.lck removed %d times in %.1f s under %d "
              "programs: %d accounts created, %d refused, %d lost"
              % (removals[0], REMOVAL_SECONDS, PROGRAMS, len(created),
                 len(refused), len(missing)), file=sys.stderr)
        # None is lost, not even by an add whose lock file is removed
        # between its last check and its write while another teller makes
        # a fresh one and appends: the data file's own lock keeps the two
        # apart (with the lock file's lock alone, about one loaded run in 25
        # lost an account).
        self.assertEqual(missing, [])


if __name__ == "__main__":
    # LeakSanitizer cannot run under ptrace; the sanitizer build runs here too.
    os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = [driver.TELLER]
    unittest.main(verbosity=1)
