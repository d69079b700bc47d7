#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests: the real teller program, driven through a pseudo-terminal
and through pipes and files.

Usage: e2e_test.py [--emulator=COMMAND] PATH_TO_TELLER PATH_TO_MAXRSS

With --emulator the program (and maxrss) is run through that command, e.g.
qemu-aarch64 for an arm64 build on an x86-64 machine.
"""
import os
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import driver
from driver import (CLEAR, CLOSED, MENU, Terminal, bytes_read, wait_until,
                    waiting_for_input)
from records import balances, record

MAXRSS = None
EMULATOR = []   # the command that runs the build's executables
INVALID = b"\r\n\r\nEnter Valid Choice"
PIN = b"Enter Pin No.: "
SURE = b"Are You Sure To withdraw .... (y/n) :"
ADDED = (b"Enter Ac/no. :Enter Name :Enter Balance: Enter PassWord : "
         b"\r\n\r\n Do You Want To create ? (y/n)Account Created")
NOT_FOUND = b"Enter Your PassWord : Record Not Found"


def offer(bal):
    return (b"\r\n\tCurrent Balance is : " + bal +
            b"\r\n\r\nEnter the withdraw amount ")


def deducted(amount):
    return b"Amount Rs. " + amount + b" is Deducted from acc."


def shown_name(name):
    return b"Your Name Is : " + name + b"\r\n\r\n\t\tYour Current Balance"


# Names as stored, and as shown: control bytes but tab become '?'.
NAMES = [
    (b"\x1b]0;owned\x07", b"?]0;owned?"),
    (b"\x1b[2J\x1b[31mred", b"?[2J?[31mred"),
    (b"\x01\x08\n\r\x1a\x1f\x7f", b"???????"),
    (b"a\tb", b"a\tb"),
    (b"caf\xc3\xa9 \x9b\xff", b"caf\xc3\xa9 \x9b\xff"),
    (b" !~", b" !~"),
]


class Folder(unittest.TestCase):
    """Each test runs in a fresh folder of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="teller-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def get(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def piped(self, data, limit=None, output=None):
        """Runs with standard input from `data` and output to a pipe, in a new
        session (no terminal for the screen clearing to reach). `output`
        sends standard output elsewhere instead: "closed pipe" (a pipe
        whose reading end is closed), CLOSED (no standard output at all) or
        the path of a file to write."""
        def prepare():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            if output == CLOSED:
                os.close(1)
        if output is None:
            p = subprocess.run(driver.PROGRAM, input=data,
                               stdout=subprocess.PIPE, cwd=self.dir,
                               start_new_session=True, preexec_fn=prepare,
                               timeout=driver.TIMEOUT)
            return p.stdout, p.returncode
        if output == "closed pipe":
            r, w = os.pipe()
            os.close(r)
        else:
            w = os.open(os.devnull if output == CLOSED else output, os.O_WRONLY)
        try:
            p = subprocess.run(driver.PROGRAM, input=data, stdout=w,
                               cwd=self.dir, start_new_session=True,
                               preexec_fn=prepare, timeout=driver.TIMEOUT)
        finally:
            os.close(w)
        return b"", p.returncode


