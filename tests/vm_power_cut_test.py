#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Power cuts of a whole machine: the program in a virtual machine
(tests/vm.py) on an ext4, an xfs (reflink on) and a btrfs disk, the machine killed while
the program is held at chosen points of an add, a withdrawal and a start-up
settling, then booted again.

Usage: vm_power_cut_test.py PATH_TO_TELLER [CLASS]

The disk is written through to its image (cache=directsync), so killing
qemu loses exactly what a power cut loses: the guest's page cache and
whatever its file system had not yet written. Each scenario of
tests/crash_points.py is run once for every call of its run that changes what is on disk (the
data write, the kernel copy, each fsync, ftruncate and rename, and the
fchmod that follows each file's creation), as a first boot on that disk
lists them (they depend on the file system), the program stopped by strace
(SIGSTOP) as it enters that call, and once to its end, and the add once
more before its sync while another program syncs a file of its own (which
commits the journal with the grown data file in it); the guest says when
every program of the boot has reached its point and the host kills qemu
then. The next boot mounts the disk (its journal replayed), starts the
program again in each folder (which settles) and copies the folder out;
it must hold the records from before or from after, no scratch file, and
everything the program announced. The file systems run in parallel, as
many at once as the host's cores have room for (vm.Cores), a few minutes
in all; each boot is bounded, and every guest is killed at the end.

Needs root, qemu, Debian's kernel and busybox (tests/vm.py says which),
strace and each file system's mkfs; what is missing is skipped, saying so.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

import crash_points
import driver
import skipping
import vm

# name: mkfs, image size in MB (mkfs.xfs makes nothing below 300 MB,
# mkfs.btrfs nothing much below 110 MB), mount options. ext4 commits its
# journal every 5 s by itself, and whether that falls before a cut would
# depend on the machine's speed: at 60 s only the programs' own syncs
# commit during a boot.
FILE_SYSTEMS = {
    "ext4": (["mkfs.ext4", "-q", "-F"], 64, "commit=60"),
    "xfs": (["mkfs.xfs", "-q", "-f", "-m", "reflink=1"], 320, "defaults"),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], 256, "defaults"),
}
# The calls whose entry is a cut point: each may be about to put something
# new on the disk. fchmod follows each creation of a file (the creating
# open's count depends on the path, so it cannot name a point).
ON_DISK = ("pwrite64", "write", "copy_file_range", "fsync", "fdatasync",
           "ftruncate", "fchmod", "rename", "renameat", "renameat2",
           "unlink", "unlinkat")
BOOT_SECONDS = 900   # one boot, the programs' runs and checks included
REACHED = "teller-points-reached"
# A last boot with cuts: the add held before its sync while another program
# syncs a file of its own on the same disk, which commits the journal with
# the add's grown size in it.
OTHER_SYNC = "other-sync"
AFTER_OTHER_SYNC = ([(OTHER_SYNC, 0, "fsync", 1)],
                    "python3 -c 'import os; f = os.open(\"/d/other\", "
                    "os.O_WRONLY | os.O_CREAT); os.write(f, b\"x\"); "
                    "os.fsync(f)'")
MISSED = "teller-point-missed"

# The guest's part of one boot: the checks of the last boot's folders,
# then the runs of this one's.
HEAD = r"""set -u
export ASAN_OPTIONS=detect_leaks=0
for m in ext4 xfs btrfs; do modprobe $m 2>/dev/null; done
mkdir -p /d && mount -o %(options)s /dev/vda /d ||
  { echo "cannot mount the disk"; exit 1; }
teller=%(teller)s
check() {  # FOLDER: start again (settling), then copy the folder out
  (cd /d/$1 && printf '5\n' | $teller >/dev/null 2>&1)
  mkdir -p /T/$1 && ls -A /d/$1 >/T/$1/.names
  [ -f /d/$1/atm.txt ] && cp /d/$1/atm.txt /T/$1/atm.txt
  return 0
}
prepare() {  # FOLDER SCENARIO
  mkdir /d/$1 && cp -a /T/before-$2/. /d/$1/
}
held() {  # FOLDER SCENARIO CALL N: the program stopped as it enters call N
  cd /d/$1
  strace -qq -o /dev/null -e trace=$3 -e inject=$3:signal=STOP:when=$4 \
    $teller </T/script-$2 >/T/out-$1 2>/dev/null &
  echo $! >/tmp/strace-$1
  cd /
}
stopped() {  # FOLDER: waits until its program is stopped; 0 when it is
  s=$(cat /tmp/strace-$1); i=0
  while [ $i -lt 600 ]; do
    c=$(pgrep -P $s) && [ -n "$c" ] && {
      set -- $(cat /proc/$c/stat 2>/dev/null); case ${3:-} in [tT]) return 0;; esac; }
    kill -0 $s 2>/dev/null || return 1
    sleep 0.1; i=$((i + 1))
  done
  return 1
}
"""


