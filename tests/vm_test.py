#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several machines on the kernel's own NFS and SMB clients: two virtual
machines (tests/vm.py), each with its own kernel, on a bridge inside a
network namespace the test makes. The first serves an ext4 disk and mounts
its own export over the network as the second does; each runs piped
tellers in its mount (tests/vm_guest.py), adding and withdrawing on
accounts of their own and on shared ones for a bounded time, some killed
at a save or an add and started again; then the server's data file is
checked against what every teller on both machines was told
(tests/ledger.py).

Usage: vm_test.py PATH_TO_TELLER

Parts, each with its own guests and namespace, as many at once as the
host's cores have room for (vm.Cores; all of them on a large machine):
  - NFSv4.2 (the server's grace periods lowered before nfsd starts; the
    server must hold two NFSv4 clients): every teller told the truth, the
    server's file as they were told, no answer past the lock wait's bound
    and a margin; then an account added on the server's machine is found
    by a lookup on the other while a teller there holds the data file open
    for an add at its question, and both are in the file;
  - NFSv3 (rpc.statd on both machines) and SMB 3.1.1 (cifs,
    cache=strict): every change refused, lookups
    answered, and the server's own data file as it was 10 s after the last
    teller closed it; then, one at a time, an add and a withdrawal refused
    at once;
  - the mount options that keep locks on the client (NFS nolock,
    local_lock=posix, local_lock=all; cifs nobrl), on one machine:
    every change refused at once, nothing made;
  - a withdrawal on each of NFSv3 and NFSv4.2 as soon as the server has
    started, in its grace period (90 s): told within the lock wait's bound
    and a margin for the emulation (on NFSv4.2 every lock call is cut short
    by the timer, and the wait ends "Change Not Saved"; on NFSv3 the
    change is refused at once, as the server answers no lock test), and
    the file as it was told.
