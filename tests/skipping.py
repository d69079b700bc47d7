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
# The Debian package of each tool a part may be skipped without.
PACKAGES = {
    "strace": "strace", "mount": "mount", "mkfs.ext4": "e2fsprogs",
    "mkfs.xfs": "xfsprogs", "mkfs.btrfs": "btrfs-progs", "mkntfs": "ntfs-3g",
    "mandoc": "mandoc", "lintian": "lintian",
    "dpkg-buildpackage": "dpkg-dev", "dpkg-shlibdeps": "dpkg-dev",
    "dh": "debhelper", "nsenter": "util-linux", "ip": "iproute2",
    "qemu-system-x86_64": "qemu-system-x86", "cpio": "cpio",
    "busybox": "busybox-static",
}


def not_installed(tools, packages=None):
    """The one way a skip names what is missing and what to install:
    "TOOL is not installed (apt-get install PACKAGE)", or "TOOL, TOOL are
    not installed (apt-get install PACKAGE PACKAGE)". `packages` (a string)
    defaults to those of PACKAGES."""
    tools = [tools] if isinstance(tools, str) else list(tools)
    if packages is None:
        packages = " ".join(dict.fromkeys(PACKAGES[t] for t in tools))
    return "%s %s not installed (apt-get install %s)" % (
        ", ".join(tools), "is" if len(tools) == 1 else "are", packages)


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
