# SPDX-License-Identifier: MIT
"""Tellers on pipes and the users that drive them, for the tests of several
tellers on several mounts or machines: each user adds accounts of its own
and withdraws from them and from shared ones for a bounded time, noting in
a ledger (tests/ledger.py) what its teller told it; some are killed at a
save or an add and started again.

run() drives a set of such users in the given folders and returns once all
have ended (or are given up as hung, bounded). The program is driver.TELLER.
"""
import os
import random
import re
import signal
import subprocess
import threading
import time

import driver
from driver import bytes_read, waiting_for_input
from ledger import own_account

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
        self.p = subprocess.Popen([driver.TELLER], cwd=cwd,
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
                return driver.proc(self.p.pid, name).strip()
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


class Worker:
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



def run(led, folders, shared, seconds, seed, kills=0.0, tellers=None,
        first=0):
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
            workers.append(Worker(led, t, first + i, shared, seed, kills))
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
