# SPDX-License-Identifier: MIT
"""What the Python system tests share to drive the real program: the
pseudo-terminal it runs on (Terminal), bounded waits (wait_until, TIMEOUT),
the system call numbers of each architecture and what /proc tells of a
process (its state, the call it sleeps in, its wait channel, status fields,
the bytes it has read).

Each test's __main__ sets TELLER and PROGRAM before the tests run.
"""
import errno
import fcntl
import os
import resource
import select
import signal
import struct
import termios
import time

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
        a descriptor that standard output is redirected to."""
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
                if stdout is not None:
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
