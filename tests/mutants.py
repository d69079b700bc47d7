#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Changes each safety rule in turn and checks that a fast test fails.

Each mutation below is a file, a piece of its text (found exactly once) and
what replaces it. One at a time, it is applied, the build is brought up to
date and the fast tests run (every unit test, then the Python tests that
take seconds); a mutation that makes one fail, or the build fail, is caught.
The file is put back after every mutation, also on Ctrl-C or an error.
Run by hand (`make mutants`), never by `make test`: it rebuilds the tree.

Usage: mutants.py BUILD [--part=I/N] [NAME-SUBSTRING...]

Only the mutations whose description holds one of the words are tried;
--part=I/N tries every N-th from the I-th (1-based), for runs in parallel
from copies of the tree, each with its own build.
"""

import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (what the mutation does, file, text, replacement)
MUTATIONS = [
    # Each of these is a rule the manual page promises.
    ("a lock file owned by root no longer trusted", "src/lock_rules.cc",
     "if (uid == 0) return true;", "if (uid == 0) return false;"),
    ("a sticky folder no longer exempt from others adding names",
     "src/access_rules.cc",
     "(mode & 0022) != 0 && (mode & 01000) == 0", "(mode & 0022) != 0"),
    ("a root-owned folder on the way no longer exempt",
     "src/access_rules.cc", " || uid == 0;", ";"),
    ("the link limit cut from 40 to 2", "src/access_rules.h",
     "kMaxLinks = 40;", "kMaxLinks = 2;"),
    ("the link limit one more than 40", "src/access_rules.cc",
     "return followed <= kMaxLinks;", "return followed <= kMaxLinks + 1;"),
    ("a stop owed even when another is pending (one Ctrl-Z, two stops)",
     "src/stops.cc",
     "return noted &&\n         !(sigpending(&pending) == 0 && "
     "sigismember(&pending, SIGTSTP));",
     "static_cast<void>(pending);\n  return noted;"),
    # Job control around the lock, and the terminal around a stop.
    ("a Ctrl-Z while waiting held back until the lock is let go",
     "src/stops.cc", "if (!g_stop_asked) return false;", "return false;"),
    ("a Ctrl-Z while waiting does not cut the wait short (SA_RESTART)",
     "src/stops.cc", "Install(0, &outside_);",
     "Install(SA_RESTART, &outside_);"),
    ("a Ctrl-Z as the lock is granted stops the teller holding it",
     "src/stops.cc", "if (g_state == kWaiting) {", "if (false) {"),
    ("stops not held back while the lock is held", "src/stops.cc",
     "BlockStops(nullptr);\n  owed_", "owed_"),
    ("a SIGTSTP ignored at start-up caught at a prompt", "src/stops.cc",
     "found.sa_handler == SIG_IGN", "false"),
    ("a SIGTSTP ignored at start-up stops a teller while it waits",
     "src/stops.cc", "if (outside_.sa_handler != SIG_IGN) StopHere();",
     "StopHere();"),
    ("the terminal not put back for a stop", "src/stops.cc",
     "if (g_hooks.before) g_hooks.before();", ""),
    ("the program's mode not taken again after a stop", "src/terminal.cc",
     "if (g_changed_at_stop) tcsetattr(STDIN_FILENO, TCSANOW, &g_mode);", ""),
    ("the prompt not shown again after a stop", "src/terminal.cc",
     "  g_continued = 1;\n", ""),
    ("the fresh view under the lock not forced (a plain stat)",
     "src/posix_names.cc",
     "AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | AT_NO_AUTOMOUNT",
     "AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT"),
    ("the folder owner's link no longer followed", "src/access_rules.cc",
     "link_owner == me || link_owner == folder_owner", "link_owner == me"),
    ("any user's link followed", "src/access_rules.cc",
     "return link_owner == me || link_owner == folder_owner;",
     "return true;"),
    ("a lock file made group-writable from an owner-only data file",
     "src/lock_rules.cc",
     "if (data_mode & 0200) mode |= 0600;",
     "if (data_mode & 0200) mode |= 0660;"),
    ("a data file with a second name no longer refused under the lock",
     "src/access_rules.cc", "info.links != 1 || info.mount_root",
     "info.mount_root"),
    ("a data file with a second name no longer refused before a change",
     "src/store.cc", "return data.links > 1 ? EMLINK : 0;", "return 0;"),
    ("a bind-mounted data file no longer refused under the lock",
     "src/access_rules.cc", "info.links != 1 || info.mount_root",
     "info.links != 1"),
    ("the re-check under the lock no longer compares the folders",
     "src/store.cc", "(place.folder && !now.folder->Same(*place.folder))",
     "false"),
    ("a name in the held folder reached by its path again",
     "src/posix_names.cc", "if (const PosixFolder* held = HeldAt(dir)) {",
     "if (const PosixFolder* held = nullptr) {"),
    # A save's rename cut in two on NFS: the scratch file settled first.
    ("an add from the menu makes a data file beside a cut rename's scratch",
     "src/store.cc",
     "  SettleCutRename(env_, place_, lock.get());\n  return OpenDataLocked(",
     "  return OpenDataLocked("),
    ("an add at its question appends beside a cut rename's scratch",
     "src/store.cc",
     "      SettleCutRename(env_, place_, lock);\n", ""),
    ("a withdrawal makes a data file beside a cut rename's scratch",
     "src/store.cc", "  SettleCutRename(env, place, lock.get());\n", ""),
    ("a scan finding no data file beside a scratch file does not settle it",
     "src/operations.cc", "  SettleScratch(env, kLockWaitSeconds);\n", ""),
    ("changes made on NFS mounted local_lock=all", "src/mounts.cc",
     '&&\n           !EitherHas(e, "local_lock=all")', ""),
    ("changes made on NFS mounted nolock", "src/mounts.cc",
     '!EitherHas(e, "nolock") && ', ""),
    ("changes made on NFS mounted local_lock=posix", "src/mounts.cc",
     '!EitherHas(e, "local_lock=posix") &&', ""),
    # A scan on a file that another machine's save replaced (NFSv3: ESTALE).
    ("a scan's read that finds its file stale ends the scan", "src/store.cc",
     "      if (err == ESTALE && Reopen()) {\n        Refresh();\n"
     "        if (start",
     "      if (false) {\n        Refresh();\n        if (start"),
    ("a withdrawal that finds its file stale reads it again from the start",
     "src/store.cc", "on_stale_ == OnStale::kGoOn ? count_ * kRecordSize : 0",
     "0"),
    ("a data file stale at its open is not opened again", "src/env_posix.cc",
     "constexpr int kStaleOpens = 3;", "constexpr int kStaleOpens = 1;"),
    ("a failed look at an opened data file told as a folder",
     "src/env_posix.cc", "  if (fstat(fd.get(), &st) < 0) return errno;\n",
     "  if (fstat(fd.get(), &st) < 0) return EISDIR;\n"),
    # The data file's own lock, and the scans' refresh lock.
    ("an add holds no lock on the data file", "src/store.cc",
     "    err = lock->HoldData(file_.get(), true);\n", "    err = 0;\n"),
    ("a save or a settling holds no lock on the data file", "src/store.cc",
     "    err = lock->HoldData(file->get(), false);\n", "    err = 0;\n"),
    ("an add's data file not looked up again once locked", "src/store.cc",
     "    if (!err) err = NamedNow(env_, place_, file_.get(), fresh);\n",
     "    if (!err) err = FreshData(env_, place_, fresh);\n"),
    ("a save's data file not looked up again once locked", "src/store.cc",
     "    if (!err) err = NamedNow(env, place, file->get(), fresh);\n",
     "    if (!err) err = FreshData(env, place, fresh);\n"),
    ("a scan's lock on the bytes the changes lock", "src/env_posix.cc",
     "    fl.l_start = static_cast<off_t>(kRefreshByte);\n",
     "    fl.l_start = 0;\n"),
    ("a scan's lock kept while the user answers", "src/operations.cc",
     "      file.Release();  // before the user is asked, and before the save\n",
     ""),
    ("a data file's lock kept past the lock file's", "src/store.cc",
     "  if (file_) file_->Unlock();  // the data file's lock before the lock "
     "file's\n", ""),
    # An add's append note.
    ("an add keeps no append note", "src/store.cc",
     "  if (!file->LengthMayOutrunData()) return 0;\n", "  return 0;\n"),
    ("an append note not synced before the write", "src/store.cc",
     "  if (!err) err = file->Sync();\n  if (err) {\n    static_cast<void>("
     "file->DropNote());", "  if (err) {\n    static_cast<void>("
     "file->DropNote());"),
    ("a lost append never cut", "src/store.cc",
     "  if (!LostAppend(file, *info, &at)) return 0;\n", "  return 0;\n"),
    ("a noted record cut whatever its bytes", "src/append_note.cc",
     "    if (found[i] != '\\0') return false;\n", ""),
    ("a save copies a lost append", "src/store.cc",
     "  if (LostAppend(data.get(), info, &lost_at)) info.size = lost_at;\n", ""),
    # SECURITY CONSIDERATIONS, one rule each.
    ("files made with the umask's mode, not 0600", "src/env_posix.cc",
     "constexpr mode_t kFileMode = 0600;", "constexpr mode_t kFileMode = 0644;"),
    ("a file made is not given 0600 whatever the umask", "src/env_posix.cc",
     "if (fchmod(fd.get(), kFileMode) < 0) {", "if (false) {"),
    ("a withdrawal's new file not given the old one's mode",
     "src/env_posix.cc", "return fchmod(fd(), like.mode & 0777) < 0 ? errno : 0;",
     "return 0;"),
    ("a group-writable folder no longer lets others add names",
     "src/access_rules.cc", "(mode & 0022) != 0 &&", "(mode & 0002) != 0 &&"),
    ("a stranger's folder entered inside a shared folder",
     "src/access_rules.cc", "return !LetsOthersAddNames(in_mode) ||",
     "return LetsOthersAddNames(in_mode) ||"),
    ("a link to the scratch file followed", "src/store.cc",
     "if (SameNameAnyCase(leaf, kScratchFile) || "
     "SameNameAnyCase(leaf, kLockFile)) {",
     "if (SameNameAnyCase(leaf, kLockFile)) {"),
    ("a link to the lock file followed", "src/store.cc",
     "if (SameNameAnyCase(leaf, kScratchFile) || "
     "SameNameAnyCase(leaf, kLockFile)) {",
     "if (SameNameAnyCase(leaf, kScratchFile)) {"),
    ("a lock file of another group trusted", "src/lock_rules.cc",
     "    return LockVerdict::kOtherGroup;\n", "    return LockVerdict::kUse;\n"),
    ("a lock file more open than the lock mode trusted", "src/lock_rules.cc",
     "if ((mode & ~LockModeBeside(data)) != 0) return LockVerdict::kTooOpen;",
     ""),
    ("a lock file whose owner may not write the data file trusted",
     "src/lock_rules.cc", "    return LockVerdict::kOwnerCannotWrite;\n",
     "    return LockVerdict::kUse;\n"),
    ("a lock file with bytes in it used", "src/lock_rules.cc",
     "if (found.size != 0) return LockVerdict::kNotEmpty;", ""),
    ("another's untrusted lock file opened", "src/lock_rules.cc",
     "(verdict == LockVerdict::kUse || found.uid == me)",
     "(verdict == LockVerdict::kUse || found.uid != 0)"),
    ("a control byte in a name shown as it is", "src/console.cc",
     "(c < 32 && c != '\\t') || c == 127 ? '?' : text[i];",
     "c == 127 ? '?' : text[i];"),
    ("DEL in a name shown as it is", "src/console.cc",
     "(c < 32 && c != '\\t') || c == 127 ? '?' : text[i];",
     "(c < 32 && c != '\\t') ? '?' : text[i];"),
    ("exit status 0 when output was lost", "src/teller.cc",
     "return output_lost || io.OutputFailed() ? 1 : 0;", "return 0;"),
    ("a failed write to standard output not noted", "src/terminal.cc",
     "  output_failed_ = true;\n  return false;", "  return false;"),
    ("a closed standard stream left free for a file", "src/terminal.cc",
     'return open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);',
     "return fd;"),
]

# The tests run on each mutation, the quickest first, in groups: the first
# group that fails has caught it. The Python tests are those of a few
# seconds (the long, image, shared file system and machine tests left out).
GROUPS = [
    ("a unit test", ["-L", "unit"]),
    ("a Python test", ["-R", "^(crash_test|hostile_files_test|"
                       "hostile_files_root_test|private_checkout_test)$"]),
    ("e2e_test", ["-R", "^e2e_test$"]),
    ("tellers_test", ["-R", "^tellers_test$"]),
]


def run(cmd, cwd, limit):
    """The exit status of `cmd`, or None when it ran past `limit` s."""
    try:
        return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              timeout=limit).returncode
    except subprocess.TimeoutExpired:
        return None


def caught(build):
    """What catches the mutation now in place: a failed test, or None
    (missed). A mutation that does not build is a fault of the list."""
    if run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)],
           ROOT, 600) != 0:
        return "NO BUILD"
    for label, args in GROUPS:
        status = run(["ctest", "-j", str(os.cpu_count() or 2),
                      "--timeout", "300"] + args, build, 900)
        if status != 0:
            return label if status is not None else label + " (timed out)"
    return None


def mutate(build, name, path, text, replacement):
    full = os.path.join(ROOT, path)
    with open(full, encoding="utf-8") as f:
        original = f.read()
    if original.count(text) != 1:
        return "NOT APPLIED: its text is found %d times" % original.count(text)
    stat = os.stat(full)
    try:
        with open(full, "w", encoding="utf-8") as f:
            f.write(original.replace(text, replacement))
        by = caught(build)
    finally:
        with open(full, "w", encoding="utf-8") as f:
            f.write(original)
        # The original time back is not enough for make: touch it later.
        os.utime(full, (stat.st_atime, time.time()))
    if by == "NO BUILD":
        return "NOT APPLIED: it does not build"
    return "caught by " + by if by else "MISSED"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:]
    part, parts = 1, 1
    if wanted and wanted[0].startswith("--part="):
        part, parts = map(int, wanted.pop(0)[len("--part="):].split("/"))
    # Ctrl-C ends the run through the finally above, the file put back.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGHUP, signal.default_int_handler)
    if caught(build) is not None:
        sys.exit("mutants: the tests fail before any mutation")
    missed = 0
    for i, (name, path, text, replacement) in enumerate(MUTATIONS):
        if wanted and not any(w in name for w in wanted):
            continue
        if i % parts != part - 1:
            continue
        start = time.monotonic()
        verdict = mutate(build, name, path, text, replacement)
        missed += not verdict.startswith("caught")
        print("%-70s %s (%.0f s)" % (name, verdict, time.monotonic() - start),
              flush=True)
    # The build brought back to the tree as it is.
    run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)], ROOT, 600)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