def points(cwd, scenario):
    """The cut points of `scenario` (one of crash_points.SCENARIOS) run in
    `cwd`, laid out with its files: the calls of its run named in ON_DISK,
    as (call, n), then (None, 0), its end."""
    _, before, script, _ = scenario
    crash_points.lay_out(cwd, before)
    found = crash_points.changing_calls(cwd, script)
    return [p for p in found if p[0] in ON_DISK] + [(None, 0)]


def guest_points(out):
    """In a guest, with its disk at /d: every scenario's cut points on
    that disk's file system, as JSON in `out`. The program's calls depend
    on the file system (the append note is synced only where it is
    needed), so the points are found where the cuts are made."""
    crash_points.TIMEOUT = BOOT_SECONDS   # an emulated machine's run
    plans = []
    for s, scenario in enumerate(crash_points.SCENARIOS):
        top = "/d/points-%d" % s
        os.mkdir(top)
        plans.append(points(os.path.join(top, "run"), scenario))
    with open(out, "w") as f:
        json.dump(plans, f)


def plan_points(work, img, name, options):
    """A first boot on the disk `img`: its file system's cut points of
    every scenario (guest_points), as (call, n) lists."""
    script = "points.sh"
    with open(os.path.join(work, script), "w") as f:
        f.write(HEAD % {"teller": "/T/teller", "options": options} +
                "/usr/bin/python3 %s --points /T/points.json\n" %
                os.path.abspath(__file__))
    g = vm.Guest(work, script, name="%s-points" % name, disk=img)
    try:
        g.start()
        if g.wait(BOOT_SECONDS) != 0:
            raise AssertionError("%s: the cut points were not listed:\n%s" %
                                 (name, g.console()[-3000:]))
    finally:
        g.kill()
    with open(os.path.join(work, "points.json")) as f:
        return [[tuple(p) for p in plan] for plan in json.load(f)]


def rounds(plans):
    """The boots: in boot i, scenario s at its i-th point, while it has one;
    each case as (folder, scenario index, call, n)."""
    out = []
    for i in range(max(len(p) for p in plans)):
        out.append([("b%d-s%d" % (i, s), s) + plan[i]
                    for s, plan in enumerate(plans) if i < len(plan)])
    return out


def guest_script(options, checks, cases, then=""):
    """The shell script of a boot that mounts the disk with `options`,
    checks the folders `checks`, then runs `cases`, holding each at its
    point, and once all are there runs the command `then`."""
    lines = [HEAD % {"teller": "/T/teller", "options": options}]
    lines += ["check %s" % folder for folder in checks]
    lines += ["prepare %s %d" % (f, s) for f, s, _, _ in cases]
    lines.append("sync")
    for f, s, call, n in cases:
        if call:
            lines.append("held %s %d %s %d" % (f, s, call, n))
    for f, s, call, _ in cases:
        if not call:
            lines.append("(cd /d/%s && $teller </T/script-%d >/T/out-%s "
                         "2>/dev/null)" % (f, s, f))
    for f, _, call, _ in cases:
        if call:
            lines.append("stopped %s || echo %s %s" % (f, MISSED, f))
    if cases:
        lines += [then, "echo %s" % REACHED, "sleep 600"]
    return "\n".join(lines) + "\n"


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def cut_power(name, mkfs, size, options):
    """Runs every boot on a fresh `name` disk; returns the settled folders as
    (case, its file names, its data file) and how many cuts were made."""
    top = tempfile.mkdtemp(prefix="teller-vm-power-%s-" % name)
    try:
        work = os.path.join(top, "work")
        os.mkdir(work)
        # The guest has this machine's root, but a /tmp of its own.
        shutil.copy(driver.TELLER, os.path.join(work, "teller"))
        img = vm.disk(os.path.join(top, "disk.img"), size)
        subprocess.run(mkfs + [img], check=True, capture_output=True,
                       timeout=120)
        for s, (_, before, script, _) in enumerate(crash_points.SCENARIOS):
            crash_points.lay_out(os.path.join(work, "before-%d" % s), before)
            with open(os.path.join(work, "script-%d" % s), "wb") as f:
                f.write(script)
        plans = plan_points(work, img, name, options)
        boots = [(cases, "") for cases in rounds(plans)]
        boots += [AFTER_OTHER_SYNC, ([], "")]
        settled, last = [], []
        for i, (cases, then) in enumerate(boots):
            boot(work, img, name, options, i, last, cases, then)
            for case in last:
                folder = os.path.join(work, case[0])
                names = (read(os.path.join(folder, ".names")) or b"").split()
                settled.append((case, {n.decode() for n in names},
                                read(os.path.join(folder, "atm.txt")),
                                read(os.path.join(work, "out-" + case[0]))))
            last = cases
        return settled
    finally:
        shutil.rmtree(top, ignore_errors=True)


