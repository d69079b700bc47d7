#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Crashes and failing system calls in the real program.

Usage: crash_test.py [--emulator=COMMAND] PATH_TO_TELLER [CLASS]

CLASS runs one part alone: KillAndFail (needs strace), PowerCutOnExt4 or
PowerCutOnXfs (need root, loop devices, strace and mkfs.ext4 or mkfs.xfs),
as CTest does; a part whose needs are not met exits 77, skipped.

With --emulator the program is run through that command (qemu-user's system
calls on the program's files are the program's, one for one).

For an add, a withdrawal and a start-up settling, every system call of the
program that changes a file (an open that creates or truncates, a write to a
file, the kernel copy of a save, fsync, ftruncate, rename, unlink, the
lock file's fcntl) is in turn:
  - the moment the process is killed (SIGKILL before the call, by strace),
  - a call that fails with EIO (and, for writes and the kernel copy,
    ENOSPC); the kernel copy is also refused (ENOSYS, EXDEV, EOPNOTSUPP) and
    made to copy nothing, which must give the same dialogue and file as a
    run without faults (the save copies through its buffer then),
  - on a small ext4 image and an xfs image made with reflink on, the moment the process is killed and the file
    system is shut down without flushing its journal (a power cut), then
    mounted again. This part needs root and loop devices; where the machine
    does not have them it is skipped, and says why.
After each, the program is started again; the data file must hold exactly the
records from before or from after, with no scratch file left, and nothing
the program reported as done may be lost.
"""
import ctypes
import fcntl
import itertools
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import crash_points
import driver
import skipping
from crash_points import (ENV, SCENARIOS, TIMEOUT, TWO, changing_calls,
                          expected_after, files_of, have_strace, lay_out, run,
                          run_folder, write_files)
from records import record

# Where the kernel cannot copy, or copies nothing, the save copies through
# its buffer: the same dialogue and the same file.
COPY_REFUSALS = ("error=ENOSYS", "error=EXDEV", "error=EOPNOTSUPP",
                 "retval=0")
# The shutdown call and its flag, the same numbers on ext4 and xfs
# (XFS_IOC_GOINGDOWN, XFS_FSOP_GOING_FLAGS_NOLOGFLUSH).
EXT4_IOC_SHUTDOWN = 0x8004587D
EXT4_GOING_FLAGS_NOLOGFLUSH = 2
CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 0x40000


# A withdrawal, and another teller's add made while the withdrawal is held
# at a call between its rename and its folder sync (it has let the lock go
# by then, or is about to).
WINDOW_SAVE = b"3\npin\n1000\ny\n5\n"
WINDOW_ADD = b"1\n9\nNew\n10\nnew\ny\n5\n"
WINDOW_CALLS = ("renameat", "close", "openat", "openat2", "fsync")


def window_calls(cwd, script):
    """The calls of a run of `script` from its rename to the fsync that
    follows it (the folder's), that fsync left out: (syscall, its 1-based
    count among all calls of that name)."""
    log = os.path.join(cwd, "..", "window.log")
    subprocess.run(["strace", "-qq", "-o", log, "-e",
                    "trace=" + ",".join(WINDOW_CALLS)] + driver.PROGRAM,
                   cwd=cwd, input=script, stdout=subprocess.DEVNULL, env=ENV,
                   start_new_session=True, timeout=TIMEOUT, check=True)
    counts, points, renamed = {}, [], False
    with open(log) as f:
        for line in f:
            m = re.match(r"(\w+)\(", line)
            if not m:
                continue
            name = m.group(1)
            counts[name] = counts.get(name, 0) + 1
            renamed = renamed or name == "renameat"
            if renamed and name == "fsync":
                break
            if renamed:
                points.append((name, counts[name]))
    os.unlink(log)
    return points


def stats_under_the_lock(cwd, script):
    """The statx calls on the program's own files that a run of `script`
    makes once it holds the lock: (name, flags)."""
    log = os.path.join(cwd, "..", "statx.log")
    subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=fcntl,statx"] +
                   driver.PROGRAM, cwd=cwd, input=script,
                   stdout=subprocess.DEVNULL, env=ENV, start_new_session=True,
                   timeout=TIMEOUT, check=True)
    stats, held = [], False
    with open(log) as f:
        for line in f:
            held = held or bool(re.match(
                r"fcntl\(\d+, F_OFD_SETLKW?, \{l_type=F_WRLCK.* = 0$", line))
            m = re.match(r'statx\((?:\d+|AT_FDCWD), "(atm1?\.txt|atm\.lck)", '
                         r'([\w|]+),',
                         line)
            if held and m:
                stats.append((m.group(1), m.group(2).split("|")))
    os.unlink(log)
    return stats


def waiting_or_done(p):
    """The process has ended, or waits for a lock (its wait channel)."""
    if p.poll() is not None:
        return True
    try:
        where = driver.wchan(p.pid)
        return driver.state(p.pid) == "S" and ("lock" in where or
                                               "setlk" in where)
    except OSError:
        return True


def add_in_save_window(test, cwd, call, nth):
    """Holds a withdrawal in `cwd` once it has made the `nth` `call` (strace
    stops it), runs another teller's add meanwhile, kills the withdrawal;
    returns whether the add said "Account Created"."""
    argv = ["strace", "-D", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
            "-e", "inject=%s:signal=SIGSTOP:when=%d" % (call, nth)]
    argv += driver.PROGRAM
    a = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, start_new_session=True,
                         env=ENV)
    try:
        a.stdin.write(WINDOW_SAVE)
        a.stdin.close()
        number = None

        def held():
            nonlocal number
            if a.poll() is not None:
                raise AssertionError("the withdrawal ended before %s #%d"
                                     % (call, nth))
            try:
                number = number or driver.syscalls(a.pid)[call]
                return (driver.state(a.pid) in ("t", "T") and
                        driver.syscall_number(a.pid) == number)
            except OSError:
                return False
        driver.wait_until(held, "the withdrawal held at %s #%d" % (call, nth))
        b = subprocess.Popen(driver.PROGRAM, cwd=cwd, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, start_new_session=True,
                             env=ENV)
        b.stdin.write(WINDOW_ADD)
        b.stdin.close()
        driver.wait_until(lambda: waiting_or_done(b), "the add done or waiting")
    finally:
        a.kill()
        a.wait(TIMEOUT)
    with b.stdout:
        out = b.stdout.read()
    test.assertEqual(b.wait(TIMEOUT), 0)
    return b"Account Created" in out


def run_on_data(cwd, script, *strace_args):
    """Runs teller on `script` under strace, which sees only the calls on
    atm.txt (by name or by a descriptor of it): (stdout, exit code, its
    log)."""
    argv = ["strace", "-qq", "-P", "atm.txt", "-e", "trace=openat,newfstatat"]
    for a in strace_args:
        argv += ["-e", a]
    p = subprocess.run(argv + driver.PROGRAM, cwd=cwd, input=script,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       start_new_session=True, env=ENV, timeout=TIMEOUT)
    return p.stdout, p.returncode, p.stderr


def looks_at_opened_data(cwd, script):
    """The counts, among the newfstatat calls on atm.txt of one run, of
    those that look at a descriptor just opened by that name."""
    _, _, log = run_on_data(cwd, script)
    nth, points, opened = 0, [], set()
    for line in log.decode().splitlines():
        m = re.match(r"(\w+)\((.*)\) += (-?\d+)", line)
        if not m:
            continue
        if m.group(1) == "openat":
            opened.add(m.group(3))
            continue
        nth += 1
        fd = m.group(2).split(",", 1)[0]
        if fd in opened and '""' in m.group(2):
            points.append(nth)
            opened.discard(fd)
    return points


class Harness(crash_points.Harness):

    def check_window(self, cwd, told, what):
        """After a restart: the accounts with or without the withdrawal, and
        the add's account there when it was told created."""
        run(cwd, b"5\n")
        self.assertNotIn("atm1.txt", os.listdir(cwd), what)
        data = files_of(cwd).get("atm.txt")
        added = record(9, "new", "", 10)   # piped: the name line is empty
        deducted = record(1, "pin", "A", 2000) + TWO[50:]
        self.assertIn(data, [TWO, deducted, TWO + added, deducted + added],
                      what)
        if told:
            self.assertTrue(data.endswith(added), what + ": told, then lost")


@unittest.skipUnless(have_strace(), skipping.not_installed("strace"))
class KillAndFail(Harness):

    def test_files_seen_fresh_under_the_lock(self):
        """Under the lock the data file and the lock file are looked at as
        the file server has them now, not as this machine cached them: on a
        shared file system another teller's save may just have replaced
        them."""
        for name, before, script, _ in SCENARIOS[:3]:
            with self.subTest(name):
                with run_folder(before, "teller-fresh-") as cwd:
                    stats = stats_under_the_lock(cwd, script)
                seen = {fname for fname, _ in stats}
                self.assertLessEqual({"atm.txt", "atm.lck"}, seen)
                for fname, flags in stats:
                    self.assertIn("AT_STATX_FORCE_SYNC", flags, fname)

    def test_every_changing_call(self):
        tried = 0
        for name, before, script, marker in SCENARIOS:
            after, dialogue = expected_after(before, script)
            with run_folder(before) as cwd:
                points = changing_calls(cwd, script)
                self.assertTrue(points, name)
                for call, nth in points:
                    faults = ["signal=KILL", "error=EIO"]
                    if call in ("write", "pwrite64", "copy_file_range"):
                        faults.append("error=ENOSPC")
                    if call == "copy_file_range":
                        faults += COPY_REFUSALS
                    for fault in faults:
                        lay_out(cwd, before)
                        inject = "inject=%s:%s:when=%d" % (call, fault, nth)
                        out, rc = run(cwd, script, inject)
                        what = "%s, %s #%d %s" % (name, call, nth, fault)
                        if fault in COPY_REFUSALS:
                            self.assertEqual((out, rc), (dialogue, 0), what)
                            self.assertEqual(files_of(cwd).get("atm.txt"),
                                             after, what)
                        killed = fault == "signal=KILL"
                        reported = (marker is not None and marker in out and
                                    not killed and b"Change" not in out and
                                    b"Not Created" not in out)
                        self.check_restart(cwd, before, after, reported, what)
                        tried += 1
        print("\nkill/EIO/ENOSPC points tried: %d" % tried, file=sys.stderr)

    def test_a_data_file_stale_at_its_open_is_opened_again(self):
        # On NFS a name another machine has just renamed a file over can
        # still lead, for a moment, to the old file, which the server no
        # longer has: the open succeeds and the look at what was opened
        # fails with ESTALE. Made so by strace at each such look; the run
        # must go on as if nothing had happened.
        tried = 0
        for name, before, script, _ in SCENARIOS:
            after, dialogue = expected_after(before, script)
            with run_folder(before) as cwd:
                for nth in looks_at_opened_data(cwd, script):
                    lay_out(cwd, before)
                    what = "%s, look #%d" % (name, nth)
                    out, rc, _ = run_on_data(
                        cwd, script, "inject=newfstatat:error=ESTALE:when=%d"
                        % nth)
                    self.assertEqual((out, rc), (dialogue, 0), what)
                    self.assertEqual(files_of(cwd).get("atm.txt"), after, what)
                    tried += 1
        self.assertGreater(tried, 0)

    def test_an_add_whose_undo_fails_may_have_made_the_account(self):
        # The record's fsync fails, and so does the ftruncate that was to
        # take it back: the record is in the file, so the user is told that
        # the account may have been created (a retry would make it twice).
        script = b"1\n9\nNew\n10\nnew\ny\n5\n"
        after, dialogue = expected_after({"atm.txt": TWO}, script)
        cwd = self.enterContext(run_folder({"atm.txt": TWO}))
        # The record's: the first fsync after its pwrite64 (where the file
        # system needs an append note, its own fsync comes first).
        log = os.path.join(cwd, "..", "sync.log")
        subprocess.run(["strace", "-qq", "-o", log, "-e",
                        "trace=pwrite64,fsync"] + driver.PROGRAM, cwd=cwd,
                       input=script, stdout=subprocess.DEVNULL, env=ENV,
                       start_new_session=True, timeout=TIMEOUT, check=True)
        with open(log) as f:
            calls = [line.split("(", 1)[0] for line in f]
        os.unlink(log)
        nth = calls[calls.index("pwrite64"):].index("fsync") + \
            calls[:calls.index("pwrite64")].count("fsync") + 1
        lay_out(cwd, {"atm.txt": TWO})
        argv = ["strace", "-qq", "-o", "/dev/null", "-e",
                "trace=fsync,ftruncate", "-e",
                "inject=fsync:error=EIO:when=%d" % nth,
                "-e", "inject=ftruncate:error=EIO:when=1"] + driver.PROGRAM
        p = subprocess.run(argv, cwd=cwd, input=script, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, start_new_session=True,
                           env=ENV, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, dialogue.replace(
            b"Account Created",
            b"Account May Have Been Created: Check Before Adding It Again"))
        self.assertEqual(files_of(cwd), {"atm.txt": after, "atm.lck": b""})

    def test_kill_between_rename_and_folder_sync_with_another_teller(self):
        with run_folder({"atm.txt": TWO}) as cwd:
            points = window_calls(cwd, WINDOW_SAVE)
            self.assertEqual(points[0][0], "renameat")
            for call, nth in points:
                what = "held at %s #%d" % (call, nth)
                lay_out(cwd, {"atm.txt": TWO})
                told = add_in_save_window(self, cwd, call, nth)
                self.check_window(cwd, told, what)
            print("\nkills between a rename and its folder sync, with an "
                  "add meanwhile: %d" % len(points), file=sys.stderr)


def syncfs(path):
    """Syncs the file system that holds `path`, and no other (os.sync()
    would commit every file system's journal, another test's image's
    among them)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs " + path)
    finally:
        os.close(fd)


def private_mounts():
    """Moves this process (and so every program it starts) into a mount
    namespace of its own whose mounts reach no other. Returns why it could
    not, or None.

    The trap this avoids: a namespace made anywhere else on the machine
    (unshare -m, ip netns exec, a container) while an image is mounted in
    the machine's own namespace gets a copy of that mount and keeps its
    file system alive after our umount. The next mount of the same image
    then reuses the loop device and gets that file system back, unreplayed
    and still shut down (EIO), or a fresh mkfs is written under a file
    system that goes on writing its own cached blocks over it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "cannot make a mount namespace: %s" % os.strerror(
            ctypes.get_errno())
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "cannot make the mounts private: %s" % os.strerror(
            ctypes.get_errno())
    return None


def image_unavailable(mkfs, size):
    """Why no image made by `mkfs` (argv) can be mounted here, or None."""
    if not have_strace():
        return skipping.not_installed("strace")
    if os.geteuid() != 0:
        return "not root"
    tools = [t for t in (mkfs[0], "mount") if not shutil.which(t)]
    if tools:
        return skipping.not_installed(tools)
    reason = private_mounts()
    if reason:
        return reason
    d = tempfile.mkdtemp(prefix="teller-img-")
    try:
        img, mnt = os.path.join(d, "img"), os.path.join(d, "mnt")
        os.mkdir(mnt)
        with open(img, "wb") as f:
            f.truncate(size)
        if subprocess.run(mkfs + [img], capture_output=True).returncode:
            return "%s failed" % mkfs[0]
        if subprocess.run(["mount", "-o", "loop", img, mnt],
                          capture_output=True).returncode:
            return "cannot mount a loop device here"
        subprocess.run(["umount", mnt], check=True)
        return None
    finally:
        shutil.rmtree(d, ignore_errors=True)


class PowerCut(Harness):
    """Kill at a point, then cut the power: shut the file system down
    without flushing its journal (the shutdown call ext4 and xfs share),
    and mount it again."""
    NAME = None
    MKFS = None
    SIZE = 32 << 20
    # Mount options: none. A journal commit may come at any time (ext4's
    # 5 s timer, another program's sync): one between an add's write and
    # its fsync makes the file's new length durable before the record (on
    # recent kernels, where the record ends inside a block the file
    # already had), and the add's note is what lets the next start cut the
    # zeros off. test_power_cut_at_every_changing_call makes that commit
    # come at every point too.
    OPTIONS = []

    def setUp(self):
        if self.NAME is None:
            self.skipTest("the file system is named by a subclass")
        reason = image_unavailable(self.MKFS, self.SIZE)
        if reason:
            self.skipTest("power cut on an %s image: %s" % (self.NAME, reason))
        self.top = tempfile.mkdtemp(prefix="teller-img-")
        self.img = os.path.join(self.top, "img")
        self.mnt = os.path.join(self.top, "mnt")
        os.mkdir(self.mnt)

    def tearDown(self):
        subprocess.run(["umount", self.mnt], capture_output=True)
        shutil.rmtree(self.top, ignore_errors=True)

    def fresh(self, before):
        with open(self.img, "wb") as f:
            f.truncate(self.SIZE)
        subprocess.run(self.MKFS + [self.img], check=True,
                       capture_output=True)
        self.mount()
        write_files(self.mnt, before)
        syncfs(self.mnt)

    def mount(self):
        subprocess.run(["mount", "-o", ",".join(["loop"] + self.OPTIONS),
                        self.img, self.mnt], check=True)

    def power_cut(self):
        fd = os.open(self.mnt, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN,
                        struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)
        subprocess.run(["umount", self.mnt], check=True)
        self.mount()

    def commit_journal(self):
        """Another program writes and syncs a file of its own on the image:
        the journal commits whatever the killed program left unsynced."""
        # In lost+found, which the check of the folder's names leaves out
        # (xfs makes none: it is made here). Not sync(2): that would write
        # the program's own unsynced bytes out too.
        aside = os.path.join(self.mnt, "lost+found")
        os.makedirs(aside, exist_ok=True)
        fd = os.open(os.path.join(aside, "other"),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, b"x")
            os.fsync(fd)
        finally:
            os.close(fd)

    def test_power_cut_at_every_changing_call(self):
        # Each point twice: the power cut right after the kill, and after a
        # journal commit that another program's sync makes first.
        tried = 0
        for (name, before, script, marker), commit in itertools.product(
                SCENARIOS, (False, True)):
            after, _ = expected_after(before, script)
            self.fresh(before)
            points = changing_calls(self.mnt, script)
            subprocess.run(["umount", self.mnt], check=True)
            for call, nth in points + [(None, 0)]:
                self.fresh(before)
                if call is None:   # the power goes right after the end
                    out, _ = run(self.mnt, script)
                    reported = marker is not None and marker in out and \
                        b"Change" not in out
                    what = "%s, after the end" % name
                else:
                    run(self.mnt, script,
                        "inject=%s:signal=KILL:when=%d" % (call, nth))
                    reported = False
                    what = "%s, %s #%d" % (name, call, nth)
                if commit:
                    self.commit_journal()
                    what += ", a journal commit before the cut"
                self.power_cut()
                self.check_restart(self.mnt, before, after, reported, what)
                subprocess.run(["umount", self.mnt], check=True)
                tried += 1
        print("\npower cuts tried on %s: %d" % (self.NAME, tried),
              file=sys.stderr)


    def test_power_cut_between_rename_and_folder_sync_with_another_teller(
            self):
        self.fresh({"atm.txt": TWO})
        points = window_calls(self.mnt, WINDOW_SAVE)
        subprocess.run(["umount", self.mnt], check=True)
        self.assertEqual(points[0][0], "renameat")
        for call, nth in points:
            what = "held at %s #%d, then the power cut" % (call, nth)
            self.fresh({"atm.txt": TWO})
            told = add_in_save_window(self, self.mnt, call, nth)
            self.power_cut()
            self.check_window(self.mnt, told, what)
            subprocess.run(["umount", self.mnt], check=True)
        print("\npower cuts on %s between a rename and its folder sync, "
              "with an add meanwhile: %d" % (self.NAME, len(points)),
              file=sys.stderr)


class PowerCutOnExt4(PowerCut):
    NAME = "ext4"
    MKFS = ["mkfs.ext4", "-q", "-F"]


class PowerCutOnXfs(PowerCut):
    """xfs with reflink on: the save's kernel copy shares the blocks."""
    NAME = "xfs"
    MKFS = ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"]
    SIZE = 320 << 20   # mkfs.xfs makes nothing smaller than 300 MB


if __name__ == "__main__":
    emulator = []
    if sys.argv[1].startswith("--emulator="):
        emulator = shlex.split(sys.argv.pop(1)[len("--emulator="):])
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = emulator + [driver.TELLER]
    skipping.main()
