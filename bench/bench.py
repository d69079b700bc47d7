#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speed and memory of teller on data files of RECORDS records each.

Usage: bench.py BUILD_DIR [RECORDS...]   (default 1000000, 50 MB)

Each figure is a ratio against a floor measured in the same run on the same
file, so that the numbers mean something on a shared, noisy machine:

  show the last record   vs  cat of the data file
  withdraw, none found   vs  cat of the data file (the withdrawal's scan)
  withdraw on the last   vs  copying the data file with fsync (dd)
  add one account        vs  appending one record with fsync (dd)

and the program's peak resident memory in each case. Teller and its floor
are started the same way (through the maxrss launcher), in turns, and each
timing is the median of several runs. For a scan the time per record is the
whole run's time over the number of records, start-up included.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))
from records import record  # noqa: E402

REPEAT = 7
TARGETS = {"show": 1.5, "withdraw": 2.0}
MEMORY_LIMIT_KIB = 16 * 1024
CHUNK = 100_000  # records written to the data file at a time
DD = shutil.which("dd")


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


def run_size(build, records):
    """Prints the figures for one size; False when a target is missed."""
    work = tempfile.mkdtemp(prefix="teller-bench-", dir=build)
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
        return ok
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    build = os.path.abspath(sys.argv[1])
    sizes = [int(n) for n in sys.argv[2:]] or [1_000_000]
    if min(sizes) < 1:
        sys.exit("bench.py: a data file holds at least one record")
    ok = True
    for i, records in enumerate(sizes):
        if i:
            print()
        ok = run_size(build, records) and ok
    print("peak memory limit: %d KiB" % MEMORY_LIMIT_KIB)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
