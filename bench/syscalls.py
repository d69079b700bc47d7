#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The file system calls of one withdrawal and one add, counted by strace.

Usage: syscalls.py TELLER

Each operation runs piped, once with atm.txt in the current folder and once
with atm.txt a link to a data file in another folder; the calls of a start
and a quit alone are counted too, to be taken off. Only the calls that
name or open files, look at them or lock them are shown.
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))
from records import record  # noqa: E402

SHOWN = re.compile(r"open|stat|rename|unlink|fcntl|fsync|getcwd|readlink|"
                   r"access|close$")
RUNS = [("start and quit", b"5\n"),
        ("withdraw", b"3\npin\n1000\ny\nk5\n"),
        ("add", b"1\n9\nNew\n10\nnew\ny\nk5\n")]


def count(teller, cwd, script):
    log = os.path.join(cwd, "..", "calls.log")
    subprocess.run(["strace", "-qq", "-o", log, teller], input=script,
                   cwd=cwd, stdout=subprocess.DEVNULL, check=True, timeout=60)
    with open(log) as f:
        calls = collections.Counter(m.group(1) for m in
                                    (re.match(r"(\w+)\(", line) for line in f)
                                    if m and SHOWN.search(m.group(1)))
    os.unlink(log)
    return calls


def main():
    if len(sys.argv) != 2 or not shutil.which("strace"):
        sys.exit(__doc__)
    teller = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="teller-calls-")
    try:
        for how in ("plain", "through a link"):
            for name, script in RUNS:
                run = os.path.join(top, "run")
                shutil.rmtree(run, ignore_errors=True)
                os.makedirs(os.path.join(run, "d"))
                data = os.path.join(run, "d" if how != "plain" else "",
                                    "atm.txt")
                with open(data, "wb") as f:
                    f.write(record(7, "pin", "Somebody", 5000))
                if how != "plain":
                    os.symlink("d/atm.txt", os.path.join(run, "atm.txt"))
                calls = count(teller, run, script)
                print("%-30s %s" % ("%s, %s:" % (name, how), " ".join(
                    "%s %d" % c for c in sorted(calls.items(),
                                                key=lambda c: -c[1]))))
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