class Piped(Folder):
    """Redirected input and output: byte for byte."""

    def test_menu_choices(self):
        cases = [
            (b"5\n", MENU),
            (b"", MENU),                      # end of input: as choice 5
            (b"4\n5\n", MENU * 2),
            (b"0\n6\n-1\n5\n", (MENU + INVALID) * 3 + MENU),
            (b"abc\n5\n", MENU + INVALID + MENU),
            (b"08\n5\n", (MENU + INVALID) * 2 + MENU),  # 0, then the 8 left
            (b"4 4 5\n", MENU * 3),
            (b"4\n\x1a5\n", MENU * 2),        # byte 26 ends the input
        ]
        for data, expected in cases:
            with self.subTest(data=data):
                out, rc = self.piped(data)
                self.assertEqual(rc, 0)
                self.assertEqual(out, expected)
        self.assertEqual(os.listdir(self.dir), [])  # choice 4 opens no file

    def test_leading_blanks_and_letters_behind_a_choice(self):
        out, rc = self.piped(b"   3\n5\n")
        self.assertEqual(out, MENU + b"Enter Pin No.: File Does Not Exist" +
                         MENU)
        self.assertEqual(self.get("atm.txt"), b"")
        # 3 followed by letters: the letters are the PIN, taken at once.
        self.put("atm.txt", record(1, "abc", "A", 2000))
        out, rc = self.piped(b"3abc\n100\ny\n5\n")
        self.assertIn(b"Current Balance is : 2000", out)
        self.assertEqual(balances(self.get("atm.txt")), [1900])

    def test_add_with_redirected_streams(self):
        # One read takes in the whole script, so the name line finds nothing
        # left on standard input and the name stays as it was (empty); the
        # balance entry then meets the name and is asked again.
        script = b"1\n123\nJohn Smith\n5000\nsecret\ny\n5\n"
        out, rc = self.piped(script)
        self.assertEqual(rc, 0)
        self.assertEqual(out, MENU + b"Enter Ac/no. :Enter Name :"
                         b"Enter Balance: Enter Balance: Enter PassWord : "
                         b"\r\n\r\n Do You Want To create ? (y/n)"
                         b"Account Created" + MENU)
        self.assertEqual(self.get("atm.txt"), record(123, "secret", "", 5000))
        # 65537 wraps to choice 1.
        out, rc = self.piped(b"65537\n7\n\n1\nab\nn\n5\n")
        self.assertEqual(len(self.get("atm.txt")), 50)

    def test_read_shows_the_record(self):
        self.put("atm.txt", record(10, "x", "Other", 1) +
                 record(-5, "pin", "Jane Roe", 1234.5678) +
                 record(26, "pin", "Later", 2))
        out, rc = self.piped(b"2\npin\n5\n")
        self.assertEqual(out, MENU + b"Enter Your PassWord : \r\n\r\n\t\t"
                         b"Account Number : -5\r\n\r\n\t\tYour Name Is : "
                         b"Jane Roe\r\n\r\n\t\tYour Current Balance: "
                         b"1234.5678" + MENU)
        out, rc = self.piped(b"2\nnobody\n5\n")
        self.assertEqual(out, MENU + b"Enter Your PassWord : Record Not Found"
                         + MENU)

    def test_damaged_balances_and_partial_record(self):
        inf, nan = float("inf"), float("nan")
        self.put("atm.txt", record(1, "a", "A", inf) + record(2, "b", "B", nan)
                 + b"\x01\x02partial")
        out, _ = self.piped(b"2\na\n")
        self.assertTrue(out.endswith(b"Balance: inf" + MENU))
        out, _ = self.piped(b"2\nb\n")
        self.assertTrue(out.endswith(b"Balance: nan" + MENU))
        out, _ = self.piped(b"3\nb\n5\ny\n5\n")  # nan is not above 1000
        self.assertIn(b"sorry Balance is less than yout amount...", out)
        data = self.get("atm.txt")
        self.assertEqual(len(data), 109)      # nothing changed, nothing saved
        self.assertEqual(data[:42], record(1, "a", "A", 0)[:42])

    def test_withdrawal_changes_only_its_record_in_the_real_file(self):
        # The balance rule itself is the unit tests' table.
        cases = [
            (5000.0, b"1500", 3500.0, b"Amount Rs. 1500 is Deducted"),
            (1000.0, b"1", 1000.0, b"sorry Balance is less than yout"),
        ]
        for bal, amount, after, shown in cases:
            with self.subTest(bal=bal, amount=amount):
                others = record(1, "o", "First", 9) + record(3, "o", "Third", 9)
                self.put("atm.txt", others[:50] + record(2, "pin", "B", bal) +
                         others[50:])
                out, rc = self.piped(b"3\npin\n" + amount + b"\ny\n5\n")
                self.assertIn(shown, out)
                data = self.get("atm.txt")
                self.assertEqual(balances(data), [9, after, 9])
                self.assertEqual(data[:50], others[:50])
                self.assertIsNone(self.get("atm1.txt"))

    def test_line_end_bytes_in_records_survive_a_rewrite(self):
        # Account numbers 10, 13 and 26 and a balance of 4106 put LF, CR and
        # Ctrl-Z bytes into the file.
        records = [record(10, "a", "LF", 4106), record(13, "pin", "CR", 4106),
                   record(26, "c", "EOF", 4106)]
        self.put("atm.txt", b"".join(records))
        out, rc = self.piped(b"2\nc\n3\npin\n106\ny\n5\n")
        self.assertIn(b"Account Number : 26\r\n\r\n\t\tYour Name Is : EOF"
                      b"\r\n\r\n\t\tYour Current Balance: 4106", out)
        data = self.get("atm.txt")
        self.assertEqual(data, records[0] + record(13, "pin", "CR", 4000) +
                         records[2])

    def test_empty_data_file(self):
        self.put("atm.txt", b"")
        out, rc = self.piped(b"2\nx\n3\nx\n5\n")
        self.assertEqual(out, MENU + b"Enter Your PassWord : Record Not Found"
                         + MENU + b"Enter Pin No.: " + MENU)
        self.assertEqual(self.get("atm.txt"), b"")
        self.assertIsNone(self.get("atm1.txt"))

    def test_data_file_that_is_a_folder_is_never_replaced(self):
        os.mkdir(self.path("atm.txt"))
        out, rc = self.piped(b"2\npin\n3\npin\n1\n1\nA\n1\np\ny\n5\n")
        self.assertEqual(rc, 0)
        self.assertIn(b"Enter Your PassWord : File Does Not ExistRecord Not "
                      b"Found", out)
        self.assertIn(b"Enter Pin No.: File Does Not Exist" + MENU, out)
        self.assertIn(b"File Does Not Exist\r\n\r\n Do You Want To create ? "
                      b"(y/n)Account Not Created", out)
        self.assertTrue(os.path.isdir(self.path("atm.txt")))
        self.assertIsNone(self.get("atm1.txt"))

    def test_append_beyond_the_file_size_limit_changes_nothing(self):
        before = record(1, "a", "A", 1) + record(2, "b", "B", 2)
        self.put("atm.txt", before)
        out, rc = self.piped(b"1\n3\nC\n3\nc\ny\n5\n", limit=120)
        self.assertEqual(rc, 0)
        self.assertIn(b"Account Not Created", out)
        self.assertEqual(self.get("atm.txt"), before)

    def test_lost_output_ends_with_status_1_and_the_changes_made(self):
        # The program goes on as the script says, whether or not its output
        # can be written; at its end (choice 5 or the end of the input) the
        # status tells whether any of it was lost. No file it opens is
        # written the dialogue: a closed standard output is held by
        # /dev/null.
        add = b"1 7 1500 pw y\n1 8 2500 pin y\n3 pin 500 y\n2 pw\n"
        cases = [
            ("a pipe closed at the other end", "closed pipe", b"5\n", 1),
            ("a full device", "/dev/full", b"", 1),
            ("closed", CLOSED, b"5\n", 1),
            ("closed, at the end of the input", CLOSED, b"", 1),
            ("a device that takes every byte", os.devnull, b"5\n", 0),
        ]
        for name, output, end, status in cases:
            with self.subTest(name):
                for f in os.listdir(self.dir):
                    os.remove(self.path(f))
                _, rc = self.piped(add + end, output=output)
                self.assertEqual(rc, status)
                self.assertEqual(self.get("atm.txt"),
                                 record(7, "pw", "", 1500) +
                                 record(8, "pin", "", 2000))
                self.assertEqual(self.get("atm.lck"), b"")

    def test_leftover_scratch_file_is_settled_at_start(self):
        two = record(1, "a", "A", 1) + record(2, "b", "B", 2)
        self.put("atm1.txt", two + b"xyz")          # data file missing
        self.piped(b"5\n")
        self.assertEqual(self.get("atm.txt"), two)
        self.assertIsNone(self.get("atm1.txt"))
        self.put("atm1.txt", two[:50])              # data file is whole
        self.piped(b"5\n")
        self.assertEqual(self.get("atm.txt"), two)
        self.assertIsNone(self.get("atm1.txt"))

    def test_huge_sparse_file_with_flat_memory(self):
        def run(data):
            """The run's result and its peak memory in KiB."""
            p = subprocess.run(EMULATOR + [MAXRSS] + driver.PROGRAM,
                               input=data, capture_output=True, cwd=self.dir,
                               start_new_session=True, timeout=120)
            return p, int(p.stderr.split()[-1])
        limit = 16 * 1024
        if EMULATOR:
            # The peak is the emulator's: the limit is counted from its peak
            # in a run that only starts and ends.
            limit += run(b"5\n")[1]
        count = (3 << 30) // 50 + 1                  # past 3 GiB
        with open(self.path("atm.txt"), "wb") as f:
            f.truncate(count * 50)
            f.seek(count * 50)
            f.write(record(77, "last", "At The End", 42))
        p, peak = run(b"2\nlast\n5\n")
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"Account Number : 77", p.stdout)
        self.assertLess(peak, limit)


