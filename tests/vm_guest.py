# SPDX-License-Identifier: MIT
"""The part of the virtual-machine test that runs inside a guest, on the
guest's own kernel and mounts; what it finds it writes as JSON for the host
to check (tests/vm_test.py).

  vm_guest.py TELLER initial FILE
      writes the shared accounts' first data file
  vm_guest.py TELLER stress FOLDER TELLERS FIRST SECONDS SEED KILLS OUT
      TELLERS piped tellers in FOLDER, numbered from FIRST, for SECONDS,
      killing one at a save or an add by the chance KILLS an operation;
      OUT gets the ledger of what they were told
  vm_guest.py TELLER refusals OUT FOLDER...
      in each FOLDER (empty): an add, which must make nothing; then, with a
      data file written there, a withdrawal and an add, which must change
      nothing; OUT gets what each was told, how long each took, and whether
      the folder was left as it was
  vm_guest.py TELLER lookup FOLDER PASSWORD OUT
      one lookup; OUT gets what it was told and how long it took
  vm_guest.py TELLER withdraw FOLDER OUT
      one withdrawal of 100 from the first shared account; OUT gets what
      it was told and how long it took
  vm_guest.py TELLER add FOLDER OUT
      one add of the account SEEN, on this machine; OUT as for lookup
  vm_guest.py TELLER seen FOLDER HOLDING CREATED OUT
      a lookup that reads the data file on this machine; then a teller
      that holds the data file open for an add of HELD at its
      question (y/n) touches HOLDING and waits (bounded) for CREATED, the
      other machine's sign that SEEN was told created; then another
      teller looks SEEN up, and the held add is answered y; OUT gets what
      the lookup and the held add were told

With TELLER_VM_TRACE=DIR set, each teller of a stress runs under strace,
its calls on files (with -f -tt) in DIR/<its label>.<pid>, for the host to
keep when a run fails (vm_test.py's TELLER_VM_KEEP).
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

import driver
import ledger
from records import record

SHARED = 4             # accounts every teller withdraws from
SHARED_OPENING = 1000000
ADD = b"1\n4242\nRefused add\n9000\nnopass\ny\nk\n5\n"
WITHDRAW = b"3\nshared000\n100\ny\nk\n5\n"
LOOKUP = b"2\n%s\nk\n5\n"
# The account added on one machine and looked up on the other, and the
# one whose add the other holds at its question meanwhile.
# Texts of full length: every byte of their records is known.
SEEN = ledger.Account(501, "seenbybzz", "Seen on the other machine".ljust(
    29, "-"), 7000)
HELD = ledger.Account(502, "heldonbzz", "Held at its question".ljust(
    29, "-"), 8000)


def to_question(t, a):
    """Takes the piped teller `t` through an add of `a` up to its question:
    what it was told last."""
    told = t.wait_input()
    for data in (b"1\n", b"%d\n" % a.acno, a.name.encode() + b"\n",
                 b"%d\n" % a.opening, a.pw.encode() + b"\n"):
        told = t.ask(data)
    return told.decode(errors="replace")


def add(folder):
    """One add of SEEN: what it was told, and how long it took."""
    start = time.time()
    t = driver.PipedTeller(folder, "add")
    try:
        to_question(t, SEEN)
        said = (t.ask(b"y\n") + t.ask(b"k")).decode(errors="replace")
        t.finish()
    except driver.Hang as e:
        said = "[%s]" % e
    finally:
        t.kill()
    return said, time.time() - start


TRACED = ("openat,openat2,renameat,renameat2,rename,unlinkat,ftruncate,"
          "pwrite64,write,fsync,copy_file_range,fcntl,statx,close,read,"
          "pread64,lseek,setitimer")


class TracedTeller(driver.PipedTeller):
    """A piped teller under strace. The driver watches the program itself
    (what it has read, where it waits), so `p.pid` is the traced program's;
    the process started, strace, is `tracer`, whose exit status is the
    program's, and a kill ends the session they share."""

    def __init__(self, cwd, label):
        folder = os.environ["TELLER_VM_TRACE"]
        os.makedirs(folder, exist_ok=True)
        out = os.path.join(folder, re.sub(r"\W+", "-", label))
        self.wrapped = subprocess.Popen(
            ["strace", "-f", "-tt", "-qq", "-e", "trace=" + TRACED, "-o",
             "%s.%d" % (out, time.time_ns()), driver.TELLER], cwd=cwd,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.label, self.cwd = label, cwd
        self.p = _Traced(self.wrapped, _tracee(self.wrapped.pid))
        os.set_blocking(self.p.stdout.fileno(), False)
        self.out, self.mark, self.want = b"", 0, 0
        self.slowest, self.slowest_at, self.last_sent = 0.0, None, b""

    def kill(self):
        try:
            os.killpg(self.wrapped.pid, signal.SIGKILL)
        except OSError:
            pass
        super().kill()


def _tracee(pid):
    """The program strace `pid` started (bounded wait for it): a child that
    runs it, not one of those strace forks at its start to try the kernel."""
    program = os.path.realpath(driver.TELLER)
    deadline = time.time() + driver.STEP_TIMEOUT
    while time.time() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        for k in kids:
            try:
                if os.readlink("/proc/%d/exe" % k) == program:
                    return k
            except OSError:
                pass
        time.sleep(0.01)
    raise driver.Hang("strace %d started no program" % pid)


class _Traced:
    """The strace process, seen with its program's pid."""

    def __init__(self, tracer, pid):
        self.tracer, self.pid = tracer, pid

    def __getattr__(self, name):
        return getattr(self.tracer, name)


def shared_accounts():
    return [ledger.shared_account(j, SHARED_OPENING) for j in range(SHARED)]


def initial_data():
    return b"".join(record(a.acno, a.pw, a.name, a.opening)
                    for a in shared_accounts())


def dialogue(folder, entries):
    """The program run once on piped `entries`: (what it said, seconds)."""
    start = time.time()
    argv = [driver.TELLER]
    if os.environ.get("TELLER_VM_TRACE"):   # a part that fails keeps it
        os.makedirs(os.environ["TELLER_VM_TRACE"], exist_ok=True)
        argv = ["strace", "-f", "-tt", "-qq", "-e", "trace=" + TRACED, "-o",
                os.path.join(os.environ["TELLER_VM_TRACE"], "dialogue.%d" %
                             time.time_ns())] + argv
    try:
        said = subprocess.run(argv, cwd=folder, input=entries,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=150).stdout
    except subprocess.TimeoutExpired as e:   # killed: said so far
        said = (e.output or b"") + b"\n[no end in 150 s]"
    return said.decode(errors="replace"), time.time() - start


def listing(folder):
    """Every file of `folder` as name: its bytes in hex."""
    found = {}
    for n in sorted(os.listdir(folder)):
        with open(os.path.join(folder, n), "rb") as f:
            found[n] = f.read().hex()
    return found


def refusals(folder):
    """An add on an empty folder, then a withdrawal and an add on a data
    file: what each said and took, and the folder after each."""
    found = {}
    found["add"], found["add seconds"] = dialogue(folder, ADD)
    found["after add"] = listing(folder)
    with open(os.path.join(folder, "atm.txt"), "wb") as f:
        f.write(initial_data())
    before = listing(folder)
    for what, entries in (("withdrawal", WITHDRAW), ("add on file", ADD)):
        found[what], found[what + " seconds"] = dialogue(folder, entries)
    found["changed"] = listing(folder) != before
    return found


def wait_for(path, seconds):
    """Whether `path` appeared within `seconds` (polled)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def seen(folder, holding, created):
    """A lookup of SEEN while a teller holds an add of HELD at its
    question: what each was told."""
    # The data file read on this machine first: its client has its pages.
    found = {}
    found["first lookup"], _ = dialogue(folder, LOOKUP % b"shared000")
    t = driver.PipedTeller(folder, "held add")
    try:
        found["question"] = to_question(t, HELD)
        with open(holding, "w"):
            pass
        found["sign"] = wait_for(created, 120)
        found["lookup"], found["lookup seconds"] = dialogue(
            folder, LOOKUP % SEEN.pw.encode())
        found["held add"] = (t.ask(b"y\n") + t.ask(b"k")).decode(
            errors="replace")
        found["exit"] = t.finish()
    finally:
        t.kill()
    return found


def main():
    driver.TELLER = os.path.abspath(sys.argv[1])
    what, args = sys.argv[2], sys.argv[3:]
    if what == "initial":
        with open(args[0], "wb") as f:
            f.write(initial_data())
    elif what == "stress":
        if os.environ.get("TELLER_VM_TRACE"):
            driver.PipedTeller = TracedTeller
        folder, n, first, seconds, seed, kills, out = args
        led = ledger.Ledger(shared_accounts())
        driver.run_piped_tellers(led, [folder] * int(n), led.shared,
                                 float(seconds), int(seed), float(kills),
                                 first=int(first))
        with open(out, "w") as f:
            f.write(led.dump())
    elif what == "refusals":
        found = {folder: refusals(folder) for folder in args[1:]}
        with open(args[0], "w") as f:
            json.dump(found, f)
    elif what == "seen":
        found = seen(*args[:3])
        with open(args[3], "w") as f:
            json.dump(found, f)
    elif what in ("lookup", "withdraw", "add"):
        folder, out = args[0], args[-1]
        if what == "add":
            said, took = add(folder)
        else:
            said, took = dialogue(folder, LOOKUP % args[1].encode()
                                  if what == "lookup" else WITHDRAW)
        with open(out, "w") as f:
            json.dump({"said": said, "seconds": took}, f)


if __name__ == "__main__":
    main()
