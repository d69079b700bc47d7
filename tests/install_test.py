#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a user or packager gets: the hardening of the built program, `make
install` and `make uninstall` of a Release build, the manual page, the one
version, and the Debian package (`make package`, lintian).

Usage: install_test.py SOURCE_DIR BUILD_DIR PATH_TO_TELLER
"""
import os
import platform
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import skipping

SOURCE = BUILD = TELLER = None
# Every kind of step a short script can take in an empty folder: a
# withdrawal with no data file, an add, a lookup, the exit.
SCRIPT = b"3 nopin\n1 7 1500 secret y\n2 secret\n5\n"
# The files an install puts under its prefix, and their modes.
INSTALLED = {
    "bin/teller": "0755",
    "share/man/man1/teller.1": "0644",
    "share/doc/teller/README.md": "0644",
}
# What the package holds under /usr besides the folders, and their modes.
PACKAGED = {
    "bin/teller": 0o755,
    "share/man/man1/teller.1.gz": 0o644,
    "share/doc/teller/README.md.gz": 0o644,
    "share/doc/teller/changelog.gz": 0o644,
    "share/doc/teller/changelog.Debian.gz": 0o644,
    "share/doc/teller/copyright": 0o644,
    "share/lintian/overrides/teller": 0o644,
}
# What the source tree holds that a build or a package is made from.
TREE = ["Makefile", "CMakeLists.txt", "LICENSE", "README.md", "CHANGELOG.md",
        "cmake", "debian", "doc", "src"]
X86 = platform.machine() in ("x86_64", "i686", "i386")
# What the program shows that is no refusal or failure: the menu, prompts,
# questions and what an operation reports done. Every other text it has
# is one DIAGNOSTICS must list.
NOT_DIAGNOSTICS = {
    "1.For Add record", "2.For Read record", "3.For Withdraw",
    "4.For Deposite", "5.For Exit", "Enter Your Choice",
    "Enter Ac/no. :", "Enter Name :", "Enter Balance:", "Enter PassWord :",
    "Do You Want To create ? (y/n)", "Account Created",
    "Enter Your PassWord :", "Account Number :", "Your Name Is :",
    "Your Current Balance:", "Enter Pin No.:", "Current Balance is :",
    "Enter the withdraw amount", "Are You Sure To withdraw .... (y/n) :",
    "Amount Rs.", "is Deducted from acc.",
}
# The sources of everything the program shows: the menu and the operations.
DIALOGUE_SOURCES = ["src/teller.cc", "src/operations.cc"]
TIMEOUT = 300


def run_script(program):
    """Runs `program` on SCRIPT in an empty folder of its own, in a new
    session (no terminal for the screen clearing to reach). Returns the exit
    status, the output and the data file's bytes and mode."""
    folder = tempfile.mkdtemp(prefix="teller-install-run-")
    try:
        p = subprocess.run([program], input=SCRIPT, stdout=subprocess.PIPE,
                           cwd=folder, start_new_session=True,
                           timeout=TIMEOUT)
        data = os.path.join(folder, "atm.txt")
        with open(data, "rb") as f:
            kept = f.read()
        return p.returncode, p.stdout, kept, octal(os.stat(data).st_mode)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def program_texts():
    """Every text the program shows, as the manual page quotes it: each
    string literal of the dialogue's sources (adjacent ones joined), less
    the line breaks, tabs and blanks around it."""
    literal = r'"((?:[^"\\]|\\.)*)"'
    texts = set()
    for name in DIALOGUE_SOURCES:
        code = read(os.path.join(SOURCE, name)).decode()
        code = re.sub(r"^\s*(#include|//).*$", "", code, flags=re.M)
        for run in re.finditer(literal + r"(?:\s*" + literal + ")*", code):
            joined = "".join(re.findall(literal, run.group(0)))
            text = re.sub(r"^(\\[nt]| )+|(\\[nt]| )+$", "", joined)
            if text:
                texts.add(text)
    return texts


def octal(mode):
    """Permissions as ls and chmod show them, for readable failures."""
    return "%04o" % stat.S_IMODE(mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def output(*command):
    return subprocess.run(command, capture_output=True, text=True,
                          check=True).stdout


def project_version():
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                     read(os.path.join(BUILD, "CMakeCache.txt")).decode(),
                     re.M).group(1)


def shown_version(tree=None):
    """The version a build of `tree` (the source tree) shows, as
    cmake/version.cmake tells it."""
    return output("cmake", "-DSOURCE=" + (tree or SOURCE), "-P",
                  os.path.join(SOURCE, "cmake/version.cmake")).strip()


def footer(build):
    """The version in the footer of the manual page a build wrote."""
    page = read(os.path.join(build, "teller.1")).decode()
    return re.search(r"^\.Os (?:teller )?(\S+)$", page, re.M).group(1)


def make(*args, source=None, user=None, env=None):
    """Runs the project's Makefile as a user would, outside any outer make;
    as `user` (a uid) when given."""
    base = {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR")}
    base.update(env or {})
    ids = {}
    if user is not None:
        ids = dict(user=user, group=user, extra_groups=[])
    return subprocess.run(["make", "--no-print-directory", "-C",
                           source or SOURCE, "JOBS=4", *args], env=base,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=TIMEOUT, **ids)


def snapshot(top):
    """Every file and folder under `top`: its owner, and a file's size and
    modification time (a folder's change with what it holds)."""
    found = {}
    for d, dirs, files in os.walk(top):
        for name in dirs:
            path = os.path.join(d, name)
            found[os.path.relpath(path, top)] = (os.lstat(path).st_uid,)
        for name in files:
            path = os.path.join(d, name)
            st = os.lstat(path)
            found[os.path.relpath(path, top)] = (st.st_uid, st.st_size,
                                                 st.st_mtime_ns)
    return found


def hardening(program):
    """What the ELF file `program` shows of its hardening."""
    dynamic = output("readelf", "-dW", program)
    headers = output("readelf", "-lhW", program)
    sections = output("readelf", "-SW", program)
    imports = re.findall(r"\sUND\s+([^\s@]+)",
                         output("readelf", "--dyn-syms", "-W", program))
    found = {
        "position-independent": re.search(r"Type:\s+DYN", headers)
                                is not None and "PIE" in dynamic,
        "read-only relocations": "GNU_RELRO" in headers,
        "bound at start-up": "BIND_NOW" in dynamic,
        "stack protector": "__stack_chk_fail" in imports,
        "fortified calls": any(re.fullmatch(r"__\w+_chk", name)
                               and name != "__stack_chk_fail"
                               for name in imports),
        "stripped": " .symtab " not in sections,
    }
    if X86:
        # endbr64 landing pads: a plain program has only the two of the C
        # start-up files, which this Debian release builds without them.
        code = output("objdump", "-d", "--no-show-raw-insn", program)
        found["control-flow protection"] = code.count("endbr64") > 20
    return found


def hardened(stripped, fortified=True):
    want = dict.fromkeys(
        ["position-independent", "read-only relocations", "bound at start-up",
         "stack protector"], True)
    want["fortified calls"] = fortified
    want["stripped"] = stripped
    if X86:
        want["control-flow protection"] = True
    return want


class Scratch(unittest.TestCase):
    """Each test gets a scratch folder; the build's own run is shared."""

    expected = None

    @classmethod
    def setUpClass(cls):
        if Scratch.expected is None:
            Scratch.expected = run_script(TELLER)
            status, out, kept, _ = Scratch.expected
            # The comparison means something only if the run did all steps.
            assert status == 0, status
            assert b"Account Created" in out and b"1500" in out, out
            assert len(kept) == 50, kept

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="teller-install-")
        # Removed also when the rest of a set-up fails.
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def assertRunsAsBuilt(self, program):
        self.assertEqual(run_script(program), Scratch.expected)


class Hardening(unittest.TestCase):
    """The build the tests run on is hardened as the Release build and the
    package are (all but the sanitizer and fuzz builds)."""

    def setUp(self):
        cache = read(os.path.join(BUILD, "CMakeCache.txt")).decode()
        if "TELLER_SANITIZE:BOOL=ON" in cache:
            self.skipTest("the sanitizer build is not hardened")
        # glibc fortifies optimized code only.
        self.fortified = "CMAKE_BUILD_TYPE:STRING=Debug" not in cache

    def test_built_program_is_hardened(self):
        self.assertEqual(hardening(TELLER),
                         hardened(stripped=False, fortified=self.fortified))

    def test_compiled_with_the_hardening_flags(self):
        # g++ records its code generation flags in the debug information.
        info = output("readelf", "--debug-dump=info", TELLER)
        producers = set(re.findall(r"DW_AT_producer\s.*?: (GNU C\+\+.*)$",
                                   info, re.M))
        self.assertTrue(producers)
        flags = ["-fstack-protector-strong", "-fstack-clash-protection"]
        if X86:
            flags.append("-fcf-protection")
        for producer in producers:
            for flag in flags:
                self.assertRegex(producer, re.escape(flag) + r"(=\S+)?(\s|$)")


class MakeInstall(Scratch):
    """`make` builds a Release program in a copy of the tree, as another user
    when the test runs as root (as in CI); `make install` then only copies."""

    tree = release = None
    builder = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.top = tempfile.mkdtemp(prefix="teller-install-tree-")
        # Removed also when the rest of this set-up fails.
        cls.addClassCleanup(shutil.rmtree, cls.top, ignore_errors=True)
        os.chmod(cls.top, 0o755)
        cls.tree = os.path.join(cls.top, "teller")
        os.mkdir(cls.tree)
        for name in TREE:
            source, copy = (os.path.join(d, name) for d in (SOURCE, cls.tree))
            if os.path.isdir(source):
                shutil.copytree(source, copy)
            else:
                shutil.copy2(source, copy)
        if os.geteuid() == 0:
            cls.builder = 65534  # nobody
            for d, dirs, files in os.walk(cls.top):
                for name in [d] + [os.path.join(d, n) for n in dirs + files]:
                    os.lchown(name, cls.builder, cls.builder)
        cls.release = os.path.join(cls.tree, "build-release")
        p = make(source=cls.tree, user=cls.builder,
                 env={"HOME": cls.top})
        assert p.returncode == 0, p.stdout.decode()

    PREFIX = "/opt/teller-test"

    def top_of_install(self, root="root"):
        return os.path.join(self.dir, root) + self.PREFIX

    def install(self, *args, root="root"):
        args = ["DESTDIR=" + os.path.join(self.dir, root),
                "PREFIX=" + self.PREFIX, *args]
        return (make("install", *args, source=self.tree),
                self.top_of_install(root), args)

    def installed(self, root="root"):
        """Every file and folder under the install's DESTDIR."""
        top = os.path.join(self.dir, root)
        return sorted(os.path.relpath(os.path.join(d, n), top)
                      for d, dirs, files in os.walk(top)
                      for n in dirs + files)

    def test_release_build_is_hardened_and_was_made_by_its_user(self):
        cache = read(os.path.join(self.release, "CMakeCache.txt")).decode()
        self.assertIn("CMAKE_BUILD_TYPE:STRING=Release", cache)
        self.assertIn("TELLER_TESTS:BOOL=OFF", cache)
        self.assertIn("TELLER_HARDENING:BOOL=ON", cache)
        program = os.path.join(self.release, "teller")
        self.assertEqual(os.stat(program).st_uid,
                         os.geteuid() if self.builder is None else self.builder)
        self.assertEqual(hardening(program), hardened(stripped=False))
        if X86:
            # The note of each object file the build compiled.
            objects = [os.path.join(d, f) for d, _, files
                       in os.walk(self.release) for f in files
                       if f.endswith(".o")]
            self.assertGreater(len(objects), 3)
            for obj in objects:
                self.assertIn("x86 feature: IBT, SHSTK",
                              output("readelf", "-nW", obj), obj)

    def test_install_copies_the_build_then_uninstall_removes_it(self):
        before = snapshot(self.tree)
        # Folders a system has before anything is installed.
        for folder in ("bin", "share/man"):
            os.makedirs(os.path.join(self.top_of_install(), folder))
        p, top, args = self.install()
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        after = snapshot(self.tree)
        # Nothing built, nothing touched: the install only notes what it
        # copied and the folders it made, for `make uninstall`.
        for name in ("install_manifest.txt", "install_record.txt"):
            self.assertIn(os.path.join("build-release", name), after)
            after.pop(os.path.join("build-release", name))
        self.assertEqual(after, before)

        found = {os.path.relpath(os.path.join(d, f), top): octal(
                     os.stat(os.path.join(d, f)).st_mode)
                 for d, _, files in os.walk(top) for f in files}
        self.assertEqual(found, INSTALLED)
        for name, source in (
                ("share/man/man1/teller.1",
                 os.path.join(self.release, "teller.1")),
                ("share/doc/teller/README.md",
                 os.path.join(SOURCE, "README.md"))):
            self.assertEqual(read(os.path.join(top, name)), read(source), name)
        # The README links to no page that is not installed beside it.
        docs = os.path.join(top, "share/doc/teller")
        links = re.findall(r"\]\(([^)#\s]+)",
                           read(os.path.join(docs, "README.md")).decode())
        self.assertEqual([link for link in links if "://" not in link and
                          not os.path.exists(os.path.join(docs, link))], [])
        program = os.path.join(top, "bin/teller")
        self.assertEqual(hardening(program), hardened(stripped=True))
        self.assertRunsAsBuilt(program)

        # Uninstalled, only the folders that were there before are left;
        # into a place that did not exist, installed twice, nothing is.
        p = make("uninstall", *args, source=self.tree)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertEqual(sorted(os.path.relpath(os.path.join(d, n), top)
                                for d, dirs, files in os.walk(top)
                                for n in dirs + files),
                         ["bin", "share", "share/man"])
        shutil.rmtree(os.path.join(self.dir, "root"))
        for step in ("install", "install", "uninstall"):
            p = make(step, *args, source=self.tree)
            self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertFalse(os.path.exists(os.path.join(self.dir, "root")))
        self.assertNotIn(os.path.join("build-release", "install_record.txt"),
                         snapshot(self.tree))

    def test_uninstall_removes_only_what_the_last_install_made(self):
        # The first install makes every folder; the second, into another
        # place, finds empty folders there, which its uninstall leaves.
        kept = ["bin", "share", "share/doc", "share/doc/teller"]
        for folder in kept:
            os.makedirs(os.path.join(self.top_of_install("other"), folder))
        for root in ("root", "other"):
            p, _, args = self.install(root=root)
            self.assertEqual(p.returncode, 0, p.stdout.decode())
        first = self.installed("root")
        p = make("uninstall", *args, source=self.tree)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        prefix = self.PREFIX.strip("/").split("/")
        self.assertEqual(self.installed("other"), sorted(
            ["/".join(prefix[:i + 1]) for i in range(len(prefix))] +
            ["/".join(prefix + [f]) for f in kept]))
        self.assertEqual(self.installed("root"), first)

    def test_uninstall_given_another_place_removes_nothing(self):
        p, _, _ = self.install()
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.dir, "other"))
        cases = [
            ("another DESTDIR", ["DESTDIR=" + os.path.join(self.dir, "other"),
                                 "PREFIX=" + self.PREFIX]),
            ("no DESTDIR", ["DESTDIR=", "PREFIX=" + self.PREFIX]),
            ("another PREFIX", ["DESTDIR=" + root, "PREFIX=/opt/other"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                before = snapshot(self.dir), snapshot(self.tree)
                p = make("uninstall", *args, source=self.tree)
                said = p.stdout.decode()
                self.assertNotEqual(p.returncode, 0, said)
                self.assertIn("made with DESTDIR='%s' PREFIX='%s'"
                              % (root, self.PREFIX), said)
                self.assertIn("nothing removed", said)
                self.assertEqual((snapshot(self.dir), snapshot(self.tree)),
                                 before)
        # Given neither, it removes what the install recorded.
        p = make("uninstall", source=self.tree)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertEqual(self.installed("root"), [])

    def test_install_refuses_a_missing_or_older_build(self):
        stamp = os.path.join(self.release, "teller-built.stamp")
        sources = ["src/store.cc", "CMakeLists.txt", "cmake/hardening.cmake",
                   "doc/teller.1.in"]
        cases = [("missing", ["RELEASE=" + os.path.join(self.dir, "none")],
                  None)] + [("older than " + s, [], s) for s in sources]
        for name, args, source in cases:
            with self.subTest(name):
                if source is not None:
                    # That source a minute newer than the build.
                    path = os.path.join(self.tree, source)
                    was = os.stat(path)
                    os.utime(path, ns=(was.st_atime_ns,
                                       os.stat(stamp).st_mtime_ns
                                       + 60 * 10**9))
                try:
                    before = snapshot(self.tree)
                    p, top, _ = self.install(*args)
                    said = p.stdout.decode()
                    self.assertNotEqual(p.returncode, 0, said)
                    self.assertIn("make && sudo make install", said)
                    if source is not None:
                        self.assertIn("older than " + source, said)
                    self.assertFalse(os.path.exists(top))
                    self.assertEqual(snapshot(self.tree), before)
                finally:
                    if source is not None:
                        os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))


class ManualPage(unittest.TestCase):

    def setUp(self):
        self.page = os.path.join(BUILD, "teller.1")
        with open(self.page) as f:
            self.source = f.read()

    def test_renders_without_warnings(self):
        if shutil.which("mandoc") is None:
            self.skipTest(skipping.not_installed("mandoc"))
        p = subprocess.run(["mandoc", "-T", "lint", "-W", "warning",
                            self.page], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        # groff reports mdoc errors on standard error but still exits 0.
        if shutil.which("groff") is not None:
            p = subprocess.run(["groff", "-mandoc", "-ww", "-z", self.page],
                               capture_output=True, text=True)
            self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_menu_and_messages_are_the_program_s(self):
        _, out, _, _ = run_script(TELLER)
        menu = out.split(b"\r\nEnter Your Choice ")[0]
        shown = menu.decode().split("\r\n") + ["Enter Your Choice"]
        block = re.search(r"^\.Bd -literal.*?\n(.*?)^\.Ed", self.source,
                          re.S | re.M).group(1).splitlines()
        self.assertEqual(block, shown)

        program = read(TELLER)
        diagnostics = self.source.split(".Sh DIAGNOSTICS")[1]
        messages = [m.replace("\\&", "") for m in
                    re.findall(r"^\.It Dq (.*)$", diagnostics, re.M)]
        self.assertGreater(len(messages), 3)
        missing = [m for m in messages if m.encode() not in program]
        self.assertEqual(missing, [], "messages the program does not have")

    def test_diagnostics_list_every_refusal_of_the_program(self):
        diagnostics = self.source.split(".Sh DIAGNOSTICS")[1]
        listed = {m.replace("\\&", "") for m in
                  re.findall(r"^\.It Dq (.*)$", diagnostics, re.M)}
        shown = program_texts()
        self.assertGreater(len(shown), 20)
        others = [name for name in os.listdir(os.path.join(SOURCE, "src"))
                  if "src/" + name not in DIALOGUE_SOURCES and
                  'ShowText("' in read(os.path.join(SOURCE, "src", name))
                  .decode()]
        self.assertEqual(others, [], "texts shown outside the dialogue")
        unlisted = sorted(shown - listed - NOT_DIAGNOSTICS)
        self.assertEqual(unlisted, [], "texts DIAGNOSTICS does not list")
        # The list of what is no diagnostic holds only what the program has.
        self.assertEqual(sorted(NOT_DIAGNOSTICS - shown), [])


class MakeHelp(unittest.TestCase):

    def test_fits_80_columns(self):
        p = make("-s", "help")
        lines = p.stdout.decode().splitlines()
        self.assertEqual(p.returncode, 0)
        self.assertGreater(len(lines), 20)
        self.assertEqual([line for line in lines if len(line) > 80], [])


class ContributorsGuide(unittest.TestCase):
    """CONTRIBUTING.md keeps up with the tree: its code map names every
    source file, its full package list every package CI installs."""

    def setUp(self):
        self.guide = read(os.path.join(SOURCE, "CONTRIBUTING.md")).decode()

    def test_code_map_names_every_source_file(self):
        def named(path):
            stem, _ = os.path.splitext(path)
            return ("`%s`" % path in self.guide or
                    "`%s.{h,cc}`" % stem in self.guide)
        files = ["src/" + f for f in os.listdir(os.path.join(SOURCE, "src"))]
        files += ["tests/" + f for f in os.listdir(os.path.join(SOURCE,
                                                                "tests"))
                  if f.endswith(".py")]
        self.assertGreater(len(files), 40)
        self.assertEqual(sorted(f for f in files if not named(f)), [])

    def test_package_list_holds_every_package_ci_installs(self):
        ci = read(os.path.join(SOURCE, ".ci/run")).decode()
        installed = set(" ".join(re.findall(
            r"^for pkg in ([^;]*);", ci.replace("\\\n", " "),
            re.M)).split())
        listed = re.search(r"^Everything, .*?```\n(.*?)```", self.guide,
                           re.S | re.M).group(1)
        listed = set(listed.replace("\\", " ").split()) - {"apt-get",
                                                            "install"}
        self.assertGreater(len(installed), 30)
        self.assertEqual(sorted(installed - listed), [])


class Version(unittest.TestCase):
    """The project's one version, `project(teller VERSION ...)`, is the one
    every place a user sees shows; a build from a git tree with commits
    after the release shows it as VERSION+gitDATE.HASH."""

    def test_changelog_has_each_heading_once_a_version(self):
        changelog = read(os.path.join(SOURCE, "CHANGELOG.md")).decode()
        versions = re.split(r"^## ", changelog, flags=re.M)[1:]
        self.assertGreater(len(versions), 1)
        for entry in versions:
            with self.subTest(entry.splitlines()[0]):
                headings = re.findall(r"^### (.*)$", entry, re.M)
                self.assertEqual(len(headings), len(set(headings)), headings)

    def test_every_place_shows_the_project_version(self):
        version = project_version()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        changelog = read(os.path.join(SOURCE, "CHANGELOG.md")).decode()
        released = re.findall(r"^## \[(\d[^\]]*)\] - \d{4}-\d\d-\d\d$",
                              changelog, re.M)
        debian = read(os.path.join(SOURCE, "debian/changelog")).decode()
        cases = [
            ("CHANGELOG.md's latest entry", released[0]),
            ("debian/changelog's latest entry, less its revision",
             re.match(r"teller \((.*)-\d+\) ", debian).group(1)),
        ]
        for where, shown in cases:
            with self.subTest(where):
                self.assertEqual(shown, version)
        shown = shown_version()
        self.assertRegex(shown, r"^%s(\+git\d{8}\.[0-9a-f]{7,})?$"
                         % re.escape(version))
        self.assertEqual(footer(BUILD), shown)
        if shutil.which("mandoc") is not None:
            last = output("mandoc", "-T", "ascii",
                          os.path.join(BUILD, "teller.1")).splitlines()[-1]
            self.assertRegex(last, r"^(teller )?%s\s" % re.escape(shown))

    def test_a_build_after_the_release_tells_itself_apart(self):
        if shutil.which("git") is None:
            self.skipTest(skipping.not_installed("git", "git"))
        top = tempfile.mkdtemp(prefix="teller-version-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        tree, build = os.path.join(top, "teller"), os.path.join(top, "build")
        shutil.copytree(SOURCE, tree, symlinks=True, ignore=lambda d, names: [
            n for n in names if d == SOURCE and n not in TREE])

        def git(*args, when="2027-01-02T03:04:05+00:00"):
            return subprocess.run(
                ["git", "-C", tree, "-c", "user.name=t", "-c",
                 "user.email=t@example.org", *args], check=True,
                capture_output=True, text=True,
                env=dict(os.environ, GIT_AUTHOR_DATE=when,
                         GIT_COMMITTER_DATE=when)).stdout.strip()

        def configure():
            subprocess.run(["cmake", "-S", tree, "-B", build,
                            "-DTELLER_TOOLS=OFF"], check=True,
                           capture_output=True, timeout=TIMEOUT)
            return footer(build)

        version = project_version()
        git("init", "-q")
        git("add", "-A")
        git("commit", "-q", "-m", "release")
        self.assertEqual(configure(), version)
        # The next commit, at 01:30 UTC on the 4th; the build configures
        # itself again.
        with open(os.path.join(tree, "README.md"), "a") as f:
            f.write("\nMore.\n")
        git("commit", "-q", "-a", "-m", "after", when="2027-01-03T23:30:00-02:00")
        subprocess.run(["make", "-C", build, "cmake_check_build_system"],
                       check=True, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(footer(build), "%s+git20270104.%s" % (
            version, git("rev-parse", "--short", "HEAD")))
        self.assertEqual(shown_version(tree), footer(build))
        # Tagged as the release, it is the release again; a copy without
        # git is the project's version.
        git("tag", "v" + version)
        self.assertEqual(configure(), version)
        shutil.rmtree(os.path.join(tree, ".git"))
        self.assertEqual(configure(), version)


class Package(Scratch):
    """`make package`: dpkg-buildpackage with debhelper, in a scratch copy."""

    deb = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = [tool for tool in ("dpkg-buildpackage", "dh",
                                     "dpkg-shlibdeps")
                   if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(
                "the package: " + skipping.not_installed(missing))
        cls.out = tempfile.mkdtemp(prefix="teller-package-out-")
        cls.addClassCleanup(shutil.rmtree, cls.out, ignore_errors=True)
        cls.before = cls.tree_state()
        cls.made = make("package", "PACKAGE_DIR=" + cls.out)
        cls.after = cls.tree_state()
        debs = [f for f in os.listdir(cls.out) if f.endswith(".deb")]
        if cls.made.returncode == 0 and len(debs) == 1:
            cls.deb = os.path.join(cls.out, debs[0])

    @staticmethod
    def tree_state():
        """The names at the top of the tree, what the package is made from,
        and what the folder beside the tree holds of teller's packages (the
        build folders change as other tests run)."""
        parent = os.path.dirname(os.path.abspath(SOURCE))
        return (sorted(os.listdir(SOURCE)),
                {name: snapshot(os.path.join(SOURCE, name)) for name in TREE},
                sorted(f for f in os.listdir(parent)
                       if f.startswith("teller_")))

    def setUp(self):
        super().setUp()
        self.assertEqual(self.made.returncode, 0, self.made.stdout.decode())
        self.assertIsNotNone(self.deb, os.listdir(self.out))

    def field(self, name):
        return output("dpkg-deb", "--field", self.deb, name).strip()

    def test_built_in_a_scratch_copy(self):
        said = self.made.stdout.decode()
        self.assertIn("dpkg-buildpackage", said)
        self.assertIn("dh_shlibdeps", said)
        # Only the .deb comes out; the tree and the folder beside it are as
        # they were (no obj-*, debian/teller, .changes, .buildinfo).
        self.assertEqual(os.listdir(self.out), [os.path.basename(self.deb)])
        self.assertEqual(self.after, self.before)
        self.assertRegex(os.path.basename(self.deb),
                         r"^teller_[0-9.]+(\+git[0-9]{8}\.[0-9a-f]+)?-1_"
                         r"[a-z0-9]+\.deb$")

    def test_contents_fields_and_program(self):
        listed = {}
        for line in output("dpkg-deb", "--contents", self.deb).splitlines():
            mode, owner, _, _, _, name = line.split(None, 5)
            if not mode.startswith("d"):
                listed[name] = [mode, owner]
        self.assertEqual(listed, {
            "./usr/" + name: [stat.filemode(stat.S_IFREG | mode), "root/root"]
            for name, mode in PACKAGED.items()})

        self.assertEqual(self.field("Package"), "teller")
        self.assertRegex(self.field("Maintainer"), r"^\S.* <\S+@\S+>$")
        self.assertNotEqual(self.field("Description"), "")
        self.assertEqual(self.field("Version"), shown_version() + "-1")
        # dpkg-shlibdeps worked the dependencies out.
        self.assertRegex(self.field("Depends"), r"(^|, )libc6 \(>= [0-9.]+\)")

        root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        program = os.path.join(root, "usr/bin/teller")
        self.assertEqual(hardening(program), hardened(stripped=True))
        self.assertRunsAsBuilt(program)
        docs = os.path.join(root, "usr/share/doc/teller")
        self.assertEqual(read(os.path.join(docs, "copyright")).splitlines()[0],
                         b"Format: https://www.debian.org/doc/"
                         b"packaging-manuals/copyright-format/1.0/")
        upstream = subprocess.run(
            ["gzip", "-dc", os.path.join(docs, "changelog.gz")],
            stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(upstream, read(os.path.join(SOURCE, "CHANGELOG.md")))

    def test_paths_the_manual_page_names_are_installed_there(self):
        # /usr/local: where `make install` puts its files (INSTALLED, as
        # MakeInstall checks); the rest of /usr: the package's.
        page = read(os.path.join(BUILD, "teller.1")).decode()
        named = [p for p in re.findall(r"^\.Pa (/usr/\S+)", page, re.M)]
        self.assertGreaterEqual(len(named), 2)
        packaged = {line.split(None, 5)[5].lstrip(".") for line in output(
            "dpkg-deb", "--contents", self.deb).splitlines()}
        for path in named:
            with self.subTest(path):
                if path.startswith("/usr/local/"):
                    self.assertIn(path[len("/usr/local/"):], INSTALLED)
                else:
                    self.assertIn(path, packaged)

    def test_lintian_finds_no_error_nor_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest(skipping.not_installed("lintian"))
        p = subprocess.run(["lintian", "--pedantic", "--display-info",
                            "--display-experimental", self.deb],
                           capture_output=True, text=True, timeout=TIMEOUT)
        tags = re.findall(r"^([A-Z]): \S+: (\S+)", p.stdout, re.M)
        self.assertEqual([t for t in tags if t[0] in "EW"], [], p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # An info, pedantic or experimental tag has its reason in the
        # contributors' guide.
        guide = read(os.path.join(SOURCE, "CONTRIBUTING.md")).decode()
        self.assertEqual([t for _, t in tags if t not in guide], [],
                         p.stdout)

    def test_refuses_to_build_without_its_tools(self):
        # Each tool alone is missing from PATH; the others and make are
        # there.
        tools = {"dpkg-buildpackage": "dpkg-dev", "dh": "debhelper",
                 "dpkg-shlibdeps": "dpkg-dev"}
        for missing, package in tools.items():
            with self.subTest(missing):
                bin_dir = tempfile.mkdtemp(dir=self.dir)
                for tool in ["make"] + [t for t in tools if t != missing]:
                    os.symlink(shutil.which(tool),
                               os.path.join(bin_dir, tool))
                out = tempfile.mkdtemp(dir=self.dir)
                p = make("package", "PACKAGE_DIR=" + out,
                         env={"PATH": bin_dir})
                said = p.stdout.decode()
                self.assertNotEqual(p.returncode, 0, said)
                self.assertIn(missing + " is missing", said)
                self.assertIn("apt-get install " + package, said)
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    SOURCE, BUILD, TELLER = sys.argv[1:4]
    del sys.argv[1:4]
    skipping.main(verbosity=2)
