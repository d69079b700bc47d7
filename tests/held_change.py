# SPDX-License-Identifier: MIT
"""A change held at its call while the lock file is taken away and another
teller makes a change of its own, with each user's messages checked
against the final file: the rows that tests/tellers_test.py runs in one
folder and tests/netfs_test.py across two mounts of one shared file
system (HeldChangeRows, a mixin of unittest.TestCase); and the dialogue
with a teller on a terminal that both drive it through (Dialogue).

Each test's __main__ sets driver.PROGRAM before the tests run.
"""
import collections
import itertools
import os
import shutil

import driver
from driver import CLEAR, MENU, Terminal, wait_until
from records import accounts, record

# What the program tells the user, on a terminal.
DEDUCTED = b"Amount Rs. %d is Deducted from acc."
NOT_SAVED = b"\r\nChange Not Saved: Accounts Kept As Before"
ASK = b"Are You Sure To withdraw .... (y/n) :"
CREATED = b"y\nAccount Created"
# A wait for another teller's lock that lasts a second, on the screen: the
# notice, and as the wait ends, its erasure (the cursor back at its start).
NOTICE = b"Waiting For Another Teller..."
ERASED = b"\b" * len(NOTICE) + b" " * len(NOTICE) + b"\b" * len(NOTICE)
WAIT_SHOWN = NOTICE + ERASED

# How long strace holds a program as it enters the call that makes its
# change: the other teller's whole change fits well inside it.
DELAY_SECONDS = 3
DELAY_NUMBERS = itertools.count()


def delaying_strace(log, call, nth=1):
    """strace, to hold the program it runs for DELAY_SECONDS as it enters
    its `nth` `call` on atm.txt (in the folder it starts in), that call
    alone written to `log`. strace tells the terminal, before the menu,
    the path it resolved the name to. LeakSanitizer cannot run under
    ptrace: a sanitizer build's leak check is left out of the traced run."""
    return [shutil.which("strace"), "-D", "-qq", "-o", log, "-P", "atm.txt",
            "-E", "ASAN_OPTIONS=detect_leaks=0",
            "-e", "trace=" + call,
            "-e", "inject=%s:delay_enter=%d:when=%d"
            % (call, DELAY_SECONDS * 1000000, nth)]


def inside(log, call):
    """Whether strace's `log` ends inside `call`: strace writes the call's
    line as the program enters it, ahead of any delay, and ends the line
    with its result only once the call has returned."""
    try:
        with open(log) as f:
            return f.read().rsplit("\n", 1)[-1].startswith(call + "(")
    except OSError:
        return False


def answered(t):
    """Whether the program on `t` has read all that was sent to it and waits
    for more."""
    try:
        return (driver.bytes_read(t.pid) >= t.sent and
                driver.waiting_for_input(t.pid))
    except OSError:
        return False


class Dialogue:
    """The steps of an add and a withdrawal at a terminal, each checked
    against what the program shows (a mixin of unittest.TestCase)."""

    def to_question(self, t, acno=b"7", name=b"New One", opening=b"300",
                    pw=b"pn", on_screen=True):
        """An add from the menu up to its question "(y/n)" (seen there
        unless standard output is not the terminal)."""
        t.send(b"1\n")
        t.wait_read()
        for line in (acno, name, opening):
            t.send(line + b"\n")
            t.wait_read(echo=line != opening)
        t.send(pw + b"\n")
        shown = t.wait_read()
        if on_screen:
            self.assertTrue(shown.endswith(b"(y/n)"))

    def to_amount(self, t, pin):
        """Withdrawal up to the amount prompt of the first record with
        `pin`; the data file has been opened and that record read."""
        t.send(b"3\n")
        t.wait_read(echo=False)
        t.send(pin + b"\n")
        self.assertTrue(t.wait_read().endswith(b"Enter the withdraw amount "))

    def confirm(self, t, amount):
        """From the amount prompt to the key wait after "y"."""
        t.send(b"%d\n" % amount)
        self.assertTrue(t.wait_read().endswith(ASK))
        t.send(b"y\n")
        t.wait_key()

    def told(self, t):
        """Presses the key after "y"; returns what the user is told before
        the next key wait, and returns to the menu."""
        t.send(b"k")
        shown = t.wait_key()
        t.send(b"k")
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        return shown


# Two users: the account each adds, and the one each withdraws from (by its
# password) with the amount taken.
User = collections.namedtuple("User", "acno pw name opening pin amount")
FIRST = User(11, b"pa", b"Teller A", 1100, b"s01", 100)
SECOND = User(12, b"pb", b"Teller B", 1200, b"s02", 200)

# The held teller's change, the other's, and what the other is told.
ROWS = (("add", "add", CREATED),
        ("withdraw", "add", CREATED),
        ("add", "withdraw", DEDUCTED % SECOND.amount),
        ("withdraw", "withdraw", NOT_SAVED))