class PipedEdges(Folder):
    """The end of input, keys, amounts, names and non-blocking input, with
    redirected streams."""

    def test_entries_taken_in_before_the_end_are_used(self):
        # The first read takes in the whole script, so the name line meets
        # the end at once; every entry the formatted reader holds is still
        # used, the withdrawal's included.
        out, rc = self.piped(b"1\n1\n5000\nab\ny\n3\nab\n1\ny\n5\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, MENU + ADDED + MENU + PIN + offer(b"5000") +
                         SURE + deducted(b"1") + MENU)
        self.assertEqual(self.get("atm.txt"), record(1, "ab", "", 4999))

    def test_withdrawal_stops_where_an_entry_meets_the_end(self):
        two = record(1, "ab", "A", 5000) + record(2, "ab", "B", 5000)
        cases = [
            (b"3\nab", PIN, [5000, 5000]),            # the PIN runs into it
            (b"3\nab\n", PIN + offer(b"5000"), [5000, 5000]),
            (b"3\nab\n100\n", PIN + offer(b"5000") + SURE, [5000, 5000]),
            (b"3\nab\n100\ny\n", PIN + offer(b"5000") + SURE +
             deducted(b"100") + offer(b"5000"), [4900, 5000]),
            (b"3\nab\n100\ny\n200", PIN + offer(b"5000") + SURE +
             deducted(b"100") + offer(b"5000") + SURE, [4900, 5000]),
            (b"3\nab\n100\ny\x1a200\ny\n", PIN + offer(b"5000") + SURE +
             deducted(b"100") + offer(b"5000"), [4900, 5000]),
        ]
        for script, shown, after in cases:
            with self.subTest(script=script):
                self.put("atm.txt", two)
                out, rc = self.piped(script)
                self.assertEqual(rc, 0)
                self.assertEqual(out, MENU + shown + MENU)
                self.assertEqual(balances(self.get("atm.txt")), after)

    def test_a_key_wait_takes_one_whole_character(self):
        # The formatted reader takes in the first 512 bytes; the two key
        # waits after "Record Not Found" read what follows directly.
        self.put("atm.txt", b"")
        head = b"2\nnobody".ljust(512)
        cases = [
            b"\xc3\xa9k",                  # e acute, then k
            b"\xe2\x82\xack",              # euro sign
            b"\xf0\x9f\x98\x80k",          # an emoji
            b"\xc3\xa9\xe2\x82\xac",        # two characters, two keys
            b"\xa9k",                      # a stray continuation byte
            b"\xc3k",                      # a lead byte with nothing behind
            b"\xe2\x82k",                  # a character cut short
            b"\xffk",                      # never part of a character
        ]
        for keys in cases:
            with self.subTest(keys=keys):
                out, rc = self.piped(head + keys + b"4\n5\n")
                self.assertEqual(rc, 0)
                self.assertEqual(out, MENU + NOT_FOUND + MENU * 2)
        # A byte read past a key is the next reader's: here the menu's.
        self.put("atm.txt", record(1, "pin", "A", 1))
        out, rc = self.piped(b"2\npin".ljust(512) + b"\xc34\n5\n")
        self.assertEqual(out.count(MENU), 3)
        self.assertNotIn(INVALID, out)

    def test_amount_too_large_to_hold_is_asked_again(self):
        huge = b"9" * 400
        two = record(1, "pin", "A", 3000) + record(2, "pin", "B", 3000)
        self.put("atm.txt", two)
        out, rc = self.piped(b"3\npin\n100\ny\n" + huge + b" 7\n200\ny\n5\n")
        self.assertEqual(out, MENU + PIN + offer(b"3000") + SURE +
                         deducted(b"100") + offer(b"3000") +
                         b"\r\n\r\nEnter the withdraw amount " + SURE +
                         deducted(b"200") + MENU)
        self.assertEqual(balances(self.get("atm.txt")), [2900, 2800])
        cases = [
            (huge + b"\n7000", 7000.0, b"Enter Balance: Enter Balance: En"),
            (b"1" + b"0" * 400 + b".5\n7000", 7000.0, b"Balance: Enter Bal"),
            (b"1e309", sys.float_info.max, b"Enter Balance: Enter PassWord"),
            (b"-" + huge + b"e1", -sys.float_info.max, b"Balance: Enter Pass"),
        ]
        for balance, stored, shown in cases:
            with self.subTest(balance=balance[:6]):
                os.unlink(self.path("atm.txt"))
                out, rc = self.piped(b"1\n5\n" + balance + b"\npw\ny\n5\n")
                self.assertIn(shown, out)
                self.assertEqual(self.get("atm.txt"), record(5, "pw", "",
                                                             stored))

    def test_names_are_shown_without_control_bytes(self):
        for stored, shown in NAMES:
            with self.subTest(name=stored):
                before = record(1, "pw", stored, 5000)
                self.put("atm.txt", before)
                out, rc = self.piped(b"2\npw\n3\npw\n0\ny\n5\n")
                self.assertIn(shown_name(shown), out)
                self.assertEqual(self.get("atm.txt"), before)  # rewritten

    def test_non_blocking_standard_input_is_waited_on(self):
        # Each part is written only once the program has read everything
        # before it and waits for more.
        self.put("atm.txt", b"")
        r, w = os.pipe()
        os.set_blocking(r, False)
        p = subprocess.Popen(driver.PROGRAM, stdin=r, stdout=subprocess.PIPE,
                             cwd=self.dir, start_new_session=True)
        os.close(r)
        try:
            want = 0
            for part in [b"4\n", b"2\nnobody".ljust(512), b"k",
                         b"\xe2\x82\xac", b"5\n"]:
                wait_until(lambda: bytes_read(p.pid) >= want and
                           waiting_for_input(p.pid), "it waits for %r" % part)
                want = bytes_read(p.pid) + len(part)
                os.write(w, part)
        finally:
            os.close(w)
            with p.stdout:
                out = p.stdout.read()
            rc = p.wait(driver.TIMEOUT)
        self.assertEqual(rc, 0)
        self.assertEqual(out, MENU * 2 + NOT_FOUND + MENU)


