#!/usr/bin/env python3
"""Speed and memory of teller on a data file of 1,000,000 records (50 MB).

Usage: bench.py BUILD_DIR [RECORDS]

Each figure is a ratio against a floor measured in the same run on the same
file, so that the numbers mean something on a shared, noisy machine:

  show the last record   vs  cat of the data file
  withdraw on the last   vs  copying the data file with fsync (dd)
  add one account        vs  appending one record with fsync (dd)

and the program's peak resident memory in each case. Every timing is the
median of several runs.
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

REPEAT = 5
TARGETS = {"show": 3.0, "withdraw": 2.0}
MEMORY_LIMIT_KIB = 16 * 1024




def timed(argv, cwd, stdin=b""):
    start = time.perf_counter()
    p = subprocess.run(argv, cwd=cwd, input=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, check=True)
    return time.perf_counter() - start, p.stderr


def median_time(argv, cwd, stdin=b""):
    return statistics.median(timed(argv, cwd, stdin)[0] for _ in range(REPEAT))


def teller(build, cwd, script):
    """Median time of a teller session, and its largest peak memory."""
    times, peaks = [], []
    for _ in range(REPEAT):
        t, err = timed([os.path.join(build, "tests", "maxrss"),
                        os.path.join(build, "teller")], cwd, script)
        times.append(t)
        peaks.append(int(err.split()[-1]))
    return statistics.median(times), max(peaks)


def main():
    build = os.path.abspath(sys.argv[1])
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    work = tempfile.mkdtemp(prefix="teller-bench-", dir=build)
    try:
        body = record(1, "other", "Somebody Else", 2500.0) * (records - 1)
        with open(os.path.join(work, "atm.txt"), "wb") as f:
            f.write(body + record(2, "lastpin", "The Last One", 1e9))
        one = os.path.join(work, "one.rec")
        with open(one, "wb") as f:
            f.write(record(3, "new", "New", 100.0))
        data = os.path.join(work, "atm.txt")
        size = os.path.getsize(data)

        results = []
        floor = median_time(["cat", data], work)
        t, peak_show = teller(build, work, b"2\nlastpin\n5\n")
        results.append(("show the last record", "cat", t, floor,
                        TARGETS["show"], peak_show))

        floor = median_time(["dd", "if=" + data, "of=" + data + ".copy",
                             "bs=1M", "conv=fsync", "status=none"], work)
        t, peak_withdraw = teller(build, work, b"3\nlastpin\n100\ny\n5\n")
        results.append(("withdraw on the last record", "copy + fsync", t,
                        floor, TARGETS["withdraw"], peak_withdraw))

        floor = median_time(["dd", "if=" + one, "of=" + data + ".copy",
                             "oflag=append", "conv=notrunc,fsync",
                             "status=none"], work)
        t, peak_add = teller(build, work, b"1\n3\n\n100\nnew\ny\n5\n")
        results.append(("add one account", "append + fsync", t, floor, None,
                        peak_add))

        print("data file at the start: %d records, %.1f MB" % (size // 50, size / 1e6))
        print("%-30s %-16s %8s %8s %7s %8s %10s" % (
            "operation", "floor", "teller", "floor", "ratio", "target",
            "peak KiB"))
        failed = False
        for name, floor_name, t, f, target, peak in results:
            ratio = t / f
            verdict = "" if target is None else "<= %.1f" % target
            if target is not None and ratio > target:
                verdict += " MISSED"
                failed = True
            if peak >= MEMORY_LIMIT_KIB:
                failed = True
            print("%-30s %-16s %7.3fs %7.3fs %7.2f %8s %10d" % (
                name, floor_name, t, f, ratio, verdict, peak))
        print("peak memory limit: %d KiB" % MEMORY_LIMIT_KIB)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