class HeldChangeRows(Dialogue):
    """Teller A is held by strace as it enters the call that makes its
    change, after its last look at the lock file: an add as it writes its
    record, a withdrawal's save as it renames its scratch file over
    atm.txt. Meanwhile atm.lck is removed and teller B makes a change of
    its own, taking a fresh lock file: an add, or a withdrawal from another
    account. The data file's own lock keeps the two apart: B waits for A
    and then makes its change on what A left, or, a save meeting A's
    scratch file, saves nothing. Each user must be told what is true: the
    file holds every account told created and every deduction told
    deducted, and nothing else changed.

    The steps on the folder itself go through on_folder(), which a test of
    a shared file system bounds."""

    def on_folder(self, what, fn):
        """fn(), a step on the folder (`what` names it)."""
        return fn()

    def held_change_rows(self, folder_a, folder_b, b_waits):
        """Every row, A in `folder_a` and B in `folder_b` (one folder, or
        one shared folder through two mounts); b_waits(pid) is true while
        B waits for a lock."""
        for held, other, other_told in ROWS:
            with self.subTest(held=held, other=other):
                terminals = []
                try:
                    self.change_beside_a_held_one(
                        held, other, other_told, folder_a, folder_b, b_waits,
                        terminals)
                finally:
                    for t in terminals:
                        t.close(driver.TIMEOUT)
                    self.on_folder("clearing the folder",
                                   lambda: clear(folder_a))

    def change_beside_a_held_one(self, held, other, other_told, folder_a,
                                 folder_b, b_waits, terminals):
        start = b"".join(record(n, "s%02d" % n, "Holder %d" % n, 5000 + n)
                         for n in range(1, 11))
        data_file = os.path.join(folder_a, "atm.txt")
        self.on_folder("writing the data file",
                       lambda: write_file(data_file, start))
        call = "pwrite64" if held == "add" else "renameat"
        log = "%s.delay-%d.log" % (folder_a, next(DELAY_NUMBERS))
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        a = Terminal(folder_a,
                     argv=delaying_strace(log, call) + driver.PROGRAM)
        terminals.append(a)
        self.assertTrue(a.wait_read().endswith(MENU))
        b = Terminal(folder_b)
        terminals.append(b)
        self.assertTrue(b.wait_read().endswith(MENU))
        changes = ((a, held, FIRST), (b, other, SECOND))
        answers = [self.up_to_the_change(*c) for c in changes]
        marks = [len(a.out), len(b.out)]
        a.send(answers[0])
        wait_until(lambda: inside(log, call), "held as it enters " + call)
        self.on_folder("removing atm.lck", lambda: os.unlink(
            os.path.join(folder_a, "atm.lck")))
        b.send(answers[1])
        # The second change made, or waiting for the held one to end.
        wait_until(lambda: answered(b) or b_waits(b.pid),
                   "the second change made or waiting")
        self.assertTrue(inside(log, call), "the held teller's %d s ran out "
                        "before the other change was made" % DELAY_SECONDS)
        for t in (a, b):
            t.wait_key(all_read=True)
        told = [a.out[marks[0]:], b.out[marks[1]:].replace(WAIT_SHOWN, b"")]
        for t in (a, b):
            t.send(b"k")
            t.wait_read()
        for t in (a, b):
            t.send(b"5\n")
            self.assertEqual(t.finish(), 0)
        self.assertFalse(self.on_folder("looking for atm1.txt", lambda: (
            os.path.lexists(os.path.join(folder_a, "atm1.txt")))))
        expected = accounts(start)
        for (_, op, user), said in zip(changes, told):
            if op == "add" and said == CREATED:
                expected.append((user.acno, user.pw, user.name,
                                 float(user.opening)))
            elif op == "withdraw" and said == DEDUCTED % user.amount:
                n = next(i for i, e in enumerate(expected)
                         if e[1] == user.pin)
                expected[n] = expected[n][:3] + (expected[n][3] -
                                                 user.amount,)
        data = self.on_folder("reading the data file",
                              lambda: read_file(data_file))
        self.assertEqual(len(data) % 50, 0)
        self.assertEqual(sorted(accounts(data)), sorted(expected),
                         "told %r" % told)
        success = CREATED if held == "add" else DEDUCTED % FIRST.amount
        self.assertEqual(told, [success, other_told])

    def up_to_the_change(self, t, op, user):
        """Takes `t` to the last prompt before `user`'s change `op` (an add
        or a withdrawal); returns the answer that makes it."""
        if op == "add":
            self.to_question(t, b"%d" % user.acno, user.name,
                             b"%d" % user.opening, user.pw)
            return b"y\n"
        self.to_amount(t, user.pin)
        self.confirm(t, user.amount)
        return b"k"


def clear(folder):
    """Removes the lock file and the scratch file a row may leave."""
    for name in ("atm.lck", "atm1.txt"):
        if os.path.lexists(os.path.join(folder, name)):
            os.unlink(os.path.join(folder, name))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