class AtATerminal(Folder):

    def setUp(self):
        super().setUp()
        self.t = Terminal(self.dir)

    def tearDown(self):
        self.t.close()
        super().tearDown()

    def assertRestored(self):
        self.assertEqual(self.t.mode(), self.t.found)

    def test_menu_clears_and_redraws(self):
        t = self.t
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        t.send(b"4\n")
        self.assertEqual(t.wait_read(), b"4\n" + CLEAR + MENU)
        t.send(b"7\n")
        self.assertEqual(t.wait_read(), b"7\n" + INVALID + CLEAR + MENU)
        t.send(b"\n   \n")            # blank lines are passed over
        self.assertEqual(t.wait_read(), b"\n   \n")
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.out[-2:], b"5\n")
        self.assertRestored()

    def test_end_of_input_at_the_menu_ends_the_program(self):
        # ... on a line of its own: the shell's prompt comes on the next.
        self.t.wait_read()
        self.t.send(b"\x04")
        self.assertEqual(self.t.finish(), 0)
        self.assertEqual(self.t.out, CLEAR + MENU + b"\r\n")
        self.assertRestored()

    def test_terminal_without_escape_sequences_is_never_cleared(self):
        for term in (None, "", "dumb"):
            with self.subTest(TERM=term):
                self.t.close()
                self.t = t = Terminal(self.dir, term=term)
                self.assertEqual(t.wait_read(), MENU)
                t.send(b"4\n")
                self.assertEqual(t.wait_read(), b"4\n" + MENU)
                t.send(b"\x04")
                self.assertEqual(t.finish(), 0)
                self.assertEqual(t.out, MENU + b"4\n" + MENU + b"\r\n")

    def test_output_redirected_from_a_terminal_gets_no_screen_bytes(self):
        # Clearing and the last line end go to the terminal, not the file.
        self.t.close()
        with open(self.path("shown"), "wb+") as f:
            self.t = t = Terminal(self.dir, stdout=f.fileno())
            wait_until(lambda: t._drain(0.01) or t._blocked_reading(),
                       "the menu waits")
            t.send(b"\x04")
            self.assertEqual(t.finish(), 0)
            self.assertEqual(t.out, CLEAR + b"\r\n")
            f.seek(0)
            self.assertEqual(f.read(), MENU)

    def test_lost_output_never_reaches_the_terminal(self):
        # Standard output closed or full: the terminal gets the screen
        # clearing and the last line end, as when output goes to a file, and
        # none of the dialogue; the status says the output was lost.
        for name in (CLOSED, "/dev/full"):
            with self.subTest(name):
                self.t.close()
                fd = CLOSED if name == CLOSED else os.open(name, os.O_WRONLY)
                try:
                    self.t = t = Terminal(self.dir, stdout=fd)
                finally:
                    if fd != CLOSED:
                        os.close(fd)
                wait_until(lambda: t._drain(0.01) or t._blocked_reading(),
                           "the menu waits")
                t.send(b"\x04")
                self.assertEqual(t.finish(), 1)
                self.assertEqual(t.out, CLEAR + b"\r\n")

    def test_add_read_withdraw_with_secret_entries(self):
        t = self.t
        t.wait_read()
        t.send(b"1\n")
        self.assertEqual(t.wait_read(), b"1\n" + CLEAR + b"Enter Ac/no. :")
        t.send(b"42\n")
        t.wait_read()
        t.send(b"John Smith\n")
        t.wait_read()
        t.send(b"5000\n")
        self.assertTrue(t.wait_read(echo=False).endswith(b"Enter PassWord : "))
        t.send(b"s3cret\n")
        shown = t.wait_read()
        self.assertNotIn(b"s3cret", shown)    # not echoed
        self.assertEqual(shown, b"\n\r\n\r\n Do You Want To create ? (y/n)")
        t.send(b"y\n")
        self.assertEqual(t.wait_key(), b"y\nAccount Created")
        t.send(b"k")
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        self.assertEqual(self.get("atm.txt"),
                         record(42, "s3cret", "John Smith", 5000))

        t.send(b"2\n")
        self.assertEqual(t.wait_read(echo=False),
                         b"2\nEnter Your PassWord : ")
        t.send(b"s3cret\n")
        self.assertEqual(t.wait_key(),
                         b"\n\r\n\r\n\t\tAccount Number : 42\r\n\r\n\t\t"
                         b"Your Name Is : John Smith\r\n\r\n\t\t"
                         b"Your Current Balance: 5000")
        t.send(b"\x03")                        # Ctrl-C is just a key here
        t.wait_read()

        t.send(b"3\n")
        t.wait_read(echo=False)
        t.send(b"s3cret\n")
        self.assertEqual(t.wait_read(), b"\n\r\n\tCurrent Balance is : 5000"
                         b"\r\n\r\nEnter the withdraw amount ")
        t.send(b"1500\n")
        self.assertEqual(t.wait_read(),
                         b"1500\nAre You Sure To withdraw .... (y/n) :")
        t.send(b"y\n")
        t.wait_key()
        t.send(b"\x1b[A")                      # an arrow key: one key
        self.assertEqual(t.wait_key(),
                         b"Amount Rs. 1500 is Deducted from acc.")
        t.send(b"\x1bOP")                      # F1
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertNotIn(INVALID, t.out)       # no escape byte leaked
        self.assertEqual(balances(self.get("atm.txt")), [3500])
        self.assertRestored()

    def test_withdrawal_that_cannot_be_saved_is_refused_after_the_pin(self):
        # A data file with a second name is never changed: at a terminal
        # that is told before any amount is asked for.
        acc = record(1, "pin", "A", 3000)
        self.put("atm.txt", acc)
        os.link(self.path("atm.txt"), self.path("second.txt"))
        t = self.t
        t.wait_read()
        t.send(b"3\n")
        t.wait_read(echo=False)
        t.send(b"pin\n")
        self.assertEqual(t.wait_key(), b"\n\r\nCannot Withdraw Now: atm.txt "
                         b"Has Another Name")
        t.send(b"k")
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertEqual(self.get("atm.txt"), acc)

    def test_key_typed_ahead_ends_the_wait_at_once(self):
        t = self.t
        t.wait_read()
        t.send(b"2\n")
        t.wait_read(echo=False)
        t.send(b"nobody\nx")               # x is typed before the first wait
        shown = t.wait_key()               # so this is already the second
        self.assertEqual(shown, b"\nFile Does Not ExistRecord Not Found")
        t.send(b"k")
        t.wait_read()
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)

    def test_signals_restore_the_terminal(self):
        S = signal
        rows = [(S.SIGTERM, "key"), (S.SIGHUP, "key"), (S.SIGINT, "secret"),
                (S.SIGQUIT, "key"), (S.SIGUSR1, "secret"), (S.SIGUSR2, "key"),
                (S.SIGALRM, "secret"), (S.SIGVTALRM, "key"),
                (S.SIGPROF, "key"), (S.SIGXCPU, "secret"), (S.SIGIO, "key"),
                (S.SIGPWR, "secret"),
                # Sent here; raised by a fault of the program they take the
                # same handler.
                (S.SIGABRT, "key"), (S.SIGBUS, "secret"), (S.SIGFPE, "key"),
                (S.SIGILL, "secret"), (S.SIGSEGV, "key"),
                (S.SIGTRAP, "secret"), (S.SIGSYS, "key")]
        if not EMULATOR:
            # qemu-user keeps the host's real-time signals for itself, and
            # hands the program others in their place.
            rows += [(S.SIGRTMIN, "key"), (S.SIGRTMAX, "secret")]
        for sig, where in rows:
            with self.subTest(sig=sig, where=where):
                self.t.close()
                self.t = Terminal(self.dir)
                t = self.t
                t.wait_read()
                t.send(b"2\n")
                t.wait_read(echo=False)
                if where == "key":
                    t.send(b"nobody\n")
                    t.wait_key()
                self.assertNotEqual(t.mode(), t.found)
                os.kill(t.pid, sig)
                self.assertEqual(t.finish(), -sig)
                self.assertRestored()

    def test_stopped_and_continued_during_a_secret_entry(self):
        self.t.close()
        self.t = t = Terminal(self.dir, job_control=True)
        t.wait_read()
        t.send(b"2\n")
        t.wait_read(echo=False)
        os.kill(t.pid, signal.SIGTSTP)
        deadline = time.time() + driver.TIMEOUT
        while time.time() < deadline and not self.stopped(t.pid):
            time.sleep(0.01)
        self.assertTrue(self.stopped(t.pid))
        self.assertRestored()                  # echo is back while stopped
        os.kill(t.pid, signal.SIGCONT)
        t.wait_read(echo=False)                # and off again after
        t.send(b"nobody\n")
        t.wait_key()
        t.send(b"a")
        t.wait_key()
        t.send(b"b")
        t.wait_read()
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertRestored()

    def test_prompt_shown_again_after_ctrl_z_and_fg(self):
        self.t.close()
        self.t = t = Terminal(self.dir, job_control=True)

        def suspend(key=b"\x1a", echo=True):
            """Ctrl-Z (or SIGTSTP sent), then what `fg` does; returns what
            was shown after it, by the time the program waits again."""
            if key:
                t.send(key)
            else:
                os.kill(t.pid, signal.SIGTSTP)
            wait_until(lambda: self.stopped(t.pid), "stopped")
            self.assertRestored()              # the user's modes meanwhile
            os.kill(t.pid, signal.SIGCONT)
            if echo is None:
                return t.wait_key()
            return t.wait_read(echo=echo)      # the program's modes again

        t.wait_read()
        self.assertEqual(suspend(), b"^Z" + CLEAR + MENU)  # the echo of ^Z
        # "1500" is typed ahead of the name's prompt; the stop keeps it.
        t.send(b"1 7 1500\n")
        self.assertTrue(t.wait_read().endswith(b"Enter Name :"))
        self.assertEqual(suspend(), b"^ZEnter Name :")
        t.send(b"Ann\n")
        self.assertEqual(t.wait_read(echo=False),
                         b"Ann\nEnter Balance: Enter PassWord : ")
        t.send(b"pw\n")
        t.wait_read()
        t.send(b"y\n")
        t.wait_key()
        # In a key wait Ctrl-Z is a key; a SIGTSTP from elsewhere shows
        # nothing when continued, and the wait goes on.
        self.assertEqual(suspend(key=None, echo=None), b"")
        t.send(b"k")
        t.wait_read()
        t.send(b"3\n")
        t.wait_read(echo=False)
        self.assertEqual(suspend(echo=False), PIN)
        t.send(b"pw\n")
        self.assertEqual(t.wait_read(), b"\n" + offer(b"1500"))
        t.send(b"100\n")
        t.wait_read()
        t.send(b"y\n")
        t.wait_key()
        t.send(b"k")
        t.wait_key()
        t.send(b"k")
        t.wait_read()
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertEqual(self.get("atm.txt"), record(7, "pw", "Ann", 1400))
        self.assertRestored()

    def test_entries_typed_ahead_are_used_after_the_end(self):
        t = self.t
        t.wait_read()
        t.send(b"1 7 5000 pw y 3 pw 100 y\n")
        self.assertTrue(t.wait_read().endswith(b"Enter Ac/no. :Enter Name :"))
        t.send(b"\x04")                     # Ctrl-D: the end of input
        self.assertEqual(t.finish(), 0)
        self.assertTrue(t.out.endswith(
            b"Enter Balance: Enter PassWord : \r\n\r\n Do You Want To create "
            b"? (y/n)Account Created" + CLEAR + MENU + PIN + offer(b"5000") +
            SURE + deducted(b"100") + CLEAR + MENU + b"\r\n"), t.out)
        self.assertEqual(self.get("atm.txt"), record(7, "pw", "", 4900))
        self.assertRestored()

    def test_one_key_press_is_one_key(self):
        # "Record Not Found" waits for two keys; (bytes, keys they make).
        cases = [(b"\xc3\xa9", 1), (b"\xe2\x82\xac", 1),
                 (b"\xf0\x9f\x98\x80", 1), (b"\x1b\xc3\xa9", 1),  # Alt-e
                 (b"\xa9", 1), (b"\xff", 1), (b"\xc3", 1),
                 (b"\xc3\xa9\xc3\xa9", 2), (b"\xc3k", 2), (b"\xe2\x82k", 2),
                 (b"\xa9\xa9", 2)]
        self.put("atm.txt", b"")
        t = self.t
        t.wait_read()
        for keys, count in cases:
            with self.subTest(keys=keys):
                t.send(b"2\n")
                t.wait_read(echo=False)
                t.send(b"nobody\n")
                t.wait_key(all_read=True)
                t.send(keys)
                if count == 1:
                    self.assertEqual(t.wait_key(all_read=True), b"")
                    t.send(b"z")
                self.assertEqual(t.wait_read(all_read=True), CLEAR + MENU)
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertNotIn(INVALID, t.out)
        self.assertRestored()

    def store_with_pw_and_end(self, t):
        """From the password prompt of an add: password "pw", "y", the key,
        then choice 5; the program ends well."""
        t.send(b"pw\n")
        t.wait_read()
        t.send(b"y\n")
        t.wait_key()
        t.send(b"k")
        t.wait_read()
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)

    def test_amount_too_large_to_hold_is_asked_again(self):
        t = self.t
        t.wait_read()
        for line in [b"1\n", b"5\n", b"N\n"]:
            t.send(line)
            t.wait_read()
        t.send(b"9" * 400 + b"\n")
        self.assertEqual(t.wait_read(), b"9" * 400 + b"\nEnter Balance: ")
        t.send(b"7000\n")
        t.wait_read(echo=False)
        self.store_with_pw_and_end(t)
        self.assertEqual(self.get("atm.txt"), record(5, "pw", "N", 7000))

    def test_names_cannot_drive_the_terminal(self):
        self.put("atm.txt", b"".join(record(i, "p%d" % i, stored, 1)
                                     for i, (stored, _) in enumerate(NAMES)))
        t = self.t
        t.wait_read()
        for i, (stored, shown) in enumerate(NAMES):
            with self.subTest(name=stored):
                t.send(b"2\n")
                t.wait_read(echo=False)
                t.send(b"p%d\n" % i)
                self.assertIn(shown_name(shown), t.wait_key())
                t.send(b"k")
                t.wait_read()
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        for control in [b"\x1b]", b"\x07", b"\x1b[31m", b"\x1a", b"\x7f"]:
            self.assertNotIn(control, t.out)

    def test_name_cut_inside_a_character_keeps_whole_characters(self):
        # The euro sign's last byte is past the 29 the field holds: the
        # sign is dropped, the NUL at its first byte, its second byte left
        # behind that NUL as the cut put it there.
        t = self.t
        t.wait_read()
        t.send(b"1\n")
        t.wait_read()
        t.send(b"7\n")
        t.wait_read()
        t.send(b"a" * 27 + "\u20ac".encode() + b"b\n")
        t.wait_read()
        t.send(b"5000\n")
        t.wait_read(echo=False)
        self.store_with_pw_and_end(t)
        want = bytearray(record(7, "pw", "a" * 27, 5000))
        want[12 + 28] = 0x82
        self.assertEqual(self.get("atm.txt"), bytes(want))

    def test_non_blocking_terminal_is_waited_on(self):
        self.t.close()
        self.t = t = Terminal(self.dir, nonblocking=True)
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        for line, echo in [(b"1\n", True), (b"7\n", True), (b"Ann\n", True),
                           (b"5000\n", False), (b"pw\n", True)]:
            t.send(line)
            t.wait_read(echo=echo)
        t.send(b"y\n")
        self.assertEqual(t.wait_key(), b"y\nAccount Created")
        t.send(b"k")
        self.assertEqual(t.wait_read(), CLEAR + MENU)
        t.send(b"2\n")
        t.wait_read(echo=False)
        t.send(b"pw\n")
        self.assertIn(shown_name(b"Ann"), t.wait_key())
        t.send(b"\xe2\x82\xac")
        self.assertEqual(t.wait_read(all_read=True), CLEAR + MENU)
        t.send(b"5\n")
        self.assertEqual(t.finish(), 0)
        self.assertEqual(self.get("atm.txt"), record(7, "pw", "Ann", 5000))
        self.assertRestored()

    @staticmethod
    def stopped(pid):
        return driver.state(pid) == "T"

    def test_interrupt_key_while_typing_ends_the_program(self):
        t = self.t
        t.wait_read()
        t.send(b"12")
        t.send(b"\x03")
        self.assertEqual(t.finish(), -signal.SIGINT)
        self.assertRestored()


if __name__ == "__main__":
    if sys.argv[1].startswith("--emulator="):
        EMULATOR = shlex.split(sys.argv.pop(1)[len("--emulator="):])
        EMULATOR[0] = shutil.which(EMULATOR[0])
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = EMULATOR + [driver.TELLER]
    MAXRSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
