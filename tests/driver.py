# SPDX-License-Identifier: MIT
"""What the Python system tests share to drive the real program: the
pseudo-terminal it runs on (Terminal), bounded waits (wait_until, TIMEOUT),
the system call numbers of each architecture and what /proc tells of a
process (its state, the call it sleeps in, its wait channel, status fields,
the bytes it has read); and tellers on pipes with the users that drive
them, for the tests of several tellers on several mounts or machines
(PipedTeller, PipedUser, run_piped_tellers).

Each test's __main__ sets TELLER and PROGRAM before the tests run.
"""
import errno
import fcntl
import os
import random
import re
import resource
import select
import signal
import struct
import subprocess
import termios
import threading
import time

from ledger import own_account

TELLER = None   # the program's path
PROGRAM = None  # the command that runs it: an emulator, if any, and TELLER
TIMEOUT = 20.0  # seconds any one wait may take

# The screen, as the program draws it on a terminal.
CLEAR = b"\x1b[H\x1b[2J"
MENU = (b"1.For Add record\r\n2.For Read record\r\n3.For Withdraw\r\n"
        b"4.For Deposite\r\n5.For Exit\r\nEnter Your Choice ")

# System call numbers by the ELF machine of the executable, from each
# architecture's table: /proc/PID/syscall gives the number in the table of
# the process's own architecture. Under qemu-user the process is the host's
# emulator, and a read of the program's is the emulator's host read on the
# same descriptor. None: the architecture has no such call; a name missing:
# not known here.
SYSCALLS = {
    3: dict(read=3, poll=168, ppoll=309),                       # i386
    40: dict(read=3, poll=168, ppoll=336),                      # arm
    62: dict(read=0, poll=7, ppoll=271, fsync=74, fcntl=72,      # x86-64
             statx=332, openat2=437, close=3, openat=257, renameat=264,
             clock_nanosleep=230),
    183: dict(read=63, poll=None, ppoll=73, fsync=82, fcntl=25,  # aarch64
              statx=291, openat2=437, close=57, openat=56, renameat=38,
              clock_nanosleep=115),
}

# The program's lock on its lock file, as a test takes it to hold tellers
# back: an OFD write lock on the whole file (struct flock, for
# fcntl.F_OFD_SETLK and F_OFD_SETLKW).
WRITE_LOCK = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)


# ------------------------------------------------------------------ /proc

def proc(pid, name):
    """The text of /proc/PID/NAME; OSError once the process is gone."""
    with open("/proc/%d/%s" % (pid, name)) as f:
        return f.read()


def state(pid):
    """The state letter of /proc/PID/stat: R, S, D, T (stopped), t (stopped
    by a tracer), Z, ..."""
    return proc(pid, "stat").rsplit(")", 1)[1].split()[0]


def syscall(pid):
    """The fields of /proc/PID/syscall: the call's number and its arguments
    while the process sleeps in one, "running", or -1 and two addresses
    outside any call."""
    return proc(pid, "syscall").split()


def syscall_number(pid):
    """The number of the call `pid` sleeps in, or None."""
    call = syscall(pid)
    return int(call[0]) if call and call[0].lstrip("-").isdigit() else None


def wchan(pid):
    """Where in the kernel `pid` waits (/proc/PID/wchan)."""
    return proc(pid, "wchan")


def status_field(pid, field):
    """A field of /proc/PID/status, as text."""
    for line in proc(pid, "status").splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1].strip()
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def bytes_read(pid):
    """Bytes `pid` has had from read calls so far (its own files included):
    rchar of /proc/PID/io."""
    return int(proc(pid, "io").split()[1])