Skipped with the reason without root, qemu, the kernel package or the
servers. VM_SECONDS (40, of work), VM_TELLERS (3 a machine), VM_KILLS
(0.03, the chance an operation ends with its teller killed) and VM_ONLY
(part names, comma-separated) change the run; the figures go to standard
error. With TELLER_VM_KEEP=DIR, each teller of a stress runs under strace
(its calls on files, in the guest's /T/trace), and a part whose test fails
leaves in DIR/<part>-<pid> what its guests left: both ledgers, the server's
final file and listing, the traces (the one-off dialogues' too), the
scripts and the consoles.
"""
import collections
import functools
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

import driver
import ledger
import vm
import vm_guest
from records import record

SECONDS = float(os.environ.get("VM_SECONDS", "40"))
TELLERS = int(os.environ.get("VM_TELLERS", "3"))   # a machine
KILLS = float(os.environ.get("VM_KILLS", "0.03"))
ONLY = [n for n in os.environ.get("VM_ONLY", "").split(",") if n]
KEEP = os.environ.get("TELLER_VM_KEEP")
SEED = 23
LOCK_WAIT = 20.0        # the program's bound on a lock wait
SLACK = 10.0            # an emulated machine's slowest save, besides
AT_ONCE = 10.0          # a refusal's slowest answer: no lock waited for
SERVER, CLIENT = "10.77.0.1", "10.77.0.2"
GRACE = 10              # the server's lock grace periods, in s
SETTLE = 10             # s with every handle closed before the file is read
GUEST_SLACK = 600       # s a guest may take besides the work
LIFE = int(SECONDS + GUEST_SLACK)   # a guest's bound, and its waits' bound
PART_BOUND = 2 * LIFE + 120   # s one part may take once its guests boot
TESTS = os.path.dirname(os.path.abspath(__file__))

# Shell functions of every guest script.
COMMON = r"""set -u
PY=/usr/bin/python3; G="$PY %(tests)s/vm_guest.py %(teller)s"
# A machine that fails tells the other, which stops waiting for it.
trap 'st=$?; [ $st -ne 0 ] && touch /T/failed; exit $st' EXIT
# wait_for FILE SECONDS: bounded wait for the other machine's sign
wait_for() { i=0; while [ ! -e "$1" ]; do i=$((i+1))
  [ -e /T/failed ] && { echo "the other machine failed"; exit 3; }
  [ $i -gt $(( $2 * 5 )) ] && { echo "no $1 in $2 s"; exit 3; }; sleep 0.2
  done; }
""" + vm.SERVERS

# The server's machine: serves, mounts its own export, starts the run once
# the other has mounted, and reads the server's file once both are done.
SERVER_SCRIPT = r"""
disk; %(serve)s
sleep %(grace)d   # the grace periods over: locks are granted
touch /T/up
mount_share %(kind)s %(server)s "" /mA
$G initial /mA/atm.txt
wait_for /T/B-mounted %(life)d; %(mounted)s
touch /T/go
$G stress /mA %(tellers)d 0 %(seconds)s %(seed)d %(kills)s /T/A.json
%(lookup)s
%(after)s
wait_for /T/B-done %(life)d
umount /mA; sleep %(settle)d
ls -a /srv/e > /T/left.txt
cp /srv/e/atm.txt /T/final.bin
%(last)s
"""

CLIENT_SCRIPT = r"""
%(client)s
wait_for /T/up %(life)d
mount_share %(kind)s %(server)s "" /mB
touch /T/B-mounted; wait_for /T/go %(life)d
$G stress /mB %(tellers)d %(tellers)d %(seconds)s %(seed)d %(kills)s /T/B.json
%(lookup)s
%(after)s
umount /mB
touch /T/B-done
"""

# One machine, its servers on its loopback, mounted with each option that
# keeps locks on the client.
# (NFSv4 takes no local_lock: its mounts show local_lock=none.)
REFUSALS = (("nfs3", ",nolock"), ("nfs3", ",local_lock=posix"),
            ("nfs3", ",local_lock=all"), ("smb", ",nobrl"))
REFUSAL_SCRIPT = r"""
disk; statd; nfs_server %(grace)d 127.0.0.0/8; smb_server lo
sleep %(grace)d
%(mounts)s
$G refusals /T/refusals.json %(folders)s
"""


# The server's grace periods as the kernel has them by default (90 s):
# a withdrawal on each protocol as soon as the server is up.
GRACE_SCRIPT = r"""
disk; for v in 3 4; do mkdir /srv/e/v$v; $G initial /srv/e/v$v/atm.txt; done
statd; nfs_server 90 127.0.0.0/8
mount_share nfs3 127.0.0.1 "" /m3; mount_share nfs42 127.0.0.1 "" /m4
$G withdraw /m3/v3 /T/grace-3.json & $G withdraw /m4/v4 /T/grace-4.json &
wait
for v in 3 4; do cp /srv/e/v$v/atm.txt /T/grace-$v.bin; done
"""


def script(body, **values):
    if KEEP:
        body = "export TELLER_VM_TRACE=/T/trace\n" + body
    values.update(tests=TESTS, teller="/T/teller", server=SERVER,
                  grace=GRACE, settle=SETTLE, seconds=SECONDS, seed=SEED,
                  kills=KILLS, tellers=TELLERS,
                  life=LIFE)
    return (COMMON + body) % values


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def lookup(machine):
    return "$G lookup /m%s shared001 /T/lookup-%s.json" % (machine, machine)


class Part:
    """One part: its guests booted at once, in a thread, once the host has
    cores for them (`cores`, a vm.Cores shared by the parts); .result()
    waits for them (bounded) and gives what they left in their work
    folder."""
    machines = 1

    def __init__(self, name, cores, queue_bound):
        self.name = name
        self.cores, self.queue_bound = cores, queue_bound
        self.turn = cores.queued(self.machines * vm.guest_cpus())
        self.work = tempfile.mkdtemp(prefix="teller-vm-%s-" % name)
        self.consoles = {}
        self.statuses = {}
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def guests(self, network):
        """[(name, script, Guest keywords)] of the part."""
        raise NotImplementedError

    def run(self):
        if not self.cores.take(self.turn, self.queue_bound):
            self.error = "no cores free for its guests in %d s" % (
                self.queue_bound)
            return
        try:
            with vm.Network("teller-vm-%s-%d" % (self.name, os.getpid())) \
                    as net:
                self.boot(net)
        except Exception as e:    # reported by result()
            self.error = repr(e)
        finally:
            self.cores.give(self.turn)

    def boot(self, net):
        started = []
        # The guest has a /tmp and /run of its own: the program goes with
        # the work.
        shutil.copy(driver.TELLER, os.path.join(self.work, "teller"))
        try:
            for name, body, kw in self.guests(net):
                with open(os.path.join(self.work, name + ".sh"), "w") as f:
                    f.write(body)
                g = vm.Guest(self.work, name + ".sh", name=name, **kw)
                started.append(g.start())
            for g in started:
                self.statuses[g.name] = g.wait(LIFE)
        finally:
            for g in started:
                g.kill()
                self.consoles[g.name] = g.console()

    def result(self):
        self.thread.join(self.queue_bound + PART_BOUND)
        return self

    def file(self, name):
        return read(os.path.join(self.work, name))

    def json(self, name):
        data = self.file(name)
        return json.loads(data) if data is not None else None

    def why_not(self):
        """What went wrong with the machines themselves, or None."""
        if self.thread.is_alive():
            return "still running"
        if self.error:
            return self.error
        bad = {n: s for n, s in self.statuses.items() if s != 0}
        if bad or not self.statuses:
            return "guest scripts ended %r; console ends:\n%s" % (
                bad, "\n".join("[%s] %s" % (n, c[-2500:])
                               for n, c in self.consoles.items()))
        return None

    def clean(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def keep(self):
        """Copies what the guests left (not the disk image or the program)
        and their consoles to KEEP/<name>-<pid>; returns that folder."""
        to = os.path.join(KEEP, "%s-%d" % (self.name, os.getpid()))
        shutil.copytree(self.work, to, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("disk.img", "teller"))
        for name, text in self.consoles.items():
            with open(os.path.join(to, "console-%s.txt" % name), "w") as f:
                f.write(text)
        return to


class TwoMachines(Part):
    machines = 2
    kind = None
    serve = None     # the server's start, in the guest script's shell
    client = ""      # what the client needs before it mounts
    after = ""       # what the server's machine does after its tellers
    client_after = ""  # what the other does after its tellers
    last = ""        # what the server's machine does at the end
    mounted = ""     # what it does once both have mounted

    def guests(self, net):
        a = script(SERVER_SCRIPT, kind=self.kind, serve=self.serve,
                   lookup=lookup("A"), after=self.after,
                   mounted=self.mounted or ":", last=self.last)
        b = script(CLIENT_SCRIPT, kind=self.kind, client=self.client,
                   lookup=lookup("B"), after=self.client_after)
        image = vm.disk(os.path.join(self.work, "disk.img"), 512)
        return [("A", a, dict(disk=image, network=net, ip=SERVER + "/24")),
                ("B", b, dict(network=net, ip=CLIENT + "/24"))]

    def ledger(self):
        led = ledger.Ledger()
        for machine in "AB":
            data = self.file(machine + ".json")
            if data is None:
                return None
            led.merge(ledger.Ledger.load(data))
        return led


# Where every change is refused: after the tellers, each refusal on its
# own, timed, with the server's own file read back once every handle is
# closed.
REFUSED_ONE_BY_ONE = ("mkdir /mA/r; $G refusals /T/refusals.json /mA/r; "
                      "sleep %d; cp /srv/e/r/atm.txt /T/refused.bin" % SETTLE)


# Where changes are made, after the tellers: an account added on the
# server's machine is looked up on the other while a teller there holds
# the data file open for an add at its question (vm_guest.py seen), in a
# folder of its own.
SEEN_BY_A = ("mkdir /mA/s; $G initial /mA/s/atm.txt; touch /T/s-ready; "
             "wait_for /T/s-holding 300; $G add /mA/s /T/seen-add.json; "
             "touch /T/s-created; wait_for /T/s-done 300")
SEEN_BY_B = ("wait_for /T/s-ready 300; "
             "$G seen /mB/s /T/s-holding /T/s-created /T/seen.json; "
             "touch /T/s-done")
SEEN_FILE = "cp /srv/e/s/atm.txt /T/seen.bin"


class Nfs3(TwoMachines):
    kind = "nfs3"
    serve = "statd; nfs_server %d 10.77.0.0/24" % GRACE
    client = "statd"
    after = REFUSED_ONE_BY_ONE


class Nfs42(TwoMachines):
    kind = "nfs42"
    serve = "statd; nfs_server %d 10.77.0.0/24" % GRACE  # nfsd needs rpcbind
    after, client_after, last = SEEN_BY_A, SEEN_BY_B, SEEN_FILE
    # The server's view of its NFSv4 clients, one "name: status" line each.
    mounted = ("for c in /proc/fs/nfsd/clients/*/info; do "
               "echo $(sed -n 's/^name: //p' $c): "
               "$(sed -n 's/^status: //p' $c); done > /T/clients.txt")

    def clients(self):
        """The server's NFSv4 clients as both machines had mounted:
        {name: status}."""
        text = (self.file("clients.txt") or b"").decode()
        return dict(line.rsplit(": ", 1) for line in text.splitlines())


class Smb(TwoMachines):
    kind = "smb"
    serve = "smb_server 'lo %s/24'" % SERVER
    after = REFUSED_ONE_BY_ONE


class Refusals(Part):
    def guests(self, net):
        mounts, folders = [], []
        for i, (kind, options) in enumerate(REFUSALS):
            m = "/m%d" % i
            mounts.append("mount_share %s 127.0.0.1 %s %s; mkdir %s/f%d" % (
                kind, options, m, m, i))
            folders.append("%s/f%d" % (m, i))
        body = script(REFUSAL_SCRIPT, mounts="\n".join(mounts),
                      folders=" ".join(folders))
        image = vm.disk(os.path.join(self.work, "disk.img"), 256)
        return [("A", body, dict(disk=image))]


class Grace(Part):
    def guests(self, net):
        image = vm.disk(os.path.join(self.work, "disk.img"), 256)
        return [("A", script(GRACE_SCRIPT), dict(disk=image))]


PARTS = {"nfs3": Nfs3, "nfs42": Nfs42, "smb": Smb, "refusals": Refusals,
         "grace": Grace}
NEEDS = {"nfs3": ["nfs"], "nfs42": ["nfs"], "smb": ["smb"],
         "refusals": ["nfs", "smb"], "grace": ["nfs"]}
running = {}


def missing(part):
    return vm.missing_servers(NEEDS[part])


def setUpModule():
    # As many parts at once as the host has cores for their guests (all of
    # them on a large machine), the others queued in this order; a part
    # waits at most as long as all the others may take.
    chosen = [n for n in PARTS if (not ONLY or n in ONLY) and not missing(n)]
    cores = vm.Cores()
    for name in chosen:
        running[name] = PARTS[name](name, cores, PART_BOUND * len(chosen))


def tearDownModule():
    for p in running.values():
        p.result()
        p.clean()


def kept_on_failure(test):
    """A test whose part's guests' files are kept (TELLER_VM_KEEP) when it
    fails."""
    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except AssertionError:
            if KEEP and getattr(self, "used", None):
                print("\nkept in %s" % self.used.keep(), file=sys.stderr)
            raise
    return run


class VmTest(unittest.TestCase):

    def part(self, name):
        if name not in running:
            self.skipTest(missing(name) or "not in VM_ONLY")
        p = running[name].result()
        self.used = p
        why = p.why_not()
        if why:
            self.fail("%s: %s" % (name, why))
        return p

    def checked(self, p, bound=None):
        """The ledger of both machines and what the server's file gets
        wrong against it (an answer slower than `bound` s counted),
        printed."""
        led = p.ledger()
        self.assertIsNotNone(led, "a machine wrote no ledger")
        ledger.report(led, "%s: %d tellers on each of two machines, %.0f s "
                      "of work" % (p.name, TELLERS, SECONDS), width=48)
        final = p.file("final.bin")
        left = (p.file("left.txt") or b"").decode().split()
        wrong, details = ledger.check(led, final or b"", left,
                                      driver.UNTRUE_TEXTS, bound)
        wrong["data file gone"] = final is None
        ledger.show_wrongs(wrong, details, width=48)
        return led, final, +wrong, "\n".join(details)

    def lookups_answered(self, p):
        for machine in "AB":
            found = p.json("lookup-%s.json" % machine)
            self.assertIsNotNone(found, "no lookup on " + machine)
            self.assertIn("Your Current Balance: ", found["said"], machine)

    def consistent(self, name):
        """Every teller of both machines told the truth, the server's file
        as they were told, no answer past the lock wait's bound."""
        p = self.part(name)
        led, final, wrong, details = self.checked(p, LOCK_WAIT + SLACK)
        self.assertEqual(wrong, collections.Counter(), details)
        self.assertGreater(led.figures["deductions announced"], 0)
        self.assertGreater(led.figures["adds told created"], 0)
        self.lookups_answered(p)

    @kept_on_failure
    def test_nfs3_refuses_every_change_and_keeps_the_file(self):
        self.refuses_every_change("nfs3")

    @kept_on_failure
    def test_nfs42_keeps_every_teller_told_the_truth(self):
        # Two machines only if the server holds two clients: guests that
        # share one NFSv4 identity take each other's state, locks included.
        clients = self.part("nfs42").clients()
        self.assertEqual(sorted(clients.items()), [
            ('"Linux NFSv4.2 %s"' % vm.host_name(m), "confirmed")
            for m in "AB"])
        self.consistent("nfs42")

    @kept_on_failure
    def test_nfs42_an_account_added_on_one_machine_is_found_on_the_other(
            self):
        # The other machine's client has read the data file and holds it
        # open for writing (an add at its question), so that it defers
        # dropping its cached pages: its lookup must read afresh all the
        # same.
        self.seen("nfs42")

    def seen(self, name):
        p = self.part(name)
        found = p.json("seen.json")
        self.assertIsNotNone(found, "no lookup while an add is held")
        self.assertIn("Account Created", p.json("seen-add.json")["said"])
        self.assertTrue(found["sign"], "no add on the server's side")
        self.assertIn("Your Current Balance: 1000000", found["first lookup"])
        self.assertIn("Your Current Balance: 7000", found["lookup"])
        self.assertIn("Account Created", found["held add"])
        self.assertEqual(found["exit"], 0)
        self.assertEqual(p.file("seen.bin"), vm_guest.initial_data() + b"".join(
            record(a.acno, a.pw, a.name, a.opening)
            for a in (vm_guest.SEEN, vm_guest.HELD)))

    @kept_on_failure
    def test_smb_refuses_every_change_and_keeps_the_file(self):
        self.refuses_every_change("smb")

    def refuses_every_change(self, name):
        # No bound on the stress's answers: a read on SMB may wait out the
        # server's lease break for a client whose teller was killed; the
        # refusals, one by one, must come at once.
        p = self.part(name)
        led, final, wrong, details = self.checked(p)
        self.assertEqual(final, vm_guest.initial_data(),
                         "the server's data file, %d s after the last "
                         "teller closed it" % SETTLE)
        accepted = collections.Counter({
            "adds told created": led.figures["adds told created"],
            "deductions announced": led.figures["deductions announced"],
            "hangs": len(led.hangs)})
        self.assertEqual(+accepted, collections.Counter(), details)
        self.assertEqual(wrong, collections.Counter(), details)
        self.assertGreater(led.figures["withdrawals told not saved"], 0)
        self.lookups_answered(p)
        self.refused_at_once(p.json("refusals.json")["/mA/r"])
        self.assertEqual(p.file("refused.bin"), vm_guest.initial_data())

    def refused_at_once(self, f):
        """What vm_guest.refusals found in one folder: each change refused
        without waiting, nothing made or changed."""
        self.assertIn("Account Not Created", f["add"])
        self.assertEqual(f["after add"], {}, "made on an empty folder")
        self.assertIn("Change Not Saved", f["withdrawal"])
        self.assertNotIn("Deducted", f["withdrawal"])
        self.assertIn("Account Not Created", f["add on file"])
        self.assertFalse(f["changed"], "the folder changed")
        for what in ("add", "withdrawal", "add on file"):
            self.assertLess(f[what + " seconds"], AT_ONCE, what)

    @kept_on_failure
    def test_options_that_keep_locks_on_the_client_are_refused(self):
        p = self.part("refusals")
        found = p.json("refusals.json")
        self.assertIsNotNone(found, "no refusals written")
        for (kind, options), folder in zip(
                REFUSALS, ["/m%d/f%d" % (i, i) for i in range(len(REFUSALS))]):
            with self.subTest(mount=kind + options):
                self.refused_at_once(found[folder])


    @kept_on_failure
    def test_lock_wait_ends_within_its_bound_in_a_grace_period(self):
        p = self.part("grace")
        for v in "34":
            with self.subTest(nfs=v):
                found = p.json("grace-%s.json" % v)
                final = p.file("grace-%s.bin" % v)
                print("\nNFSv%s, withdrawal at the server's start: %.1f s, "
                      "%r" % (v, found["seconds"], found["said"][-150:]),
                      file=sys.stderr)
                self.assertLess(found["seconds"], LOCK_WAIT + SLACK)
                told = "Deducted" in found["said"]
                self.assertTrue(told or "Change Not Saved" in found["said"],
                                found["said"][-200:])
                self.assertEqual(final == vm_guest.initial_data(), not told)


def main():
    vm.run_tests()


if __name__ == "__main__":
    main()