def boot(work, img, name, options, i, checks, cases, then):
    """One boot: checks the folders of the last one, then runs `cases` and
    `then`, and kills the machine once each is at its point (or, with no
    cases, lets it power off)."""
    script = "boot-%d.sh" % i
    with open(os.path.join(work, script), "w") as f:
        f.write(guest_script(options, [c[0] for c in checks], cases, then))
    g = vm.Guest(work, script, name="%s-%d" % (name, i), disk=img)
    try:
        g.start()
        if cases:
            vm.wait_for(lambda: REACHED in g.console() or
                        g.p.poll() is not None, BOOT_SECONDS)
            console = g.console()
            if REACHED not in console:
                raise AssertionError("%s boot %d: the programs did not reach "
                                     "their points:\n%s" %
                                     (name, i, console[-3000:]))
            if MISSED in console:
                raise AssertionError("%s boot %d: a program ended before its "
                                     "point:\n%s" % (name, i,
                                                     console[-3000:]))
        elif g.wait(BOOT_SECONDS) != 0:
            raise AssertionError("%s boot %d: the checks did not end:\n%s" %
                                 (name, i, g.console()[-3000:]))
    finally:
        g.kill()   # the power cut, or the end of a guest past its bound


class PowerCutOfTheMachine(crash_points.Harness):
    runs = {}

    @classmethod
    def setUpClass(cls):
        cls.why = vm.missing() or (None if crash_points.have_strace() else
                                   skipping.not_installed("strace"))
        if cls.why:
            return
        cls.afters = [crash_points.expected_after(before, script)[0]
                      for _, before, script, _ in crash_points.SCENARIOS]
        # As many file systems at once as the cores this process may use
        # have room for their guests (vm.Cores' budget).
        cls.pool = concurrent.futures.ThreadPoolExecutor(
            max(1, min(len(FILE_SYSTEMS),
                       vm.Cores().budget // vm.guest_cpus())))
        for name, (mkfs, size, options) in FILE_SYSTEMS.items():
            if shutil.which(mkfs[0]):
                cls.runs[name] = cls.pool.submit(cut_power, name, mkfs, size,
                                                 options)

    @classmethod
    def tearDownClass(cls):
        if not cls.why:
            cls.pool.shutdown(wait=True)

    def on(self, name):
        if self.why:
            self.skipTest("power cuts in a virtual machine: " + self.why)
        if name not in self.runs:
            self.skipTest("power cuts on %s in a virtual machine: %s" % (
                name, skipping.not_installed(FILE_SYSTEMS[name][0][0])))
        settled = self.runs[name].result()
        for (folder, s, call, n), names, data, out in settled:
            scenario, before, _, marker = crash_points.SCENARIOS[s]
            reported = (call is None and marker is not None and
                        marker in (out or b"") and b"Change" not in out and
                        b"Not Created" not in out)
            what = "%s, %s, %s" % (name, scenario, "%s #%d" % (call, n)
                                   if call else "after the end")
            if folder == OTHER_SYNC:
                what += ", once another program synced"
            self.check_settled(names - {"lost+found"}, data, before,
                               self.afters[s], reported, what)
        print("\npower cuts of the machine on %s: %d" % (name, len(settled)),
              file=sys.stderr)

    def test_ext4(self):
        self.on("ext4")

    def test_xfs(self):
        self.on("xfs")

    def test_btrfs(self):
        self.on("btrfs")


if __name__ == "__main__" and sys.argv[1:2] == ["--points"]:
    driver.TELLER = "/T/teller"   # in a guest (plan_points)
    driver.PROGRAM = [driver.TELLER]
    guest_points(sys.argv[2])
elif __name__ == "__main__":
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = [driver.TELLER]
    skipping.main()