def elf_machine(pid):
    """The ELF machine of the executable `pid` runs (/proc/PID/exe)."""
    with open("/proc/%d/exe" % pid, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        raise AssertionError("process %d runs no ELF executable" % pid)
    return int.from_bytes(header[18:20],
                          "little" if header[5] == 1 else "big")


def syscalls(pid):
    """The system call numbers (SYSCALLS) of the architecture `pid` runs."""
    machine = elf_machine(pid)
    if machine not in SYSCALLS:
        raise AssertionError("system calls of ELF machine %d are unknown"
                             % machine)
    return SYSCALLS[machine]


def waiting_for_input(pid):
    """True while `pid` sleeps waiting for standard input: in read(0, ...),
    or, when standard input is non-blocking, in poll() on one descriptor with
    no time limit (the short waits inside a key press have one)."""
    try:
        call = syscall(pid)
        now = state(pid)
        numbers = syscalls(pid)
    except OSError:
        return False
    if now != "S" or len(call) < 4:
        return False
    number, args = int(call[0]), [int(a, 16) for a in call[1:4]]
    if number == numbers["read"]:
        return args[0] == 0
    if number == numbers["poll"]:
        return args[1] == 1 and args[2] & 0xFFFFFFFF == 0xFFFFFFFF
    if number == numbers["ppoll"]:
        return args[1] == 1 and args[2] == 0
    return False


def waiting_in_setlkw(pid, name):
    """True while `pid` sleeps in fcntl(fd, F_OFD_SETLKW, ...) on a file
    called `name`, on any file system: on a FUSE mount the wait channel of
    a lock wait is the wait for the server's answer (request_wait_answer),
    which any call there shows, not a lock wait's."""
    try:
        call = syscall(pid)
        if state(pid) != "S" or len(call) < 3 or not call[0].isdigit():
            return False
        if int(call[0]) != syscalls(pid)["fcntl"]:
            return False
        fd, cmd = int(call[1], 16), int(call[2], 16)
        if cmd != fcntl.F_OFD_SETLKW:
            return False
        return os.path.basename(
            os.readlink("/proc/%d/fd/%d" % (pid, fd))) == name
    except OSError:
        return False


# ------------------------------------------------------------------ waits

def wait_until(test, what):
    """Waits until `test()` holds, at most TIMEOUT seconds."""
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        if test():
            return
        time.sleep(0.005)
    raise AssertionError("timed out waiting until " + what)


# --------------------------------------------------------------- terminal

def open_pty():
    """A new pseudo-terminal that passes the program's own bytes unchanged
    (no CR added before LF): (master, slave, the slave's modes)."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.ONLCR   # see the program's own bytes exactly
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave, termios.tcgetattr(slave)


# A standard stream closed when the program starts.
CLOSED = "closed"


class Terminal:
    """The program on a pseudo-terminal that is its controlling terminal."""

    def __init__(self, cwd, job_control=False, nonblocking=False,
                 argv=None, term="xterm", stdout=None):
        """With `job_control`, the program runs as a job of the session, as
        under a shell, so that it can be stopped; otherwise it leads the
        session itself. With `nonblocking`, the terminal is handed over in
        O_NONBLOCK mode, as an earlier program may leave it. `argv` runs the
        program otherwise (under a tracer that keeps its process id). `term`
        is TERM (None: unset), whatever the test itself runs under; `stdout`,
        a descriptor that standard output is redirected to, or CLOSED."""
        argv = argv or PROGRAM or [TELLER]
        self.master, self.slave, self.found = open_pty()
        r, w = os.pipe()
        self.waiter = os.fork()
        if self.waiter == 0:
            try:
                os.close(r)
                os.setsid()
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
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                if nonblocking:
                    os.set_blocking(self.slave, False)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                if stdout == CLOSED:
                    os.close(1)
                elif stdout is not None:
                    os.dup2(stdout, 1)
                os.close(self.master)
                os.chdir(cwd)
                env = dict(os.environ)
                env.pop("TERM", None)
                if term is not None:
                    env["TERM"] = term
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        os.close(w)
        self.pid = int(os.read(r, 32))
        os.close(r)
        self.out = b""
        self.status = None
        self.sent = None   # bytes_read the program reaches by reading all sent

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
        return waiting_for_input(self.pid)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def wait_read(self, canonical=True, echo=True, all_read=False):
        """Waits until the program blocks reading the terminal in the given
        mode (with `all_read`, only once it has read every byte sent since
        the last wait); returns the output since the last wait."""
        start = len(self.out)
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            self._drain(0.01)
            lflag = self.mode()[3]
            if all_read and bytes_read(self.pid) < self.sent:
                continue
            if (self._blocked_reading() and
                    bool(lflag & termios.ICANON) == canonical and
                    bool(lflag & termios.ECHO) == echo):
                time.sleep(0.02)
                if self._blocked_reading():
                    self._drain(0.0)
                    return self.out[start:]
        raise AssertionError("program did not wait for input; output: %r"
                             % self.out[start:])

    def wait_key(self, all_read=False):
        return self.wait_read(canonical=False, echo=False, all_read=all_read)

    def send(self, data):
        done = bytes_read(self.pid)
        if self.sent is None or self.sent < done:
            self.sent = done
        self.sent += len(data)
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

    def close(self, timeout=None):
        """Kills the program unless it has ended, and reaps it: waiting at
        most `timeout` seconds, if given (a program waiting on a FUSE server
        that no longer answers cannot end until its mount is aborted)."""
        if self.status is None:
            for pid in {self.pid, self.waiter}:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            deadline = None if timeout is None else time.time() + timeout
            try:
                while not os.waitpid(self.waiter, 0 if deadline is None
                                     else os.WNOHANG)[0]:
                    if time.time() > deadline:
                        break
                    time.sleep(0.01)
            except OSError:
                pass
        os.close(self.master)
        os.close(self.slave)


# ---------------------------------------------------------- piped tellers
#
# Each user adds accounts of its own and withdraws from them and from shared
# ones for a bounded time, noting in a ledger (tests/ledger.py) what its
# teller told it; some are killed at a save or an add and started again.
# run_piped_tellers() drives a set of them in the given folders and returns
# once all have ended (or are given up as hung, bounded). The program is
# TELLER.

STEP_TIMEOUT = 45.0    # one answer (lock waits are bounded at 20 s)
EXIT_TIMEOUT = 30.0    # from choice 5 to the end of the process

MENU_END = b"Enter Your Choice "
AMOUNT_ASKED = b"Enter the withdraw amount "
SURE_ASKED = b"(y/n) :"
CURRENT = re.compile(rb"Current Balance is : (-?[0-9.e+]+)")
DEDUCTED = re.compile(rb"Amount Rs\. (-?[0-9.e+]+) is Deducted from acc\.")
NOT_SAVED = b"Change Not Saved"
# Texts that are never true where the data file is always there and the
# file system shares locks, and one that may be (its folder not synced).
UNTRUE_TEXTS = [b"File Does Not Exist", b"Cannot Withdraw Now",
                b"Data File Cannot Be Read"]
ODD_TEXTS = UNTRUE_TEXTS + [b"Change May Not Be Saved"]


class Hang(Exception):
    pass


class PipedTeller:
    """The program with its standard input and output on pipes, in a folder
    of one mount. Each entry is sent only once the program waits for input
    and has read all sent before, so that it reaches the reader that waits
    for it (the entries' reader, the name line's or a key wait). On a pipe
    the output is written out when the program next reads an entry, not at
    a key wait or the name line: what the user was told of a change shows
    behind the key that follows it."""

    def __init__(self, cwd, label):
        self.label, self.cwd = label, cwd
        self.p = subprocess.Popen([TELLER], cwd=cwd,
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT,
                                  start_new_session=True)
        os.set_blocking(self.p.stdout.fileno(), False)
        self.out = b""
        self.mark = 0
        self.want = 0       # bytes_read reached once all sent is read
        self.slowest = 0.0  # the longest wait for an answer, in s
        self.slowest_at = None
        self.last_sent = b""

    def drain(self):
        while True:
            try:
                chunk = os.read(self.p.stdout.fileno(), 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.out += chunk

    def where(self):
        """What the process is doing, for a report."""
        def get(name):
            try:
                return proc(self.p.pid, name).strip()
            except OSError:
                return "?"
        stack = [line.split()[-1].split("+")[0]
                 for line in get("stack").splitlines()[:4]]
        return "state %s, syscall %s, in %s" % (
            get("stat").rsplit(")", 1)[-1].split()[0],
            get("syscall").split()[0], " < ".join(stack) or get("wchan"))

    def wait_input(self):
        """Waits (bounded) until the program waits for input with all sent
        read; returns the output since the last wait."""
        deadline = time.time() + STEP_TIMEOUT
        while time.time() < deadline:
            self.drain()
            if self.p.poll() is not None:
                self.drain()
                raise Hang("%s ended (%d) after %r" % (
                    self.label, self.p.returncode, self.out[-200:]))
            try:
                ready = (bytes_read(self.p.pid) >= self.want and
                         waiting_for_input(self.p.pid))
            except OSError:
                ready = False
            if ready:
                self.drain()
                text = self.out[self.mark:]
                waited = time.time() + STEP_TIMEOUT - deadline
                if waited > self.slowest:
                    self.slowest = waited
                    self.slowest_at = "%s, sent %r, told %r" % (
                        self.label, self.last_sent, text[-80:])
                self.mark = len(self.out)
                return text
            time.sleep(0.002)
        raise Hang("%s: no wait for input in %d s (%s); output %r" % (
            self.label, STEP_TIMEOUT, self.where(), self.out[self.mark:]))

    def send(self, data):
        self.want = bytes_read(self.p.pid) + len(data)
        self.last_sent = data
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def ask(self, data):
        self.send(data)
        return self.wait_input()

    def finish(self):
        """Choice 5; the exit code, or None when it did not end in time."""
        try:
            self.send(b"5\n")
            self.p.stdin.close()
        except OSError:
            pass
        try:
            return self.p.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """SIGKILL, not waited for: one stuck in a FUSE request ends only
        once the request is answered or the connection aborted."""
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except OSError:
                pass
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except OSError:
                pass


class PipedUser:
    """The user of one teller: adds accounts of its own, withdraws from them
    and from the shared ones, for a bounded time. With `kills` (a chance an
    operation), it kills its teller right after the key that saves a
    withdrawal, or the answer that makes an add, and starts another."""

    def __init__(self, led, t, prog, shared, seed, kills=0.0):
        self.led, self.t, self.prog = led, t, prog
        self.shared = shared
        self.rng = random.Random(seed * 100 + prog)
        self.kills = kills
        self.own = []
        self.adds = 0
        self.hung = False
        self.tellers = [t]   # every teller it started, to reap

    def kill_now(self):
        """Whether to kill the teller at this operation's decisive key."""
        return self.kills and self.rng.random() < self.kills

    def killed(self):
        """Kills the teller a moment (up to 0.3 s) after the key just sent,
        and starts another in its folder."""
        time.sleep(self.rng.random() * 0.3)
        old = self.t
        old.kill()
        try:
            old.p.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Hang("%s: not gone %d s after SIGKILL (%s)"
                       % (old.label, EXIT_TIMEOUT, old.where()))
        self.led.count("tellers killed")
        self.t = PipedTeller(old.cwd, old.label)
        self.tellers.append(self.t)
        if not self.t.wait_input().endswith(MENU_END):
            raise Hang("%s did not start again" % self.t.label)

    def add(self):
        led, t = self.led, self.t
        acc = own_account(self.prog, self.adds,
                          self.rng.randint(5000, 50000))
        self.adds += 1
        answer = b"n" if self.rng.random() < 0.1 else b"y"
        kill = answer == b"y" and self.kill_now()
        steps = [(b"1\n", b"Enter Ac/no. :"), (b"%d\n" % acc.acno, b""),
                 (acc.name.encode() + b"\n", b"Enter Balance: "),
                 (b"%d\n" % acc.opening, b"Enter PassWord : "),
                 (acc.pw.encode() + b"\n", b"(y/n)")]
        told = b""
        for data, prompt in steps:
            text = t.ask(data)
            told += text
            if not text.endswith(prompt):
                led.problem("lost in the dialogue", "%s: add %s: %r at %r"
                            % (t.label, acc.pw, text, data))
                raise Hang("lost in the dialogue")
        if kill:
            t.send(answer + b"\n")
            with led.lock:
                led.unsure.append(acc)
            self.killed()
            return
        told += t.ask(answer + b"\n")
        if answer == b"y":
            if told.endswith(MENU_END):    # no key wait: the input ended?
                led.problem("lost in the dialogue",
                            "%s: add %s: no key wait" % (t.label, acc.pw))
            told += t.ask(b"k")
        self.note(told)
        if b"Account Created" in told:
            acc.creator = t.label
            with led.lock:
                led.accounts.append(acc)
            self.own.append(acc)
            led.count("adds told created")
        else:
            with led.lock:
                led.refused.append(acc)
            led.count("adds answered n" if answer == b"n" else
                      "adds told not created")

    def note(self, told):
        for odd in ODD_TEXTS:
            if odd in told:
                self.led.count("told %r" % odd.decode())

    def withdraw(self, acc):
        led, t = self.led, self.t
        r = self.rng.random()
        amount = (0 if r < 0.05 else -self.rng.randint(1, 300) if r < 0.12
                  else self.rng.randint(1, 2500))
        answer = b"n" if self.rng.random() < 0.1 else b"y"
        told = t.ask(b"3\n")
        if not told.endswith(b"Enter Pin No.: "):
            led.problem("lost in the dialogue",
                          "%s: withdrawal: %r" % (t.label, told))
            raise Hang("lost in the dialogue")
        text = t.ask(acc.pw.encode() + b"\n")
        told = text
        offers = 0
        seen = None
        sure = False   # the next key saves
        for _ in range(200):
            if text.endswith(MENU_END):
                break
            if text.endswith(AMOUNT_ASKED):
                offers += 1
                if offers == 1:
                    seen = float(CURRENT.findall(text)[-1])
                    acc.seen.append(seen)
                text = t.ask(b"%d\n" % (amount if offers == 1 else 0))
            elif text.endswith(SURE_ASKED):
                text = t.ask((answer if offers == 1 else b"n") + b"\n")
                sure = offers == 1 and answer == b"y"
            elif sure and amount and self.kill_now():  # the key that saves
                t.send(b"k")
                acc.pending.append((seen, amount))
                if acc in self.own:
                    self.own.remove(acc)   # its balance is no longer known
                self.killed()
                return
            else:                          # a key wait
                text = t.ask(b"k")
                sure = False
            told += text
        else:
            raise Hang("%s: withdrawal never ended: %r" % (t.label, told))
        self.note(told)
        if offers == 0:
            led.count("withdrawals finding no account")
            if acc in self.own:
                led.problem("own account not found",
                              "%s: own %s not found" % (t.label, acc.pw))
                self.own.remove(acc)     # lost: the file check counts it
            return
        if offers > 1:
            led.problem("account offered more than once",
                          "%s: %s offered %d times" % (t.label, acc.pw,
                                                       offers))
        deducted = DEDUCTED.search(told)
        if acc.owner is not None and seen != acc.expected():
            led.problem("own account shows a wrong balance",
                          "%s: own %s shows %r, not %r"
                          % (t.label, acc.pw, seen, acc.expected()))
        if deducted:
            if float(deducted.group(1)) != amount:
                led.problem("another amount deducted",
                              "%s: told %r deducted, typed %d"
                              % (t.label, deducted.group(1), amount))
            if amount != 0:
                acc.edges.append((seen, amount))
            led.count("deductions announced" if amount else
                        "amounts of 0 told deducted (no change)")
        elif NOT_SAVED in told:
            acc.conflicts.append(seen)
            led.count("withdrawals told not saved")
            if acc.owner is not None and seen == acc.expected():
                led.problem("save on own account refused",
                              "%s: save on own %s refused" % (t.label,
                                                             acc.pw))
        elif answer == b"y" and seen > 1000 and seen > amount:
            led.count("confirmed withdrawals told nothing")
        else:
            led.count("withdrawals not confirmed or refused by the rule")

    def work(self, deadline):
        while time.time() < deadline:
            # Shared accounts are withdrawn from whether or not an add got
            # through (where every change is refused, none does).
            r = self.rng.random()
            if self.adds < 999 and (r < 0.25 or (r < 0.5 and not self.own)):
                self.add()
            elif r < 0.65 or not self.own:
                self.withdraw(self.rng.choice(self.shared))
            else:
                self.withdraw(self.rng.choice(self.own))
            self.led.count("operations")


def run_piped_tellers(led, folders, shared, seconds, seed, kills=0.0,
                      tellers=None, first=0):
    """Runs one teller (and its user) in each of `folders` for `seconds`,
    numbered from `first` (its accounts' numbers and passwords follow),
    then ends them; those that do not end in time are killed, and counted
    as hangs. `tellers`, a list, gets every teller started, for the caller
    to reap once it has torn down what a stuck one may wait on. Sets
    led.overrun, from the end of the work to the last exit."""
    tellers = [] if tellers is None else tellers
    workers = []
    try:
        for i, folder in enumerate(folders):
            t = PipedTeller(folder, "teller %d on %s" % (
                first + i, os.path.basename(folder)))
            tellers.append(t)
            workers.append(PipedUser(led, t, first + i, shared, seed, kills))
        for t in tellers:
            if not t.wait_input().endswith(MENU_END):
                raise AssertionError("%s did not start" % t.label)
        deadline = time.time() + seconds

        def work(w):
            try:
                w.work(deadline)
                status = w.t.finish()
                if status is None:
                    raise Hang("%s did not end in %d s after choice 5 (%s)"
                               % (w.t.label, EXIT_TIMEOUT, w.t.where()))
                if status != 0:
                    led.problem("exit status",
                                "%s ended with %d" % (w.t.label, status))
            except Hang as e:
                w.hung = True
                with led.lock:
                    led.hangs.append(str(e))
            except Exception as e:     # reported with the rest
                led.problem("test error", "%s: %r" % (w.t.label, e))
        threads = [threading.Thread(target=work, args=(w,), daemon=True)
                   for w in workers]
        for th in threads:
            th.start()
        # An operation takes at most a few answers, each bounded.
        join_by = deadline + 10 * STEP_TIMEOUT + EXIT_TIMEOUT
        for th, w in zip(threads, workers):
            th.join(max(0.0, join_by - time.time()))
            if th.is_alive():
                w.hung = True
                with led.lock:
                    led.hangs.append("%s: its user never finished (%s)"
                                     % (w.t.label, w.t.where()))
        led.overrun = time.time() - deadline
        for w in workers:
            for t in w.tellers:
                led.answer_took(t.slowest, t.slowest_at)
    finally:
        for w in workers:
            tellers.extend(t for t in w.tellers if t not in tellers)
        for t in tellers:
            t.kill()
    return tellers


def with_admin_path():
    """Adds /usr/sbin and /sbin to PATH: the servers are in the
    administrator's folders."""
    path = os.environ.get("PATH", "").split(os.pathsep)
    os.environ["PATH"] = os.pathsep.join(
        path + [d for d in ("/usr/sbin", "/sbin") if d not in path])
