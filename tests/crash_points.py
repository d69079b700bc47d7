# SPDX-License-Identifier: MIT
"""The crash scenarios of the real program and what the crash and power-cut
tests share about them: the files before and the script of an add, a
withdrawal and a start-up settling (SCENARIOS), a run of the program
(under strace when a fault is injected), the calls of a run that change a
file (changing_calls: the points where a crash may strike), a folder laid
out with a scenario's files (lay_out, run_folder), and the checks of a
folder after a restart (Harness): the records from before or from after,
no scratch file, nothing lost that was reported done.

driver.PROGRAM is the program's command, set by each test's __main__.
"""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import driver
from records import record

TIMEOUT = 30    # seconds one run of the program may take
# LeakSanitizer cannot run under ptrace; the sanitizer build is run here too.
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
CHANGING = ("openat", "openat2", "write", "pwrite64", "copy_file_range",
            "fsync", "fdatasync", "ftruncate", "rename", "renameat",
            "renameat2", "unlink", "unlinkat", "fcntl", "fchmod", "fchown",
            "fsetxattr", "fremovexattr")


TWO = record(1, "pin", "A", 3000) + record(2, "b", "B", 50)
MANY = b"".join(record(i, "o", "N", 7) for i in range(6000)) + \
    record(99, "pin", "Last", 5000)   # more than one write buffer

SCENARIOS = [
    # name, files before, script, reported-done marker
    ("add", {"atm.txt": TWO}, b"1\n9\nNew\n10\nnew\ny\n5\n", b"Account Created"),
    ("add creating the data file", {}, b"1\n9\nNew\n10\nnew\ny\n5\n",
     b"Account Created"),
    ("withdraw", {"atm.txt": TWO}, b"3\npin\n1000\ny\n5\n", b"Deducted"),
    ("withdraw on a large file", {"atm.txt": MANY}, b"3\npin\n1000\ny\n5\n",
     b"Deducted"),
    ("settle a leftover scratch file", {"atm1.txt": TWO + b"xx"}, b"5\n",
     None),
]


def have_strace():
    return shutil.which("strace") is not None


def run(cwd, script, inject=None):
    """Runs teller on `script`; with `inject`, under strace. Returns
    (stdout, exit code)."""
    argv = list(driver.PROGRAM)
    if inject:
        call = inject.split("=", 1)[1].split(":", 1)[0]
        argv = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                "-e", inject] + argv
    p = subprocess.run(argv, cwd=cwd, input=script, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, start_new_session=True,
                       env=ENV, timeout=TIMEOUT)
    return p.stdout, p.returncode


def changing_calls(cwd, script):
    """The file-changing calls of one run on the program's own files:
    (syscall, its 1-based count among all calls of that name)."""
    log = os.path.join(cwd, "..", "strace.log")
    subprocess.run(["strace", "-qq", "-o", log, "-e",
                    "trace=close," + ",".join(CHANGING)] + driver.PROGRAM,
                   cwd=cwd, input=script, stdout=subprocess.DEVNULL, env=ENV,
                   start_new_session=True, timeout=TIMEOUT, check=True)
    counts, points, ours = {}, [], set()
    with open(log) as f:
        for line in f:
            m = re.match(r"(\w+)\((.*)\) += (-?\d+)", line)
            if not m:
                continue
            name, args, result = m.group(1), m.group(2), int(m.group(3))
            fd = args.split(",", 1)[0]
            if name == "close":
                ours.discard(fd)
                continue
            counts[name] = counts.get(name, 0) + 1
            if name in ("openat", "openat2"):
                own = re.search(r'"(atm1?\.txt|atm\.lck|\.)"', args)
                if own and result >= 0:
                    ours.add(str(result))
                if not own or not re.search(r"O_CREAT|O_TRUNC|O_WRONLY", args):
                    continue
            elif name in ("write", "pwrite64", "copy_file_range", "fsync",
                          "fdatasync", "ftruncate", "fcntl", "fchmod",
                          "fchown"):
                if fd not in ours:
                    continue               # the console, or not ours
            points.append((name, counts[name]))
    os.unlink(log)
    return points


def files_of(cwd):
    """Every file of `cwd` (lost+found left out) as name: its bytes."""
    out = {}
    for name in os.listdir(cwd):
        if name == "lost+found":
            continue
        with open(os.path.join(cwd, name), "rb") as f:
            out[name] = f.read()
    return out


def write_files(folder, files):
    """Writes each file of `files` (name: its bytes) into `folder`."""
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def lay_out(folder, files):
    """Makes `folder` hold `files` and nothing else: whatever it held is
    removed with it, and it is made again."""
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    write_files(folder, files)


@contextlib.contextmanager
def run_folder(files, prefix="teller-crash-"):
    """A folder "run" holding `files`, inside a temporary folder of its own
    (the strace logs of changing_calls go there, beside the program's
    files, not among them); all of it is removed on leaving."""
    top = tempfile.mkdtemp(prefix=prefix)
    try:
        cwd = os.path.join(top, "run")
        lay_out(cwd, files)
        yield cwd
    finally:
        shutil.rmtree(top)


def expected_after(before, script):
    """The data file and the dialogue of a run of `script` without faults
    on the files `before`."""
    with run_folder(before) as cwd:
        out, _ = run(cwd, script)
        return files_of(cwd).get("atm.txt"), out


class Harness(unittest.TestCase):
    """The checks of a folder once a teller has started again after a
    crash or a power cut."""

    def check_restart(self, cwd, before, after, reported, what):
        run(cwd, b"5\n")                       # starting again settles
        self.check_settled(set(os.listdir(cwd)) - {"lost+found"},
                           files_of(cwd).get("atm.txt"), before, after,
                           reported, what)

    def check_settled(self, names, data, before, after, reported, what):
        """The folder's file names and data file (None: missing) once a
        teller has started again after a cut at some point of a run from
        the files `before` to the data file `after`."""
        self.assertNotIn("atm1.txt", names, what)
        whole_before = before.get("atm.txt")
        if reported:
            self.assertEqual(data, after, what + ": reported done, then lost")
        ok = data == after or data == whole_before or \
            (whole_before is None and data in (None, b""))
        # Where it parts from what came after, to tell a torn record from
        # one the file system left as zeros.
        differs = next((i for i, (a, b) in enumerate(zip(data or b"",
                                                          after or b""))
                        if a != b), None)
        self.assertTrue(ok, "%s: %r bytes, neither before nor after (from "
                        "byte %r: %r)" % (what, None if data is None else
                                          len(data), differs,
                                          (data or b"")[differs or 0:][:60]))
