#!/usr/bin/env python3
"""End-to-end tests: the real teller program, driven through a pseudo-terminal
and through pipes and files.

Usage: e2e_test.py [--emulator=COMMAND] PATH_TO_TELLER PATH_TO_MAXRSS

With --emulator the program (and maxrss) is run through that command, e.g.
qemu-aarch64 for an arm64 build on an x86-64 machine.
"""
import errno
import os
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from records import balances, record

TELLER = None
MAXRSS = None
EMULATOR = []   # the command that runs the build's executables
PROGRAM = None  # EMULATOR + [TELLER]
CLEAR = b"\x1b[H\x1b[2J"
MENU = (b"1.For Add record\r\n2.For Read record\r\n3.For Withdraw\r\n"
        b"4.For Deposite\r\n5.For Exit\r\nEnter Your Choice ")
INVALID = b"\r\n\r\nEnter Valid Choice"
TIMEOUT = 20.0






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

    def piped(self, data, limit=None, close_stdout=False):
        """Runs with standard input from `data` and output to a pipe, in a new
        session (no terminal for the screen clearing to reach)."""
        def limits():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if close_stdout:
            r, w = os.pipe()
            os.close(r)
            p = subprocess.run(PROGRAM, input=data, stdout=w, cwd=self.dir,
                               start_new_session=True, preexec_fn=limits,
                               timeout=TIMEOUT)
            os.close(w)
            return b"", p.returncode
        p = subprocess.run(PROGRAM, input=data, stdout=subprocess.PIPE,
                           cwd=self.dir, start_new_session=True,
                           preexec_fn=limits, timeout=TIMEOUT)
        return p.stdout, p.returncode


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
            (b"010\n5\n", MENU + INVALID + MENU),       # octal 8
            (b"+4\n5", MENU * 2),
            (b"0x5\n", MENU),
            (b"4 4 5\n", MENU * 3),
            (b"4\n\x1a5\n", MENU * 2),        # byte 26 ends the input
            (b"- 2\n5\n", MENU + INVALID + MENU),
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

    def test_withdraw_rules(self):
        cases = [
            (5000.0, b"1500", 3500.0, b"Amount Rs. 1500 is Deducted"),
            (1000.0, b"1", 1000.0, b"sorry Balance is less than yout"),
            (5000.0, b"5000", 5000.0, b"sorry"),
            (1000.5, b"1000", 0.5, b"Amount Rs. 1000 is Deducted"),
            (2000.0, b"-50", 2050.0, b"Amount Rs. -50 is Deducted"),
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

    def test_closed_output_does_not_stop_the_program(self):
        _, rc = self.piped(b"1\n7\n\n5\npw\ny\n5\n", close_stdout=True)
        self.assertEqual(rc, 0)
        self.assertEqual(len(self.get("atm.txt")), 50)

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
            p = subprocess.run(EMULATOR + [MAXRSS] + PROGRAM, input=data,
                               capture_output=True, cwd=self.dir,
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


# The number of read(2) by the ELF machine of the executable, from each
# architecture's system call table: /proc/PID/syscall gives the number in the
# table of the process's own architecture. Under qemu-user the process is the
# host's emulator, and a read of the program's is the emulator's host read on
# the same descriptor.
READ_SYSCALL = {3: 3, 40: 3, 62: 0, 183: 63}  # i386, arm, x86-64, aarch64


def read_syscall(pid):
    """The number of read(2) for the architecture process `pid` runs."""
    with open("/proc/%d/exe" % pid, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        raise AssertionError("process %d runs no ELF executable" % pid)
    machine = int.from_bytes(header[18:20],
                             "little" if header[5] == 1 else "big")
    if machine not in READ_SYSCALL:
        raise AssertionError("read(2) of ELF machine %d is unknown" % machine)
    return READ_SYSCALL[machine]


class Terminal:
    """The program on a pseudo-terminal that is its controlling terminal."""

    def __init__(self, cwd, job_control=False, argv=None):
        """With `job_control`, the program runs as a job of the session, as
        under a shell, so that it can be stopped; otherwise it leads the
        session itself. `argv` runs the program otherwise (under a tracer
        that keeps its process id)."""
        argv = argv or PROGRAM
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.ONLCR   # see the program's own bytes exactly
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.found = termios.tcgetattr(self.slave)
        r, w = os.pipe()
        self.waiter = os.fork()
        if self.waiter == 0:
            try:
                os.close(r)
                os.setsid()
                import fcntl
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                if job_control and os.fork() != 0:
                    # The session leader, like a shell: waits for the job.
                    _, status = os.wait()
                    os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
                if job_control:
                    os.setpgid(0, 0)
                    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                    os.tcsetpgrp(self.slave, os.getpid())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                os.write(w, str(os.getpid()).encode())
                os.close(w)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                os.close(self.master)
                os.chdir(cwd)
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        os.close(w)
        self.pid = int(os.read(r, 32))
        os.close(r)
        self.out = b""
        self.status = None

    def _drain(self, wait=0.0):
        while True:
            r, _, _ = select.select([self.master], [], [], wait)
            if not r:
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError as e:
                if e.errno == errno.EIO:
                    return
                raise
            if not chunk:
                return
            self.out += chunk
            wait = 0.0

    def _blocked_reading(self):
        try:
            with open("/proc/%d/syscall" % self.pid) as f:
                call = f.read().split()
            with open("/proc/%d/stat" % self.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            read = str(read_syscall(self.pid))
        except OSError:
            return False
        return state == "S" and len(call) > 1 and call[0] == read and \
            int(call[1], 16) == 0

    def mode(self):
        return termios.tcgetattr(self.slave)

    def wait_read(self, canonical=True, echo=True):
        """Waits until the program blocks reading the terminal in the given
        mode; returns the output since the last wait."""
        start = len(self.out)
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            self._drain(0.01)
            lflag = self.mode()[3]
            if (self._blocked_reading() and
                    bool(lflag & termios.ICANON) == canonical and
                    bool(lflag & termios.ECHO) == echo):
                time.sleep(0.02)
                if self._blocked_reading():
                    self._drain(0.0)
                    return self.out[start:]
        raise AssertionError("program did not wait for input; output: %r"
                             % self.out[start:])

    def wait_key(self):
        return self.wait_read(canonical=False, echo=False)

    def send(self, data):
        os.write(self.master, data)

    def finish(self):
        """Waits for the end; returns the exit code (negative: signal)."""
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            self._drain(0.01)
            pid, status = os.waitpid(self.waiter, os.WNOHANG)
            if pid:
                self._drain(0.0)
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("program did not end")

    def close(self):
        if self.status is None:
            for pid in {self.pid, self.waiter}:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                os.waitpid(self.waiter, 0)
            except OSError:
                pass
        os.close(self.master)
        os.close(self.slave)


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
        self.t.wait_read()
        self.t.send(b"\x04")
        self.assertEqual(self.t.finish(), 0)
        self.assertRestored()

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
        for sig, where in [(signal.SIGTERM, "key"), (signal.SIGHUP, "key"),
                           (signal.SIGINT, "secret"), (signal.SIGQUIT, "key")]:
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
        deadline = time.time() + TIMEOUT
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

    @staticmethod
    def stopped(pid):
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"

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
    TELLER = os.path.abspath(sys.argv.pop(1))
    PROGRAM = EMULATOR + [TELLER]
    MAXRSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
