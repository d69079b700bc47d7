#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The closing summary of a test run: one line per skipped part with its
reason, one per failed part, then the verdict with the counts.

Usage: summary.py [--results FILE] [--skips FILE] [--may-skip FILE]
                  [--run NAME] [--name-passed]

--run: the run's name, before the counts ("test", "sanitize", "strict").
--name-passed: a line for each part passed too, first (for a run of a few
  parts, as `make strict`).
--results: the parts of the run in order, one line each: "passed PART",
  "failed PART" or "skipped PART: reason" for a part that is not a CTest
  test (the fuzz run), and "junit PREFIX=FILE" for CTest's JUnit report of
  one build's tests, their names prefixed with PREFIX (an arm64 build's
  with "arm64 "); a report that is missing counts as one failed part, since
  its tests never ran (the build failed).
--skips: the reasons the tests noted (tests/skipping.py), "PART: reason".
--may-skip: with TELLER_REQUIRE_ALL=1 in the environment, every skipped
  part fails the run unless this file names it with its reason ("PART:
  TEXT", TEXT found in the reason the part was skipped for; # starts a
  comment).

Exits 1 when a part failed (or was skipped without leave), else 0.
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def read_lines(path):
    if not path or not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def split_reason(line):
    name, _, reason = line.partition(": ")
    return name.strip(), reason.strip()


def junit_parts(arg):
    """(name, status) of every test in one JUnit report: status is
    "passed", "failed" or "skipped"."""
    prefix, _, path = arg.rpartition("=")
    if not os.path.exists(path):
        return [(prefix + "tests (none ran)", "failed")]
    parts = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "run":
            state = "passed"
        elif case.find("skipped") is not None:
            state = "skipped"
        else:
            state = "failed"  # "fail", or "notrun" that is no skip
        parts.append((prefix + case.get("name"), state))
    return parts


def result_parts(path):
    """The parts RESULTS notes, in its order, and the reasons it gives."""
    parts, reasons = [], {}
    for line in read_lines(path):
        state, _, rest = line.partition(" ")
        if state == "junit":
            parts += junit_parts(rest)
            continue
        name, reason = split_reason(rest)
        parts.append((name, state))
        if reason:
            reasons[name] = reason
    return parts, reasons


def summarize(run, parts, reasons, may_skip, require_all, name_passed=False):
    """The summary's lines, and whether the run passed."""
    lines, unallowed = [], []
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for name, state in parts:
        counts[state] += 1
        if state == "passed" and name_passed:
            lines.append("Passed: %s" % name)
        if state == "skipped":
            lines.append("Skipped: %s: %s"
                         % (name, reasons.get(name, "no reason noted")))
            allowed = may_skip.get(name)
            if require_all and (allowed is None or
                                allowed not in reasons.get(name, "")):
                unallowed.append(name)
    for name, state in parts:
        if state == "failed":
            lines.append("Failed: %s" % name)
    for name in unallowed:
        lines.append("Skipped but required here (TELLER_REQUIRE_ALL): %s"
                     % name)
    lines.append("%s: %d passed, %d failed, %d skipped"
                 % (run, counts["passed"], counts["failed"],
                    counts["skipped"]))
    return lines, counts["failed"] == 0 and not unallowed


def main(argv):
    name_passed = "--name-passed" in argv
    argv = [a for a in argv if a != "--name-passed"]
    options = dict(zip(argv[::2], argv[1::2]))
    run = options.get("--run", "test")
    parts, reasons = result_parts(options.get("--results"))
    for line in read_lines(options.get("--skips")):
        name, reason = split_reason(line)
        reasons.setdefault(name, reason)
    may_skip = dict(split_reason(line)
                    for line in read_lines(options.get("--may-skip"))
                    if not line.lstrip().startswith("#"))
    lines, ok = summarize(run, parts, reasons, may_skip,
                          os.environ.get("TELLER_REQUIRE_ALL") == "1",
                          name_passed)
    print("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
