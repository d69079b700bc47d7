#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hostile files: the data file "atm.txt" and the scratch file "atm1.txt" as
links, FIFOs, folders and hard links, data files the user may not change, and
a harsh umask. Each case runs the real program and checks what the user sees,
byte for byte, and that nothing outside the program's folder changed.

Every case has its own base folder holding
  teller/   the program's folder,
  shared/   where a linked data file's target lies,
  outside/  files the program must never touch (a root-only "secret").

Where the test runs as root, cases about permissions run the program as
nobody (uid and gid 65534), since root may write any file. nobody may not
reach the build (a checkout inside a 0700 folder), so it runs a copy of the
program in a folder of its own that nobody can reach (the first of the
temporary folders where the copy runs as nobody), and every base folder is
made there; where no such folder can be made, the cases that run the
program as nobody are skipped with the reason.

Usage: hostile_files_test.py [--root-only] PATH_TO_TELLER

The cases that need root (files given to other owners, the program run as
another user with a group of its own) run only with --root-only, and
without root that run is skipped (exit code 77, tests/skipping.py); the run
without it takes every other case.
"""
import atexit
import grp
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import driver
import skipping
from driver import CLEAR, MENU, Terminal
from records import balances, record

TIMEOUT = 10.0  # a hang guard only: every run takes a fraction of a second
ROOT = os.geteuid() == 0
NOBODY = 65534
STRANGER, STRANGERS = 12345, 12346  # an owner and a group nobody belongs to
SHARED_GROUP = 4242
ROOT_ONLY = False   # --root-only: the cases that need root, alone
PLACE = None        # where the base folders and the copy of the program are
FOR_OTHERS = None   # why the program cannot run as another user, or None

ACCOUNTS = record(1, "pin", "A", 5000) + record(2, "x", "B", 3000)
WITHDRAWN = record(1, "pin", "A", 4900) + record(2, "x", "B", 3000)
ADDED = record(7, "pw", "", 5000)

# Scripts and what each shows. In a piped run the name line finds nothing
# (the name stays empty) and key waits return at once.
READ = b"2\npin\n5\n"
ADD = b"1\n7\n5000\npw\ny\n5\n"
WITHDRAW = b"3\npin\n100\ny\n5\n"
WITHDRAW_ONLY_PIN = b"3\npin\n5\n"   # for files on which nothing is offered
NO_FILE = b"File Does Not Exist"
LOCK = "atm.lck"
SHOWN_READ = (MENU + b"Enter Your PassWord : \r\n\r\n\t\tAccount Number : 1"
              b"\r\n\r\n\t\tYour Name Is : A\r\n\r\n\t\tYour Current Balance: "
              b"5000" + MENU)
SHOWN_READ_NO_FILE = (MENU + b"Enter Your PassWord : " + NO_FILE +
                      b"Record Not Found" + MENU)


def shown_add(opened, created):
    return (MENU + b"Enter Ac/no. :Enter Name :Enter Balance: "
            b"Enter PassWord : " + (b"" if opened else NO_FILE) +
            b"\r\n\r\n Do You Want To create ? (y/n)" +
            (b"Account Created" if created else b"Account Not Created") + MENU)


ASKED = (MENU + b"Enter Pin No.: \r\n\tCurrent Balance is : 5000\r\n\r\n"
         b"Enter the withdraw amount Are You Sure To withdraw .... (y/n) :")
SHOWN_WITHDRAW = ASKED + b"Amount Rs. 100 is Deducted from acc." + MENU
SHOWN_NOT_SAVED = (ASKED + b"\r\nChange Not Saved: Accounts Kept As Before" +
                   MENU)
SHOWN_WITHDRAW_NO_FILE = MENU + b"Enter Pin No.: " + NO_FILE + MENU
SHOWN_READ_ONLY = (MENU + b"Enter Pin No.: \r\nCannot Withdraw Now: atm.txt "
                   b"Cannot Be Changed" + MENU)
SHOWN_NO_SCRATCH = (MENU + b"Enter Pin No.: \r\nCannot Withdraw Now: atm1.txt "
                    b"Cannot Be Created" + MENU)


def snapshot(top):
    """Every name under `top` (and `top` itself) as lstat sees it, with the
    bytes of each regular file and the text of each link. FIFOs are never
    opened."""
    def entry(path):
        st = os.lstat(path)
        content = None
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                content = f.read()
        elif stat.S_ISLNK(st.st_mode):
            content = os.readlink(path)
        return (stat.S_IFMT(st.st_mode), octal(st.st_mode), st.st_uid,
                st.st_gid, st.st_ino, st.st_nlink, content)
    names = {".": entry(top)}
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(here, name)
            names[os.path.relpath(path, top)] = entry(path)
    return names


def octal(mode):
    """A file's permissions as ls and chmod show them, so that a failed
    comparison reads as modes do ("0600" against "0640")."""
    return "%04o" % stat.S_IMODE(mode)


def owner(path):
    st = os.lstat(path)
    return octal(st.st_mode), st.st_uid, st.st_gid


class User:
    """Whom the program runs as: this user, or (when root) another."""

    def __init__(self, uid=None, gid=None, groups=()):
        self.uid = os.geteuid() if uid is None else uid
        self.gid = os.getegid() if gid is None else gid
        self.groups = list(groups)
        self.dropped = uid is not None and uid != os.geteuid()

    def run_as(self):
        if not self.dropped:
            return {}
        return dict(user=self.uid, group=self.gid, extra_groups=self.groups)


ME = User()
# A user for whom permissions are checked: nobody when root, else this one.
PLAIN = User(NOBODY, NOBODY) if ROOT else ME


def parts(*names):
    """The runs a test has cases in: "any" (the run without --root-only),
    "root" (the run with it). A test not marked has cases in "any" only."""
    def mark(test):
        test.parts = names
        return test
    return mark


def in_this_run(needs_root):
    """Whether a case that does (or does not) need root runs in this run."""
    return bool(needs_root) == ROOT_ONLY


def reachable_place(teller):
    """A folder that nobody can reach, holding a copy of `teller` that runs
    there as nobody: (folder, copy, None), or (None, None, why not)."""
    tried = []
    for top in dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp",
                              "/dev/shm"]):
        if not os.path.isdir(top):
            continue
        place = tempfile.mkdtemp(prefix="teller-hostile-", dir=top)
        try:
            os.chmod(place, 0o755)
            copy = os.path.join(place, "teller")
            shutil.copyfile(teller, copy)
            os.chmod(copy, 0o755)
            probe = os.path.join(place, "probe")
            os.mkdir(probe)
            os.chown(probe, NOBODY, NOBODY)
            p = subprocess.run([copy], input=b"5\n", capture_output=True,
                               cwd=probe, start_new_session=True,
                               timeout=TIMEOUT, user=NOBODY, group=NOBODY,
                               extra_groups=[])
            if p.returncode == 0 and p.stdout == MENU:
                os.rmdir(probe)
                return place, copy, None
            tried.append("%s (exit %d)" % (top, p.returncode))
        except OSError as e:
            tried.append("%s (%s)" % (top, e.strerror))
        shutil.rmtree(place, ignore_errors=True)
    return None, None, ("no folder where the program runs as nobody: " +
                        (", ".join(tried) or "no temporary folder"))


class Hostile(unittest.TestCase):
    """Each case gets a fresh base folder from fresh()."""

    def setUp(self):
        if ROOT_ONLY and not ROOT:
            self.skipTest("needs root (files of other owners, the program "
                          "run as another user)")
        if ROOT_ONLY and FOR_OTHERS:
            self.skipTest(FOR_OTHERS)

    def fresh(self):
        base = tempfile.mkdtemp(prefix="teller-hostile-", dir=PLACE)
        os.chmod(base, 0o755)   # so that nobody can reach the folders
        self.addCleanup(self.remove, base)
        self.base = base
        self.dir, self.shared, self.outside = (
            os.path.join(base, n) for n in ("teller", "shared", "outside"))
        for d in (self.dir, self.shared, self.outside):
            os.mkdir(d)
            os.chmod(d, 0o755)
        self.data = self.at("atm.txt")
        self.scratch = self.at("atm1.txt")
        self.secret = os.path.join(self.outside, "secret")
        with open(self.secret, "wb") as f:
            f.write(b"root only: not for the teller\n")
        os.chmod(self.secret, 0o600)
        self.readers = []

    @staticmethod
    def remove(base):
        for here, dirs, _ in os.walk(base):
            for d in dirs:
                path = os.path.join(here, d)
                if not os.path.islink(path):
                    os.chmod(path, 0o700)
        shutil.rmtree(base)

    def at(self, name):
        return os.path.join(self.dir, name)

    def put(self, path, data, mode=0o600):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def get(self, path):
        with open(path, "rb") as f:
            return f.read()

    def fifo_with_reader(self, path):
        """A FIFO with a reader attached, so that an open for writing would
        succeed; received() tells what reached it."""
        os.mkfifo(path, 0o600)
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        self.readers.append(fd)

    def received(self):
        got = b""
        for fd in self.readers:
            try:
                got += os.read(fd, 65536)
            except BlockingIOError:
                pass
        return got

    def run_teller(self, script, user=ME, umask=None):
        if user.dropped and FOR_OTHERS:
            self.skipTest(FOR_OTHERS)

        def prepare():
            if umask is not None:
                os.umask(umask)
        p = subprocess.run([driver.TELLER], input=script,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=self.dir,
                           start_new_session=True, preexec_fn=prepare,
                           timeout=TIMEOUT, **user.run_as())
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        return p.stdout

    def assertHolds(self, folder, *names):
        """`folder` holds `names` and the lock file, which is empty."""
        self.assertEqual(sorted(os.listdir(folder)), sorted(names + (LOCK,)))
        self.assertEqual(self.get(os.path.join(folder, LOCK)), b"")

    def assertNothingElsewhere(self, outside_before):
        self.assertEqual(snapshot(self.outside), outside_before)
        self.assertFalse(os.path.lexists("/dev/atm1.txt"))
        self.assertEqual(sorted(os.listdir(self.base)),
                         ["outside", "shared", "teller"])


# What a planted "atm1.txt" is. Each takes the test, the path to plant at
# and the data file beside it.
SCRATCH_FILES = [
    ("link to a root-only file elsewhere",
     lambda t, path, data: os.symlink(t.secret, path)),
    ("dangling link",
     lambda t, path, data: os.symlink(os.path.join(t.outside, "made"), path)),
    ("link to /dev/zero", lambda t, path, data: os.symlink("/dev/zero", path)),
    ("link to the data file",
     lambda t, path, data: os.symlink(os.path.basename(data), path)),
    ("FIFO with a reader", lambda t, path, data: t.fifo_with_reader(path)),
    ("empty folder", lambda t, path, data: os.mkdir(path)),
    ("hard link to a root-only file elsewhere",
     lambda t, path, data: os.link(t.secret, path)),
    ("hard link to the data file", lambda t, path, data: os.link(data, path)),
]


class ScratchFile(Hostile):
    """Anything named "atm1.txt" that is not a regular file with one link is
    removed, never followed, whether found at start-up or by a save."""

    def check_withdrawal_worked(self, shown, data, outside_before):
        self.assertEqual(shown, SHOWN_WITHDRAW)
        self.assertEqual(self.get(data), WITHDRAWN)
        self.assertEqual(self.received(), b"")
        self.assertNothingElsewhere(outside_before)

    def test_leftover_found_at_start_up(self):
        for name, plant in SCRATCH_FILES:
            with self.subTest(name):
                self.fresh()
                self.put(self.data, ACCOUNTS)
                before = snapshot(self.outside)
                plant(self, self.scratch, self.data)
                shown = self.run_teller(WITHDRAW)
                self.check_withdrawal_worked(shown, self.data, before)
                self.assertHolds(self.dir, "atm.txt")

    def test_leftover_beside_the_target_of_a_linked_data_file(self):
        for name, plant in SCRATCH_FILES:
            with self.subTest(name):
                self.fresh()
                target = os.path.join(self.shared, "accounts.txt")
                self.put(target, ACCOUNTS)
                os.symlink(target, self.data)
                before = snapshot(self.outside)
                plant(self, os.path.join(self.shared, "atm1.txt"), target)
                shown = self.run_teller(WITHDRAW)
                self.check_withdrawal_worked(shown, target, before)
                self.assertHolds(self.shared, "accounts.txt")
                self.assertEqual(os.listdir(self.dir), ["atm.txt"])
                self.assertEqual(os.readlink(self.data), target)

    def test_planted_while_a_withdrawal_waits(self):
        # Start-up found nothing; the file appears while the user types the
        # amount, so the save itself meets it.
        for name, plant in SCRATCH_FILES:
            with self.subTest(name):
                self.fresh()
                self.put(self.data, ACCOUNTS)
                before = snapshot(self.outside)
                t = Terminal(self.dir)
                self.addCleanup(t.close)
                t.wait_read()
                t.send(b"3\n")
                t.wait_read(echo=False)
                t.send(b"pin\n")
                self.assertTrue(t.wait_read().endswith(
                    b"Enter the withdraw amount "))
                self.assertFalse(os.path.lexists(self.scratch))
                plant(self, self.scratch, self.data)
                t.send(b"100\n")
                t.wait_read()
                t.send(b"y\n")
                t.wait_key()
                t.send(b"k")
                self.assertEqual(t.wait_key(),
                                 b"Amount Rs. 100 is Deducted from acc.")
                t.send(b"k")
                self.assertEqual(t.wait_read(), CLEAR + MENU)
                t.send(b"5\n")
                self.assertEqual(t.finish(), 0)
                self.assertEqual(self.get(self.data), WITHDRAWN)
                self.assertEqual(self.received(), b"")
                self.assertNothingElsewhere(before)
                self.assertHolds(self.dir, "atm.txt")

    def test_folder_with_contents_is_left_and_nothing_is_saved(self):
        # It cannot be removed without touching what is in it: the
        # withdrawal is not saved, and says so.
        self.fresh()
        self.put(self.data, ACCOUNTS)
        os.mkdir(self.scratch)
        self.put(os.path.join(self.scratch, "kept"), b"someone's file")
        before = snapshot(self.dir)
        self.assertEqual(self.run_teller(WITHDRAW), SHOWN_NOT_SAVED)
        after = snapshot(self.dir)
        self.assertEqual(after.pop(LOCK)[-1], b"")
        after["."] = before["."]     # the lock file's name was added
        self.assertEqual(after, before)


def dangling(t):
    os.symlink(os.path.join(t.outside, "made"), t.data)


def link_loop(t):
    os.symlink("atm.txt", t.data)


def to_dev_zero(t):
    os.symlink("/dev/zero", t.data)


def fifo_with_reader(t):
    t.fifo_with_reader(t.data)


def fifo(t):
    os.mkfifo(t.data, 0o600)


def link_to_fifo_elsewhere(t):
    fifo = os.path.join(t.outside, "fifo")
    t.fifo_with_reader(fifo)
    os.symlink(fifo, t.data)


def folder(t):
    os.mkdir(t.data)


def unix_socket(t):
    s = socket.socket(socket.AF_UNIX)
    t.addCleanup(s.close)
    s.bind(t.data)


def link_to_folder_elsewhere(t):
    os.symlink(t.outside, t.data)


class DataFile(Hostile):

    def test_what_cannot_be_opened_is_no_data_file(self):
        # Each acts as a data file that cannot be opened: nothing offered,
        # nothing created, nothing written, no hang and no busy loop.
        for setup in (dangling, link_loop, to_dev_zero, fifo_with_reader, fifo,
                      link_to_fifo_elsewhere, folder, link_to_folder_elsewhere,
                      unix_socket):
            with self.subTest(setup.__name__):
                self.fresh()
                setup(self)
                before = snapshot(self.base)
                self.assertEqual(self.run_teller(READ), SHOWN_READ_NO_FILE)
                self.assertEqual(self.run_teller(ADD), shown_add(False, False))
                self.assertEqual(self.run_teller(WITHDRAW_ONLY_PIN),
                                 SHOWN_WITHDRAW_NO_FILE)
                self.assertEqual(snapshot(self.base), before)
                self.assertEqual(self.received(), b"")
                self.assertFalse(os.path.lexists("/dev/atm1.txt"))

    def test_linked_data_file_is_used_where_it_lies(self):
        # Reads, adds and withdrawals act on the target; the link stays a
        # link. Where the link's own folder is read-only for the user, a
        # withdrawal still works: its scratch file is written beside the
        # target.
        for user, link_folder_writable in ((ME, True), (PLAIN, False)):
            with self.subTest(uid=user.uid, writable=link_folder_writable):
                self.fresh()
                target = os.path.join(self.shared, "accounts.txt")
                self.put(target, ACCOUNTS, 0o640)
                os.symlink("../shared/accounts.txt", self.data)
                if user.dropped:
                    os.chown(self.shared, user.uid, user.gid)
                    os.chown(target, user.uid, user.gid)
                if not link_folder_writable:
                    os.chmod(self.dir, 0o555)
                before = snapshot(self.outside)
                self.assertEqual(self.run_teller(READ, user), SHOWN_READ)
                self.assertEqual(self.run_teller(ADD, user),
                                 shown_add(True, True))
                self.assertEqual(self.get(target), ACCOUNTS + ADDED)
                self.assertEqual(self.run_teller(WITHDRAW, user),
                                 SHOWN_WITHDRAW)
                self.assertEqual(self.get(target), WITHDRAWN + ADDED)
                self.assertEqual(os.readlink(self.data),
                                 "../shared/accounts.txt")
                self.assertEqual(owner(target), ("0640", user.uid, user.gid))
                self.assertEqual(os.listdir(self.dir), ["atm.txt"])
                self.assertHolds(self.shared, "accounts.txt")
                self.assertNothingElsewhere(before)


# Data files the user may not change. Each: name, the file's mode, owner and
# group (None: the user's), and what the read, the add and the withdrawal
# show. The folder belongs to the user unless `folder` gives its owner and
# mode; `lock_made`: an administrator made the lock file for the user.
def refused(name, mode, uid=None, gid=None, readable=True):
    return dict(name=name, mode=mode, uid=uid, gid=gid, folder=None,
                lock_made=False,
                read=SHOWN_READ if readable else SHOWN_READ_NO_FILE,
                add=shown_add(False, False),
                withdraw=(WITHDRAW_ONLY_PIN, SHOWN_READ_ONLY if readable
                          else SHOWN_WITHDRAW_NO_FILE),
                changed=False)


UNCHANGEABLE = [
    refused("read-only 0444", 0o444),
    refused("another owner, 0640, the user's group", 0o640, uid=STRANGER),
    refused("another owner and group, 0640", 0o640, uid=STRANGER,
            gid=STRANGERS, readable=False),
    # The file may be written, but no lock file can be made beside it: no
    # change is made unguarded.
    dict(name="the user's 0600 in another owner's folder", mode=0o600,
         uid=None, gid=None, folder=(STRANGER, 0o755), lock_made=False,
         read=SHOWN_READ, add=shown_add(True, False),
         withdraw=(WITHDRAW_ONLY_PIN, SHOWN_NO_SCRATCH), changed=False),
    # With the lock file made once, the file may be appended to, but no
    # scratch file can be made beside it.
    dict(name="the same, the lock file made for the user", mode=0o600,
         uid=None, gid=None, folder=(STRANGER, 0o755), lock_made=True,
         read=SHOWN_READ, add=shown_add(True, True),
         withdraw=(WITHDRAW_ONLY_PIN, SHOWN_NO_SCRATCH), changed=True),
    # Anyone may write the file, but in a sticky folder only its owner may
    # replace it: the rename fails, and the user is told so.
    dict(name="another owner's 0666 in a sticky folder", mode=0o666,
         uid=STRANGER, gid=STRANGERS, folder=(0, 0o1777), lock_made=False,
         read=SHOWN_READ, add=shown_add(True, True),
         withdraw=(WITHDRAW, SHOWN_NOT_SAVED), changed=True),
]


class Permissions(Hostile):

    @parts("any", "root")
    def test_files_the_user_may_not_change(self):
        user = PLAIN
        for case in UNCHANGEABLE:
            others = case["uid"] is not None or case["folder"]
            if not in_this_run(others):  # giving files away needs root
                continue
            with self.subTest(case["name"]):
                self.fresh()
                self.put(self.data, ACCOUNTS, case["mode"])
                os.chown(self.data, user.uid if case["uid"] is None
                         else case["uid"],
                         user.gid if case["gid"] is None else case["gid"])
                if case["folder"] is not None:
                    os.chown(self.dir, case["folder"][0], STRANGERS)
                    os.chmod(self.dir, case["folder"][1])
                elif user.dropped:
                    os.chown(self.dir, user.uid, user.gid)
                if case["lock_made"]:
                    self.put(self.at(LOCK), b"")
                    os.chown(self.at(LOCK), user.uid, user.gid)
                kept = owner(self.data) + (os.lstat(self.data).st_ino,)
                before = snapshot(self.outside)
                self.assertEqual(self.run_teller(READ, user), case["read"])
                self.assertEqual(self.run_teller(ADD, user), case["add"])
                script, shown = case["withdraw"]
                self.assertEqual(self.run_teller(script, user), shown)
                self.assertEqual(self.get(self.data), ACCOUNTS + ADDED
                                 if case["changed"] else ACCOUNTS)
                self.assertEqual(owner(self.data) +
                                 (os.lstat(self.data).st_ino,), kept)
                if case["changed"] or case["lock_made"]:
                    self.assertHolds(self.dir, "atm.txt")
                else:   # a change refused leaves no lock file behind
                    self.assertEqual(os.listdir(self.dir), ["atm.txt"])
                self.assertNothingElsewhere(before)

    @parts("any", "root")
    def test_withdrawal_keeps_mode_and_owner(self):
        # name, who withdraws, the file's mode, owner and group, the folder's
        # owner, group and mode, and the owner after (only root may give a
        # file away; a member of its group keeps the group). The lock file
        # made beside it takes its write permission as read and write
        # permission, and its group (and from root, its owner).
        shared_user = User(NOBODY, NOBODY, [SHARED_GROUP])
        cases = [
            ("the user's own 0640", PLAIN, 0o640, PLAIN.uid, PLAIN.gid,
             (PLAIN.uid, PLAIN.gid, 0o755), PLAIN.uid),
        ]
        if ROOT_ONLY:
            cases = [
                ("root on another owner's 0640", ME, 0o640, STRANGER,
                 STRANGERS, (STRANGER, STRANGERS, 0o755), STRANGER),
                ("root on a read-only 0444", ME, 0o444, 0, 0, (0, 0, 0o755),
                 0),
                ("a member of the group on a shared 0660", shared_user, 0o660,
                 STRANGER, SHARED_GROUP, (STRANGER, SHARED_GROUP, 0o770),
                 NOBODY),
            ]
        for name, user, mode, uid, gid, (duid, dgid, dmode), uid_after \
                in cases:
            with self.subTest(name):
                self.fresh()
                self.put(self.data, ACCOUNTS, mode)
                os.chown(self.data, uid, gid)
                os.chown(self.dir, duid, dgid)
                os.chmod(self.dir, dmode)
                before = snapshot(self.outside)
                self.assertEqual(self.run_teller(WITHDRAW, user),
                                 SHOWN_WITHDRAW)
                self.assertEqual(self.get(self.data), WITHDRAWN)
                self.assertEqual(owner(self.data), (octal(mode), uid_after, gid))
                self.assertHolds(self.dir, "atm.txt")
                writers = mode & 0o222
                # One that root makes is given to the data file's owner.
                self.assertEqual(owner(self.at(LOCK)),
                                 (octal(writers | writers << 1),
                                  uid if user.uid == 0 else user.uid, gid))
                self.assertNothingElsewhere(before)

    def test_umask_0277_still_makes_a_usable_data_file(self):
        self.fresh()
        user = PLAIN
        if user.dropped:
            os.chown(self.dir, user.uid, user.gid)
        before = snapshot(self.outside)
        two_adds = ADD[:-2] + b"1\n8\n6000\npq\ny\n5\n"
        shown = self.run_teller(two_adds, user, umask=0o277)
        self.assertEqual(shown.count(b"Account Created"), 2)
        self.assertEqual(owner(self.data), ("0600", user.uid, user.gid))
        self.assertEqual(self.run_teller(ADD.replace(b"pw", b"pz"), user,
                                         umask=0o277), shown_add(True, True))
        self.assertEqual(balances(self.get(self.data)), [5000, 6000, 5000])
        shown = self.run_teller(b"3\npw\n100\ny\n5\n", user, umask=0o277)
        self.assertIn(b"Amount Rs. 100 is Deducted from acc.", shown)
        self.assertEqual(balances(self.get(self.data)), [4900, 6000, 5000])
        self.assertEqual(owner(self.data), ("0600", user.uid, user.gid))
        self.assertHolds(self.dir, "atm.txt")
        self.assertEqual(owner(self.at(LOCK)), ("0600", user.uid, user.gid))
        self.assertNothingElsewhere(before)


class Corners(Hostile):
    """Links and folders where the scratch file cannot go, and files planted
    by another user."""

    def test_data_file_linked_to_a_file_named_like_the_scratch_file(self):
        # Its target would be both the data file and the scratch file (or
        # the lock file) beside it: such a link is treated as one that leads
        # nowhere, and its target is never removed as a leftover nor changed.
        for where, name in (("teller", "atm1.txt"), ("shared", "atm1.txt"),
                            ("shared", LOCK)):
            with self.subTest(where=where, name=name):
                self.fresh()
                target = os.path.join(self.base, where, name)
                self.put(target, ACCOUNTS)
                os.symlink(target, self.data)
                before = snapshot(self.base)
                self.assertEqual(self.run_teller(READ), SHOWN_READ_NO_FILE)
                self.assertEqual(self.run_teller(ADD), shown_add(False, False))
                self.assertEqual(self.run_teller(WITHDRAW_ONLY_PIN),
                                 SHOWN_WITHDRAW_NO_FILE)
                self.assertEqual(snapshot(self.base), before)

    def group_folder_and_private_file(self):
        """A fresh case whose program folder is root's, shared by a group
        (2770, not sticky), and a file of nobody's that only nobody may
        write, in a folder of theirs; returns its path."""
        self.fresh()
        os.chown(self.dir, 0, SHARED_GROUP)
        os.chmod(self.dir, 0o2770)
        private = os.path.join(self.shared, "private")
        self.put(private, ACCOUNTS, 0o600)
        os.chown(private, NOBODY, NOBODY)
        os.chown(self.shared, NOBODY, NOBODY)
        return private

    @parts("root")
    def test_link_planted_by_another_member_of_a_shared_folder(self):
        # A group folder (2770, not sticky): another member may put a link
        # in place of the data file, to a file only the victim may write.
        # It is followed only when its owner is the user or the folder's.
        victim = User(NOBODY, NOBODY, [SHARED_GROUP])
        for planter, followed in ((STRANGER, False), (0, True),
                                  (NOBODY, True)):
            with self.subTest(link_owner=planter):
                private = self.group_folder_and_private_file()
                os.symlink(private, self.data)
                os.lchown(self.data, planter, SHARED_GROUP)
                before = snapshot(self.base)
                shown = self.run_teller(ADD, victim)
                if followed:
                    self.assertEqual(shown, shown_add(True, True))
                    self.assertEqual(self.get(private), ACCOUNTS + ADDED)
                    self.assertHolds(self.shared, "private")
                    continue
                self.assertEqual(shown, shown_add(False, False))
                self.assertEqual(self.run_teller(READ, victim),
                                 SHOWN_READ_NO_FILE)
                self.assertEqual(self.run_teller(WITHDRAW_ONLY_PIN, victim),
                                 SHOWN_WITHDRAW_NO_FILE)
                self.assertEqual(snapshot(self.base), before)

    @parts("root")
    def test_link_to_a_folder_on_the_way_planted_by_another_member(self):
        # The folder's owner made atm.txt -> sub/atm.txt; another member of
        # the group put a link of theirs in place of sub, to a folder of
        # theirs whose atm.txt leads to a file only the victim may write.
        # Every link on the way is held to the rule, not only the last.
        victim = User(NOBODY, NOBODY, [SHARED_GROUP])
        private = self.group_folder_and_private_file()
        theirs = os.path.join(self.base, "theirs")
        os.mkdir(theirs)
        os.chmod(theirs, 0o755)
        os.chown(theirs, STRANGER, SHARED_GROUP)
        os.symlink(private, os.path.join(theirs, "atm.txt"))
        os.lchown(os.path.join(theirs, "atm.txt"), STRANGER, SHARED_GROUP)
        os.symlink(theirs, self.at("sub"))
        os.lchown(self.at("sub"), STRANGER, SHARED_GROUP)
        os.symlink("sub/atm.txt", self.data)
        before = snapshot(self.base)
        self.assertEqual(self.run_teller(ADD, victim), shown_add(False, False))
        self.assertEqual(self.run_teller(WITHDRAW_ONLY_PIN, victim),
                         SHOWN_WITHDRAW_NO_FILE)
        self.assertEqual(snapshot(self.base), before)

    @parts("root")
    def test_folder_on_the_way_put_there_by_another_member(self):
        # The folder's owner made atm.txt -> data/atm.txt; another member,
        # who may rename names in the group folder, moved data away and made
        # a folder data of their own, holding a link of theirs to a file
        # only the victim may write. A folder on the way in a folder where
        # others may add names must be the user's, its owner's or root's.
        victim = User(NOBODY, NOBODY, [SHARED_GROUP])
        private = self.group_folder_and_private_file()
        theirs = self.at("data")
        os.mkdir(theirs)
        os.chmod(theirs, 0o2770)
        os.chown(theirs, STRANGER, SHARED_GROUP)
        os.symlink(private, os.path.join(theirs, "atm.txt"))
        os.lchown(os.path.join(theirs, "atm.txt"), STRANGER, SHARED_GROUP)
        os.symlink("data/atm.txt", self.data)
        before = snapshot(self.base)
        self.assertEqual(self.run_teller(READ, victim), SHOWN_READ_NO_FILE)
        self.assertEqual(self.run_teller(ADD, victim), shown_add(False, False))
        self.assertEqual(snapshot(self.base), before)

    def test_a_note_planted_on_the_data_file_cuts_nothing(self):
        # Anyone who may write atm.txt may give it an append note. One that
        # is no note, or names a record that is there and written, is no
        # proof of a lost append: nothing is cut, before or by an add.
        forged = (b"TAN1" + (50).to_bytes(8, "little") + bytes(50),
                  b"TAN1" + (0).to_bytes(8, "little") + record(2, "x", "B", 3000),
                  b"garbage", b"T" * 4000)
        for note in forged:
            with self.subTest(note=note[:16]):
                self.fresh()
                self.put(self.data, ACCOUNTS)
                try:
                    os.setxattr(self.data, "user.teller.append", note)
                except OSError as e:
                    self.skipTest("no user extended attributes here: %s" % e)
                self.assertEqual(self.run_teller(READ), SHOWN_READ)
                self.assertEqual(self.run_teller(ADD), shown_add(True, True))
                with open(self.data, "rb") as f:
                    data = f.read()
                self.assertEqual(data[:len(ACCOUNTS)], ACCOUNTS)
                self.assertEqual(len(data), len(ACCOUNTS) + 50)

    def test_data_file_with_a_second_name_is_not_changed(self):
        # A hard link in another folder would be locked by a lock file there
        # that this folder's tellers never see: changes are refused.
        self.fresh()
        self.put(self.data, ACCOUNTS)
        os.link(self.data, os.path.join(self.shared, "atm.txt"))
        before = snapshot(self.base)
        self.assertEqual(self.run_teller(READ), SHOWN_READ)
        self.assertEqual(self.run_teller(ADD), shown_add(True, False))
        self.assertEqual(self.run_teller(WITHDRAW), SHOWN_NOT_SAVED)
        after = snapshot(self.base)
        after.pop("teller/" + LOCK, None)
        after["teller"] = before["teller"]
        self.assertEqual(after, before)

    @parts("any", "root")
    def test_lock_file_that_cannot_be_used_changes_nothing(self):
        # Only a regular file the user may write is a lock file; anything
        # else of that name refuses every change, and is left as it is.
        user = PLAIN
        def link(t):
            os.symlink(t.secret, t.at(LOCK))
        def dangling_link(t):
            os.symlink(os.path.join(t.outside, "made"), t.at(LOCK))
        def fifo(t):
            t.fifo_with_reader(t.at(LOCK))
        def folder(t):
            os.mkdir(t.at(LOCK))
        def not_writable(t):
            t.put(t.at(LOCK), b"", 0o644)
            os.chown(t.at(LOCK), STRANGER, STRANGERS)
        def anothers_open_to_all(t):
            # Put there first by someone who may not change the data file,
            # so as to take the lock whenever they like.
            t.put(t.at(LOCK), b"", 0o666)
            os.chown(t.at(LOCK), STRANGER, STRANGERS)
        others = (not_writable, anothers_open_to_all)
        for setup in (link, dangling_link, fifo, folder) + others:
            if not in_this_run(setup in others):  # another's file
                continue
            with self.subTest(setup.__name__):
                self.fresh()
                self.put(self.data, ACCOUNTS)
                if user.dropped:
                    os.chown(self.data, user.uid, user.gid)
                    os.chown(self.dir, user.uid, user.gid)
                setup(self)
                before = snapshot(self.base)
                self.assertEqual(self.run_teller(ADD, user),
                                 shown_add(True, False))
                self.assertEqual(self.run_teller(WITHDRAW, user),
                                 SHOWN_NOT_SAVED)
                self.assertEqual(snapshot(self.base), before)
                self.assertEqual(self.received(), b"")

    def test_own_lock_file_follows_the_data_file_s_permission(self):
        # Made when the data file was private, kept after it was shared
        # with its group: the next change gives it the new permission.
        self.fresh()
        self.put(self.data, ACCOUNTS, 0o600)
        self.assertEqual(self.run_teller(ADD), shown_add(True, True))
        self.assertEqual(owner(self.at(LOCK))[0], "0600")
        os.chmod(self.data, 0o660)
        self.assertEqual(self.run_teller(WITHDRAW), SHOWN_WITHDRAW)
        self.assertEqual(owner(self.at(LOCK))[0], "0660")

    def test_leftover_beside_a_data_file_with_a_second_name_is_left(self):
        # Adopting it would rename it over one of the data file's names and
        # part them; it is left as found, as is the data file.
        self.fresh()
        self.put(self.data, ACCOUNTS)
        os.link(self.data, os.path.join(self.shared, "second.txt"))
        self.put(self.scratch, ACCOUNTS + ADDED)
        before = snapshot(self.base)
        self.assertEqual(self.run_teller(b"5\n"), MENU)
        after = snapshot(self.base)
        self.assertEqual(after.pop("teller/" + LOCK)[-1], b"")
        after["teller"] = before["teller"]   # the lock file's name added
        self.assertEqual(after, before)

    @parts("root")
    def test_a_reader_cannot_hold_the_tellers_back(self):
        # A user who may only read the data file cannot open the lock file,
        # and a lock of theirs on the folder keeps nobody waiting.
        self.fresh()
        self.put(self.data, ACCOUNTS, 0o644)
        self.assertEqual(self.run_teller(ADD), shown_add(True, True))
        script = ("import fcntl, os, sys\n"
                  "try:\n"
                  "    os.open(%r, os.O_RDONLY)\n"
                  "    sys.exit('the lock file opened')\n"
                  "except PermissionError:\n"
                  "    pass\n"
                  "fd = os.open(%r, os.O_RDONLY | os.O_DIRECTORY)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                  "print('held', flush=True)\n"
                  "sys.stdin.read()\n" % (self.at(LOCK), self.dir))
        python = shutil.which("python3", path="/usr/bin:/bin")
        if not python:
            self.skipTest("no python3 that nobody may run")
        reader = subprocess.Popen([python, "-c", script],
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, user=NOBODY,
                                  group=NOBODY)
        try:
            self.assertEqual(reader.stdout.readline(), b"held\n")
            self.assertEqual(self.run_teller(WITHDRAW), SHOWN_WITHDRAW)
        finally:
            reader.stdin.close()
            reader.wait(TIMEOUT)
        self.assertEqual(self.get(self.data), WITHDRAWN + ADDED)

    def test_folder_that_may_not_be_read_is_still_locked(self):
        # A folder the user may write and search but not list (0300): the
        # lock file is reached by its name, and changes are made.
        self.fresh()
        user = PLAIN
        self.put(self.data, ACCOUNTS)
        if user.dropped:
            os.chown(self.data, user.uid, user.gid)
            os.chown(self.dir, user.uid, user.gid)
        os.chmod(self.dir, 0o300)
        shown = self.run_teller(ADD, user)
        os.chmod(self.dir, 0o755)
        self.assertEqual(shown, shown_add(True, True))
        self.assertEqual(self.get(self.data), ACCOUNTS + ADDED)

    @parts("root")
    def test_scratch_file_planted_by_another_user_is_not_adopted(self):
        # In a sticky folder another user cannot replace the data file, but
        # may leave an "atm1.txt" of their own that extends it (any file
        # extends an empty one). Start-up settling must not make that file,
        # with its owner and mode, the data file.
        for name, data, mode in (("empty, 0600", b"", 0o600),
                                 ("readable, 0644", ACCOUNTS, 0o644)):
            with self.subTest(name):
                self.fresh()
                os.chmod(self.dir, 0o1777)
                self.put(self.data, data, mode)
                kept = snapshot(self.dir)["atm.txt"]
                self.put(self.scratch, data + record(9, "evil", "", 1e6),
                         0o666)
                os.chown(self.scratch, NOBODY, NOBODY)
                self.run_teller(b"5\n")
                self.assertEqual(snapshot(self.dir)["atm.txt"], kept)


def system_users(test, count):
    """A group of the system's and `count` users who are members of it (a
    supplementary group; their own is nogroup), removed when the test ends:
    (gid, [uid, ...]). Their names are unique to this run."""
    tag = "tlf%d" % os.getpid()
    subprocess.run(["groupadd", tag], check=True, timeout=TIMEOUT)
    test.addCleanup(subprocess.run, ["groupdel", tag], timeout=TIMEOUT)
    uids = []
    for i in range(count):
        name = "%s%c" % (tag, "abcdefgh"[i])
        subprocess.run(["useradd", "-M", "-N", "-g", "nogroup", "-G", tag,
                        "-s", "/usr/sbin/nologin", name], check=True,
                       timeout=TIMEOUT)
        test.addCleanup(subprocess.run, ["userdel", name], timeout=TIMEOUT)
        uids.append(pwd.getpwnam(name).pw_uid)
    return grp.getgrnam(tag).gr_gid, uids


class LockFiles(Hostile):
    """Which file found as "atm.lck" is used, and that no other is changed."""

    def test_a_file_put_in_place_of_the_lock_file_is_left_as_it_is(self):
        # Another member of a group folder renames or hard-links one of the
        # user's files to atm.lck: a change refuses it, and its mode, owner
        # and bytes stay as they were (a lock file of the user's own would
        # be given the data file's group permission).
        def renamed(t):
            t.put(t.at(LOCK), b"private notes\n", 0o600)
        def hard_linked(t):
            t.put(os.path.join(t.shared, "notes"), b"", 0o600)
            os.link(os.path.join(t.shared, "notes"), t.at(LOCK))
        for plant in (renamed, hard_linked):
            with self.subTest(plant.__name__):
                self.fresh()
                self.put(self.data, ACCOUNTS, 0o660)
                plant(self)
                before = snapshot(self.base)
                self.assertEqual(self.run_teller(ADD), shown_add(True, False))
                self.assertEqual(self.run_teller(WITHDRAW), SHOWN_NOT_SAVED)
                self.assertEqual(snapshot(self.base), before)

    @parts("root")
    def test_root_s_file_linked_in_place_of_the_lock_file_is_left(self):
        # The same with a root-only file elsewhere and root's withdrawal.
        self.fresh()
        self.put(self.data, ACCOUNTS, 0o660)
        os.chown(self.data, NOBODY, SHARED_GROUP)
        os.link(self.secret, self.at(LOCK))
        os.truncate(self.secret, 0)
        before = snapshot(self.base)
        self.assertEqual(self.run_teller(WITHDRAW), SHOWN_NOT_SAVED)
        self.assertEqual(snapshot(self.base), before)
        self.assertEqual(owner(self.secret), (octal(0o600), 0, 0))

    @parts("root")
    def test_members_of_a_group_folder_each_change_after_the_others(self):
        # atm.txt root:GROUP 0660 in a 2770 folder of root's: whoever makes
        # atm.lck first, every member may then lock it, and each add and
        # withdrawal after the others' is made.
        gid, uids = system_users(self, 3)
        self.fresh()
        os.chown(self.dir, 0, gid)
        os.chmod(self.dir, 0o2770)
        self.put(self.data, ACCOUNTS, 0o660)
        os.chown(self.data, 0, gid)
        balance = 5000
        for rounds in range(2):
            for i, uid in enumerate(uids):
                member = User(uid, 65534, [gid])
                pw = b"m%d%d" % (rounds, i)
                shown = self.run_teller(ADD.replace(b"pw", pw), member)
                self.assertEqual(shown, shown_add(True, True))
                shown = self.run_teller(WITHDRAW, member)
                self.assertIn(b"Current Balance is : %d" % balance, shown)
                self.assertIn(b"Amount Rs. 100 is Deducted from acc.", shown)
                balance -= 100
        self.assertEqual(balances(self.get(self.data))[:2], [balance, 3000])
        self.assertEqual(len(self.get(self.data)), 50 * (2 + 6))
        self.assertEqual(owner(self.at(LOCK)), (octal(0o660), uids[0], gid))

    @parts("root")
    def test_root_s_first_change_in_a_user_s_folder_leaves_it_theirs(self):
        # The lock file root makes is given to the data file's owner and
        # group: the user's own changes after it are made.
        user = User(NOBODY, NOBODY)
        self.fresh()
        os.chown(self.dir, NOBODY, NOBODY)
        self.put(self.data, ACCOUNTS, 0o600)
        os.chown(self.data, NOBODY, NOBODY)
        self.assertEqual(self.run_teller(WITHDRAW), SHOWN_WITHDRAW)
        self.assertEqual(owner(self.at(LOCK)), (octal(0o600), NOBODY, NOBODY))
        self.assertEqual(self.run_teller(ADD, user), shown_add(True, True))
        shown = self.run_teller(b"3\npin\n100\ny\n5\n", user)
        self.assertIn(b"Amount Rs. 100 is Deducted from acc.", shown)
        self.assertEqual(balances(self.get(self.data)), [4800, 3000, 5000])
        self.assertEqual(owner(self.data), (octal(0o600), NOBODY, NOBODY))


def this_run():
    """The tests with cases in this run (see parts())."""
    run = "root" if ROOT_ONLY else "any"
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for test in loader.loadTestsFromModule(sys.modules[__name__]):
        for case in test:
            method = getattr(case, case._testMethodName)
            if run in getattr(method, "parts", ("any",)):
                suite.addTest(case)
    return suite


if __name__ == "__main__":
    if sys.argv[1] == "--root-only":
        ROOT_ONLY = sys.argv.pop(1) == "--root-only"
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    if ROOT:
        PLACE, copy, FOR_OTHERS = reachable_place(driver.TELLER)
        if PLACE:
            atexit.register(shutil.rmtree, PLACE, True)
            driver.TELLER = copy
    driver.PROGRAM = [driver.TELLER]
    skipping.main(this_run())
