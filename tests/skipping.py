# SPDX-License-Identifier: MIT
"""Running a Python test so that CTest can tell a skipped part from a passed
one.

main() runs the given unittest suite and exits 0 when every test passed,
SKIPPED (77, the tests' SKIP_RETURN_CODE in tests/CMakeLists.txt) when none
failed but some were skipped, and 1 when one failed. Each skip is printed
with its reason, and, when TELLER_SKIP_LOG names a file, added to it as one
line "NAME: reason" (NAME from TELLER_TEST, as CTest names the test), so
that `make test` can list at its end what was skipped.
"""
import os
import sys
import unittest

SKIPPED = 77


def note_skip(reason):
    """Records that this test's part was skipped, and why."""
    name = os.environ.get("TELLER_TEST") or os.path.basename(sys.argv[0])
    print("SKIPPED %s: %s" % (name, reason), file=sys.stderr)
    log = os.environ.get("TELLER_SKIP_LOG")
    if log:
        try:
            with open(log, "a") as f:
                f.write("%s: %s\n" % (name, reason))
        except OSError as e:  # the list is a convenience, the exit code not
            print("cannot add to %s: %s" % (log, e.strerror), file=sys.stderr)


def main(suite=None, verbosity=1):
    """Runs `suite` (default: the tests named on the command line, or all of
    the main module's) and exits as the module docstring says."""
    if suite is None:
        program = unittest.main(exit=False, verbosity=verbosity)
        result = program.result
    else:
        result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        reasons = []
        for _, reason in result.skipped:
            if reason not in reasons:
                reasons.append(reason)
        note_skip("; ".join(reasons))
        sys.exit(SKIPPED)
    sys.exit(0)
