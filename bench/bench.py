#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speed and memory of teller on data files of RECORDS records each.

Usage: bench.py BUILD_DIR [RECORDS...]   (default 1000000, 50 MB)

Each figure is a ratio against a floor measured in the same run on the same
file, so that the numbers mean something on a shared, noisy machine:

  show the last record   vs  cat of the data file
  withdraw, none found   vs  cat of the data file (the withdrawal's scan)
  withdraw on the last   vs  copying the data file with fsync (dd)
  withdraw on the last   vs  the same whole copy as a user's own tools make
                             it: cat of the file (the scan), then
                             cp, sync -f and mv (cp has the kernel copy)
  add one account        vs  appending one record with fsync (dd)

and the program's peak resident memory in each case; then how long an add
waits for a withdrawal's save that holds the lock, the deductions a second
made by one teller alone and by eight at once (each on an account of its
own), and how long a save holds the lock.

As root, each size is measured on ext4, xfs (reflink on) and btrfs images
made with each file system's own mkfs, in turn (those whose mkfs is
installed); otherwise on the current folder's file system alone. Teller and its floor
are started the same way (through the maxrss launcher), in turns, and each
timing is the median of several runs. For a scan the time per record is the
whole run's time over the number of records, start-up included.
"""
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))
from records import record  # noqa: E402

REPEAT = 7
TARGETS = {"show": 1.5, "withdraw": 2.0, "save": 1.3}
USER_COPY = ("cat atm.txt >/dev/null && cp atm.txt c && sync -f c && "
             "mv c atm.txt")
FILE_SYSTEMS = [
    ("ext4", ["mkfs.ext4", "-q", "-F"]),
    ("xfs", ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"]),
    ("btrfs", ["mkfs.btrfs", "-q", "-f"]),
]
LOCK_TIMEOUT = 60  # seconds a save may take to take its lock
MEMORY_LIMIT_KIB = 16 * 1024
CHUNK = 100_000  # records written to the data file at a time
DD = shutil.which("dd")
TELLERS = (1, 2, 4, 8, 16)  # programs at once for the deductions a second
# Where the kernel's copy of a save writes every byte of the data file
# (elsewhere it shares the blocks).
COPIES_BYTES = {"ext4"}
THROUGHPUT_SECONDS = 5.0


def launched(build, argv, cwd, stdin):
    """Time and peak memory (KiB) of one run of argv."""
    start = time.perf_counter()
    p = subprocess.run([os.path.join(build, "tests", "maxrss")] + argv,
                       cwd=cwd, input=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, check=True)
    return time.perf_counter() - start, int(p.stderr.split()[-1])


def against_floor(build, cwd, teller_script, floor_argv):
    """Median times of teller and of its floor, run in turns, and teller's
    largest peak memory."""
    times, floors, peaks = [], [], []
    teller = [os.path.join(build, "teller")]
    for _ in range(REPEAT):
        floors.append(launched(build, floor_argv, cwd, b"")[0])
        t, peak = launched(build, teller, cwd, teller_script)
        times.append(t)
        peaks.append(peak)
    return statistics.median(times), statistics.median(floors), max(peaks)


def write_data(path, records):
    body = record(1, "other", "Somebody Else", 2500.0)
    with open(path, "wb") as f:
        for done in range(0, records - 1, CHUNK):
            f.write(body * min(CHUNK, records - 1 - done))
        f.write(record(2, "lastpin", "The Last One", 1e9))


def lock_held(path):
    """Whether an OFD lock is held on the file at `path` (/proc/locks)."""
    ino = os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any(re.search(r" OFDLCK .* [0-9a-f]+:[0-9a-f]+:%d " % ino, line)
                   for line in f)


def add_wait(build, cwd, alone):
    """Median seconds an add takes beyond `alone` when it starts as soon as
    a withdrawal on the last record has taken the lock for its save, and the
    median time of those withdrawals."""
    teller = os.path.join(build, "teller")
    lock = os.path.join(cwd, "atm.lck")
    waits, saves = [], []
    for _ in range(3):
        start = time.perf_counter()
        a = subprocess.Popen([teller], cwd=cwd, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
        a.stdin.write(b"3\nlastpin\n100\ny\n5\n")
        a.stdin.close()
        deadline = time.monotonic() + LOCK_TIMEOUT
        while not lock_held(lock) and a.poll() is None:
            if time.monotonic() > deadline:   # a measurement, bounded
                raise SystemExit("bench: the save never took its lock")
        t = alone
        if a.poll() is None:  # else the save was over before an add began
            t = launched(build, [teller], cwd,
                         b"1\n3\n\n100\nnew\ny\n5\n")[0]
        a.wait()
        saves.append(time.perf_counter() - start)
        waits.append(max(0.0, t - alone))
    return statistics.median(waits), statistics.median(saves)


def deductions_a_second(build, cwd, tellers, seconds=THROUGHPUT_SECONDS):
    """Deductions announced a second by `tellers` programs at once, each
    withdrawing 1 from an account of its own again and again (piped, a
    program after another) for about `seconds`."""
    teller = os.path.join(build, "teller")
    script_of = [b"3\nt%d\n1\ny\n" % i * 20 + b"5\n" for i in range(tellers)]
    counts = [0] * tellers
    start = time.perf_counter()

    def work(i):
        while time.perf_counter() - start < seconds:
            out = subprocess.run([teller], cwd=cwd, input=script_of[i],
                                 stdout=subprocess.PIPE, check=True).stdout
            counts[i] += out.count(b"is Deducted")
    threads = [threading.Thread(target=work, args=(i,))
               for i in range(tellers)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return sum(counts) / (time.perf_counter() - start)


def lock_hold(build, cwd):
    """Median seconds a save holds the lock, from the grant to the lock
    file's close, as strace times the calls (the overhead of stopping at
    those calls included)."""
    if not shutil.which("strace"):
        return None
    log = os.path.join(cwd, "hold.log")
    # Only the calls traced stop the program (--seccomp-bpf): a save's
    # other calls under the lock are not slowed by the tracer.
    subprocess.run(["strace", "--seccomp-bpf", "-f", "-ttt", "-T", "-qq",
                    "-o", log, "-e", "trace=fcntl,close",
                    os.path.join(build, "teller")],
                   cwd=cwd, input=b"3\nt0\n1\ny\n" * 5 + b"5\n",
                   stdout=subprocess.DEVNULL, check=True)
    holds, granted = [], {}
    with open(log) as f:
        for line in f:
            # -f puts the pid in front.
            m = re.match(r"(?:\d+ +)?([0-9.]+) (fcntl|close)\((\d+)(.*) "
                         r"<([0-9.]+)>$", line.strip())
            if not m:
                continue
            at, call, fd, rest, took = m.groups()
            if call == "fcntl" and "F_OFD_SETLKW" in rest:
                granted[fd] = float(at) + float(took)
            elif call == "close" and fd in granted:
                holds.append(float(at) - granted.pop(fd))
    os.unlink(log)
    return statistics.median(holds) if holds else None


def run_size(build, records, where):
    """Prints the figures for one size in a folder made in `where`; False
    when a target is missed."""
    work = tempfile.mkdtemp(prefix="teller-bench-", dir=where)
    try:
        data = os.path.join(work, "atm.txt")
        write_data(data, records)
        one = os.path.join(work, "one.rec")
        with open(one, "wb") as f:
            f.write(record(3, "new", "New", 100.0))
        size = os.path.getsize(data)
        copy = data + ".copy"

        results = [
            ("show the last record", "cat", "show", True,
             against_floor(build, work, b"2\nlastpin\n5\n",
                           [shutil.which("cat"), data])),
            ("withdraw, no record found", "cat", "show", True,
             against_floor(build, work, b"3\nnobody\n5\n",
                           [shutil.which("cat"), data])),
            ("withdraw on the last record", "copy + fsync", "withdraw", True,
             against_floor(build, work, b"3\nlastpin\n100\ny\n5\n",
                           [DD, "if=" + data, "of=" + copy, "bs=1M",
                            "conv=fsync", "status=none"])),
            ("withdraw on the last record", "scan+cp+sync+mv", "save", True,
             against_floor(build, work, b"3\nlastpin\n100\ny\n5\n",
                           ["/bin/sh", "-c", USER_COPY])),
            ("add one account", "append + fsync", None, False,
             against_floor(build, work, b"1\n3\n\n100\nnew\ny\n5\n",
                           [DD, "if=" + one, "of=" + copy,
                            "oflag=append", "conv=notrunc,fsync",
                            "status=none"])),
        ]

        print("data file at the start: %d records, %.1f MB" %
              (size // 50, size / 1e6))
        print("%-28s %-15s %8s %8s %6s %8s %6s %9s %8s" % (
            "operation", "floor", "teller", "floor", "ns/rec", "floor ns",
            "ratio", "target", "peak KiB"))
        ok = True
        for name, floor_name, target_key, scan, (t, f, peak) in results:
            ratio = t / f
            target = TARGETS.get(target_key)
            verdict = "" if target is None else "<= %.1f" % target
            if target is not None and ratio > target:
                verdict += " MISSED"
                ok = False
            if peak >= MEMORY_LIMIT_KIB:
                ok = False
            per = (("%6.2f %8.2f" % (t * 1e9 / records, f * 1e9 / records))
                   if scan else "%6s %8s" % ("", ""))
            print("%-28s %-15s %7.3fs %7.3fs %s %6.2f %9s %8d" % (
                name, floor_name, t, f, per, ratio, verdict, peak))
        wait, save = add_wait(build, work, results[-1][4][0])
        print("an add started while a withdrawal saves waits %.3fs "
              "(the withdrawal: %.3fs)" % (wait, save))
        with open(data, "ab") as f:
            for i in range(max(TELLERS)):
                f.write(record(10 + i, "t%d" % i, "Teller %d" % i, 1e9))
        hold = lock_hold(build, work)
        if hold is not None:
            print("the lock held per save: %.4fs (median, strace stopping "
                  "only at fcntl and close)" % hold)
        several_against_floor(build, work, fs_type(work), hold,
                              copies_a_second(data, 8))
        return ok
    finally:
        shutil.rmtree(work, ignore_errors=True)


def copies_a_second(data, at_once):
    """Whole copies of the data file, each synced, that the disk writes a
    second with `at_once` made at the same time (the median of three
    rounds): its write bandwidth for the bytes a save must write."""
    rates = []
    for _ in range(3):
        start = time.perf_counter()
        ps = [subprocess.Popen([DD, "if=" + data, "of=%s.floor%d" % (data, i),
                                "bs=1M", "conv=fsync", "status=none"])
              for i in range(at_once)]
        for p in ps:
            p.wait()
        rates.append(at_once / (time.perf_counter() - start))
        for i in range(at_once):
            os.unlink("%s.floor%d" % (data, i))
    return statistics.median(rates)


def several_against_floor(build, work, fs, hold, copy_rate):
    """Deductions a second by 1, 2, 4, ... tellers at once, each against
    the floor measured in this run: the fewer of the saves a second the
    disk can write (`copy_rate` whole copies of the data file a second,
    where the save's copy writes every byte) and the saves a second the
    lock allows (1 / `hold`, a save's hold alone)."""
    bounds = []
    if fs in COPIES_BYTES:
        bounds.append((copy_rate, "the disk's writes"))
    if hold:
        bounds.append((1 / hold, "the lock's hold alone"))
    floor, by = min(bounds) if bounds else (None, "")
    print("several tellers, each on an account of its own; the floor: "
          "%s" % ("%.1f a second (%s)" % (floor, by) if floor else "none"))
    print("%-8s %14s %8s" % ("tellers", "deductions/s", "ratio"))
    for n in TELLERS:
        rate = deductions_a_second(build, work, n)
        ratio = "%8.2f" % (rate / floor) if floor else "%8s" % "-"
        print("%-8d %14.1f %s" % (n, rate, ratio))
    if hold:
        busy = lock_hold_among(build, work, 8)
        if busy:
            print("the lock held per save among 8 tellers: %.4fs (%.1f "
                  "times alone)" % (busy, busy / hold))


def lock_hold_among(build, work, tellers):
    """lock_hold of one teller while `tellers` - 1 others withdraw, each
    from an account of its own, again and again."""
    teller = os.path.join(build, "teller")
    done = threading.Event()

    def work_on(i):
        script = b"3\nt%d\n1\ny\n" % i * 20 + b"5\n"
        while not done.is_set():
            subprocess.run([teller], cwd=work, input=script,
                           stdout=subprocess.DEVNULL, check=True)
    threads = [threading.Thread(target=work_on, args=(i,))
               for i in range(1, tellers)]
    for th in threads:
        th.start()
    try:
        return lock_hold(build, work)
    finally:
        done.set()
        for th in threads:
            th.join()




def fs_type(path):
    """The file system type of the mount that holds `path`."""
    best, kind = "", "?"
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


@contextlib.contextmanager
def image(mkfs, records):
    """A loop-mounted file system made by `mkfs`, large enough for a data
    file of `records` records and three copies of it."""
    top = tempfile.mkdtemp(prefix="teller-bench-img-")
    img, mnt = os.path.join(top, "img"), os.path.join(top, "mnt")
    os.mkdir(mnt)
    try:
        with open(img, "wb") as f:
            f.truncate(max(4 * 50 * records + (256 << 20), 512 << 20))
        subprocess.run(mkfs + [img], check=True, capture_output=True)
        subprocess.run(["mount", "-o", "loop", img, mnt], check=True)
        try:
            yield mnt
        finally:
            subprocess.run(["umount", mnt], check=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def places(records):
    """(description, context manager giving a folder) to measure in."""
    if os.geteuid() != 0:
        here = os.getcwd()
        print("not root: measuring the current folder's file system (%s) "
              "alone" % fs_type(here))
        return [("%s (current folder)" % fs_type(here),
                 contextlib.nullcontext(here))]
    missing = [name for name, mkfs in FILE_SYSTEMS if not shutil.which(mkfs[0])]
    if missing:
        print("skipped, mkfs not installed: %s" % ", ".join(missing))
    return [(name, image(mkfs, records))
            for name, mkfs in FILE_SYSTEMS if shutil.which(mkfs[0])]


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args[0])
    sizes = [int(n) for n in args[1:]] or [1_000_000]
    if min(sizes) < 1:
        sys.exit("bench.py: a data file holds at least one record")
    ok = True
    for records in sizes:
        for name, place in places(records):
            print("\n== %s, %d records" % (name, records))
            with place as where:
                ok = run_size(build, records, where) and ok
    print("peak memory limit: %d KiB" % MEMORY_LIMIT_KIB)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
