#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several machines on one shared folder: tellers on two mounts of one
network file system (two mounts on one kernel stand for two machines: each
has its own caches and its own local locks), adding and withdrawing at once
for a bounded time; then the data file is checked against what every teller
was told.

Usage: netfs_test.py PATH_TO_TELLER

Each file system is a part of its own, started here from Debian's packages
with its servers inside a network namespace that the test makes (so nothing
listens outside it), and torn down whatever happens:
  - MooseFS (master, chunkserver, two mfsmount clients) and CephFS (monitor,
    memory-backed OSD, MDS, two ceph-fuse clients) share locks between their
    clients: there every teller must be told the truth. Every account told
    "Account Created" is in the file exactly once, in the order its teller
    was told, and none that was not told so; every balance is its opening
    balance less exactly the deductions announced, each made on the balance
    its teller was shown; the file is whole records, each one a teller
    made; no teller hangs; an own account (one teller alone uses it) always
    shows what its teller expects and its saves are never refused.
  - sshfs shares no locks between its clients: there every change must be
    refused and nothing stored (the file stays as it was, byte for byte).
A part whose tools are missing, or whose servers do not come up, is skipped
with the reason, and the test then exits 77 (tests/skipping.py), as it does
without root or /dev/fuse.

NETFS_SECONDS (12), NETFS_TELLERS (4 a mount) and NETFS_ONLY (names of the
parts, comma-separated) change the run. The figures go to standard error.
"""
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import driver
import ledger
import skipping
from driver import Hang
from ledger import shared_account
from records import record

SECONDS = float(os.environ.get("NETFS_SECONDS", "12"))
TELLERS = int(os.environ.get("NETFS_TELLERS", "4"))   # a mount
ONLY = [n for n in os.environ.get("NETFS_ONLY", "").split(",") if n]
SEED = 16
SHARED = 4             # accounts every teller withdraws from
SHARED_OPENING = 1000000
CMD_TIMEOUT = 60.0     # one set-up command


def log_tail(path, n=15):
    try:
        with open(path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return ""
    return "\n".join(lines[-n:])


# ------------------------------------------------------------ file systems

class SetUpFailed(Exception):
    pass


class SharedFs:
    """Two mounts, `a` and `b`, of one file system whose servers and clients
    all run here as children in the foreground, inside a network namespace of
    this test's own; stop() undoes it all, even when a client hangs."""
    name = None
    tools = ()     # commands it needs
    packages = ""  # the Debian packages that bring them

    def __init__(self, base):
        self.base = base
        self.ns = "teller-netfs-%s-%d" % (self.name, os.getpid())
        self.a = os.path.join(base, "mA")
        self.b = os.path.join(base, "mB")
        self.logs = os.path.join(base, "logs")
        self.procs = []        # (what, Popen), in the order started
        self.fuse_conns = set()
        self.ns_made = False
        for d in (self.a, self.b, self.logs):
            os.makedirs(d)

    @classmethod
    def missing(cls):
        return [t for t in cls.tools if not shutil.which(t)]

    def log(self, what):
        return os.path.join(self.logs, what + ".log")

    def in_ns(self, cmd):
        return ["nsenter", "--net=/run/netns/" + self.ns] + cmd

    def run(self, cmd, what, timeout=CMD_TIMEOUT):
        """Runs one step to its end (bounded); returns its output."""
        try:
            p = subprocess.run(self.in_ns(cmd) if self.ns_made else cmd,
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise SetUpFailed("%s: no answer in %d s" % (what, timeout))
        if p.returncode != 0:
            raise SetUpFailed("%s failed (%d): %s" % (
                what, p.returncode, p.stdout.decode(errors="replace")[-600:]))
        return p.stdout.decode(errors="replace")

    def start(self, cmd, what):
        """Starts a server or client in the foreground, as a child."""
        with open(self.log(what), "ab") as out:
            p = subprocess.Popen(self.in_ns(cmd), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        self.procs.append((what, p))
        return p

    def wait_for(self, test, what, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for name, p in self.procs:
                if p.poll() is not None:
                    raise SetUpFailed("%s ended (%d) while waiting for %s:\n%s"
                                      % (name, p.returncode, what,
                                         log_tail(self.log(name))))
            try:
                if test():
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise SetUpFailed("%s: not in %d s" % (what, timeout))

    def listening(self, what, port):
        """Whether the child `what` has a socket listening on `port` (read
        from its own network namespace's table)."""
        p = dict(self.procs)[what]
        return any(w[1].endswith(":%04X" % port) and w[3] == "0A"
                   for w in (line.split() for line in
                             driver.proc(p.pid, "net/tcp").splitlines()))

    def mount_conn(self, path):
        """The FUSE connection (device minor) of the mount at `path`."""
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                if fields[4] == path:
                    return fields[2].split(":")[1]
        return None

    def mount_both(self, cmd_for):
        for m in (self.a, self.b):
            self.start(cmd_for(m), "client-" + os.path.basename(m))
        for m in (self.a, self.b):
            self.wait_for(lambda: self.mount_conn(m), "the mount " + m)
            self.fuse_conns.add(self.mount_conn(m))

    def up(self):
        self.run(["ip", "netns", "add", self.ns], "ip netns add")
        self.ns_made = True
        self.run(["ip", "link", "set", "lo", "up"], "loopback up")
        self.servers()
        self.clients()
        # Writing needs every server ready: wait (bounded) until one works.
        probe = os.path.join(self.a, ".probe")

        def writes():
            with open(probe, "wb") as f:
                f.write(b"x")
            os.unlink(probe)
            return True
        self.wait_for(writes, "a first write", timeout=60)

    def stop(self):
        """Lazy unmounts, then aborts the FUSE connections (which frees any
        process stuck on them), then ends every child, clients first."""
        for m in (self.a, self.b):
            c = self.mount_conn(m)
            if c:
                self.fuse_conns.add(c)
        for m in (self.a, self.b):
            for cmd in (["fusermount3", "-uz", m], ["fusermount", "-uz", m],
                        ["umount", "-l", m]):
                if not self.mount_conn(m):
                    break
                if shutil.which(cmd[0]):
                    try:
                        subprocess.run(cmd, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, timeout=20)
                    except subprocess.TimeoutExpired:
                        pass
        abort_fuse(self.fuse_conns)
        for what, p in reversed(self.procs):
            end(p)
        if self.ns_made:
            try:
                subprocess.run(["ip", "netns", "del", self.ns], timeout=20,
                               stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
            self.ns_made = False


def end(p, grace=5.0):
    """Ends one child (TERM, then KILL), bounded."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(grace)
    except (OSError, subprocess.TimeoutExpired):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            pass


def abort_fuse(conns):
    conns = [c for c in conns if c]
    if not conns:
        return
    top = "/sys/fs/fuse/connections"
    ours = False
    if os.path.isdir(top) and not os.listdir(top):
        ours = subprocess.run(["mount", "-t", "fusectl", "none", top],
                              stderr=subprocess.DEVNULL,
                              timeout=20).returncode == 0
    for c in conns:
        try:
            with open(os.path.join(top, c, "abort"), "w") as f:
                f.write("1")
        except OSError:
            pass
    if ours:
        subprocess.run(["umount", top], stderr=subprocess.DEVNULL, timeout=20)


class MooseFs(SharedFs):
    """Master, one chunkserver and two mfsmount clients. The chunkserver
    refuses a master on 127.x, so the namespace's loopback also carries
    10.99.0.1, which exists only inside it."""
    name = "moosefs"
    tools = ("mfsmaster", "mfschunkserver", "mfsmount", "nsenter", "ip")
    packages = "moosefs-master moosefs-chunkserver moosefs-client fuse3"
    ip = "10.99.0.1"

    def servers(self):
        self.run(["ip", "addr", "add", self.ip + "/32", "dev", "lo"],
                 "address " + self.ip)
        m = os.path.join(self.base, "mfs")
        for d in ("master", "cs", "hdd"):
            os.makedirs(os.path.join(m, d))
        shutil.copy("/var/lib/mfs/metadata.mfs.empty",
                    os.path.join(m, "master", "metadata.mfs"))
        write(os.path.join(m, "exports.cfg"),
              "%s / rw,alldirs,admin,maproot=0:0\n" % self.ip)
        write(os.path.join(m, "topology.cfg"), "")
        write(os.path.join(m, "hdd.cfg"), os.path.join(m, "hdd") + "\n")
        common = "WORKING_USER = root\nWORKING_GROUP = root\nNICE_LEVEL = 0\n"
        write(os.path.join(m, "master.cfg"), common + (
            "DATA_PATH = {m}/master\nEXPORTS_FILENAME = {m}/exports.cfg\n"
            "TOPOLOGY_FILENAME = {m}/topology.cfg\nMATOML_LISTEN_HOST = {ip}\n"
            "MATOCS_LISTEN_HOST = {ip}\nMATOCL_LISTEN_HOST = {ip}\n"
        ).format(m=m, ip=self.ip))
        write(os.path.join(m, "cs.cfg"), common + (
            "DATA_PATH = {m}/cs\nHDD_CONF_FILENAME = {m}/hdd.cfg\n"
            "BIND_HOST = {ip}\nMASTER_HOST = {ip}\nCSSERV_LISTEN_HOST = {ip}\n"
            "HDD_LEAVE_SPACE_DEFAULT = 64MiB\n").format(m=m, ip=self.ip))
        self.start(["mfsmaster", "-f", "-c", m + "/master.cfg", "start"],
                   "master")
        self.wait_for(lambda: self.listening("master", 9421),
                      "the master listening")
        self.start(["mfschunkserver", "-f", "-c", m + "/cs.cfg", "start"],
                   "chunkserver")

    def clients(self):
        self.mount_both(lambda m: ["mfsmount", "-f", m, "-H", self.ip])


class MooseFsLocalLocks(MooseFs):
    """MooseFS whose clients keep their locks to themselves
    (mfsnoposixlocks), which the mount table does not show."""
    name = "moosefs-local-locks"

    def clients(self):
        self.mount_both(lambda m: ["mfsmount", "-f", m, "-H", self.ip,
                                   "-o", "mfsnoposixlocks"])


class CephFs(SharedFs):
    """One monitor, one OSD keeping its data in memory, one MDS, no manager
    and no authentication, on the namespace's loopback; two ceph-fuse
    clients, each a client session of its own."""
    name = "cephfs"
    tools = ("ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph",
             "ceph-authtool", "monmaptool", "nsenter", "ip")
    packages = "ceph-mon ceph-osd ceph-mds ceph-fuse ceph-common fuse3"

    def servers(self):
        c = os.path.join(self.base, "ceph")
        self.conf = os.path.join(c, "ceph.conf")
        for d in ("run", "mon.a", "osd.0", "mds.a"):
            os.makedirs(os.path.join(c, d))
        with open("/proc/sys/kernel/random/uuid") as f:
            fsid = f.read().strip()
        write(self.conf, CEPH_CONF.format(fsid=fsid, c=c, logs=self.logs))
        keyring = os.path.join(c, "keyring")
        self.run(["ceph-authtool", "--create-keyring", keyring, "--gen-key",
                  "-n", "mon.", "--cap", "mon", "allow *"], "mon key")
        self.run(["ceph-authtool", keyring, "--gen-key", "-n", "client.admin",
                  "--cap", "mon", "allow *", "--cap", "osd", "allow *",
                  "--cap", "mds", "allow *"], "admin key")
        self.run(["monmaptool", "--create", "--fsid", fsid, "--addv", "a",
                  "[v2:127.0.0.1:3300,v1:127.0.0.1:6789]", c + "/monmap"],
                 "monmap")
        self.run(["ceph-mon", "-c", self.conf, "-i", "a", "--mkfs",
                  "--monmap", c + "/monmap", "--keyring", keyring], "mon mkfs")
        self.start(["ceph-mon", "-f", "-c", self.conf, "-i", "a"], "mon")
        ceph = ["ceph", "-c", self.conf, "--connect-timeout", "30"]
        self.run(ceph + ["mon", "stat"], "monitor up")
        with open("/proc/sys/kernel/random/uuid") as f:
            osd_uuid = f.read().strip()
        osd = self.run(ceph + ["osd", "new", osd_uuid], "osd new").strip()
        self.run(["ceph-osd", "-c", self.conf, "-i", osd, "--mkfs",
                  "--osd-uuid", osd_uuid], "osd mkfs")
        self.start(["ceph-osd", "-f", "-c", self.conf, "-i", osd], "osd")
        self.start(["ceph-mds", "-f", "-c", self.conf, "-i", "a"], "mds")
        for pool in ("cephfs_meta", "cephfs_data"):
            self.run(ceph + ["osd", "pool", "create", pool, "8"], pool)
        self.run(ceph + ["fs", "new", "cephfs", "cephfs_meta", "cephfs_data"],
                 "fs new")
        self.wait_for(lambda: "up:active" in self.run(
            ceph + ["mds", "stat"], "mds stat"), "an active MDS", timeout=60)

    def clients(self):
        run = os.path.join(self.base, "ceph", "run")
        self.mount_both(lambda m: [
            "ceph-fuse", "-f", "-c", self.conf, "--admin-socket",
            "%s/fuse-%s.asok" % (run, os.path.basename(m)), "--log-file",
            "%s/ceph-fuse-%s.log" % (self.logs, os.path.basename(m)), m])


CEPH_CONF = """[global]
fsid = {fsid}
mon host = [v2:127.0.0.1:3300,v1:127.0.0.1:6789]
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
keyring = {c}/keyring
run dir = {c}/run
admin socket = {c}/run/$name.asok
log file = {logs}/ceph-$name.log
pid file = {c}/run/$name.pid
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = 1073741824
mon data = {c}/mon.$id
osd data = {c}/osd.$id
mds data = {c}/mds.$id
"""


class Sshfs(SharedFs):
    """An sshd of its own on the namespace's loopback, and sshfs twice."""
    name = "sshfs"
    tools = ("sshd", "ssh", "ssh-keygen", "sshfs", "nsenter", "ip")
    packages = "openssh-server openssh-client sshfs fuse3"

    def servers(self):
        s = os.path.join(self.base, "sshd")
        self.export = os.path.join(self.base, "export")
        os.makedirs(s)
        os.makedirs(self.export)
        os.makedirs("/run/sshd", exist_ok=True)
        for key in ("hostkey", "userkey"):
            self.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                      os.path.join(s, key)], key)
        shutil.copy(os.path.join(s, "userkey.pub"),
                    os.path.join(s, "authorized_keys"))
        write(os.path.join(s, "sshd_config"), (
            "Port 22\nListenAddress 127.0.0.1\nHostKey {s}/hostkey\n"
            "PidFile none\nAuthorizedKeysFile {s}/authorized_keys\n"
            "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            "Subsystem sftp internal-sftp\n").format(s=s))
        # sshd wants to be started by its full name.
        self.start([shutil.which("sshd"), "-D", "-e", "-f", os.path.join(s, "sshd_config")],
                   "sshd")
        self.ssh_options = [
            "-o", "IdentityFile=" + os.path.join(s, "userkey"),
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
            "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=5"]

        def answers():
            return subprocess.run(
                self.in_ns(["ssh"] + self.ssh_options +
                           ["root@127.0.0.1", "true"]),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=15).returncode == 0
        self.wait_for(answers, "sshd answering")

    def clients(self):
        self.mount_both(lambda m: ["sshfs", "-f", "root@127.0.0.1:" +
                                   self.export, m] + self.ssh_options)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def bounded(what, fn, timeout=30.0):
    """fn() on a mount, given up after `timeout` s: a process waiting on a
    FUSE client that no longer answers cannot even be killed until its
    connection is aborted (the tear-down does that)."""
    result = []
    th = threading.Thread(target=lambda: result.append(fn()), daemon=True)
    th.start()
    th.join(timeout)
    if not result:
        raise Hang("%s: not done in %d s" % (what, timeout))
    return result[0]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ----------------------------------------------------------------- tellers

def stress(fs, led, tellers):
    """Writes the shared accounts, runs TELLERS tellers on each mount for
    SECONDS, ends them (those that do not end are killed and put in
    `tellers`, to be reaped after the tear-down); returns the data file
    before and after, and what is left in the folder, as seen through the
    first mount."""
    initial = b"".join(record(a.acno, a.pw, a.name, a.opening)
                       for a in led.shared)
    data_file = os.path.join(fs.a, "atm.txt")
    bounded("writing the first data file",
            lambda: write_file(data_file, initial))
    driver.run_piped_tellers(led, [fs.a, fs.b] * TELLERS, led.shared,
                             SECONDS, SEED, tellers=tellers)
    final = bounded("reading the data file", lambda: read_file(data_file))
    return initial, final, bounded(
        "listing the folder", lambda: sorted(os.listdir(fs.a)))


# -------------------------------------------------------------------- test

class NetFs(unittest.TestCase):

    def part(self, kind):
        if ONLY and kind.name not in ONLY:
            self.skipTest("not in NETFS_ONLY")
        missing = kind.missing()
        if missing:
            self.skipTest("%s: %s not installed (Debian: %s)"
                          % (kind.name, " ".join(missing), kind.packages))
        base = tempfile.mkdtemp(prefix="teller-netfs-%s-" % kind.name)
        fs = None
        tellers = []
        started = time.time()
        try:
            fs = kind(base)
            try:
                fs.up()
            except SetUpFailed as e:
                self.skipTest("%s did not come up: %s" % (kind.name, e))
            up = time.time() - started
            led = ledger.Ledger(shared_account(j, SHARED_OPENING)
                                for j in range(SHARED))
            initial, final, left = stress(fs, led, tellers)
            ledger.report(led, "%s: %d tellers on each of two mounts, %.0f s "
                          "of work; up in %.1f s, %.1f s in all" % (
                              kind.name, TELLERS, SECONDS, up,
                              time.time() - started))
            return led, initial, final, left
        finally:
            if fs:
                fs.stop()
            reap_by = time.time() + 20
            for t in tellers:
                try:
                    t.p.wait(max(0.1, reap_by - time.time()))
                except subprocess.TimeoutExpired:
                    print("  ! %s (pid %d) outlived the tear-down"
                          % (t.label, t.p.pid), file=sys.stderr)
            with open("/proc/self/mountinfo") as f:
                mounted = base in f.read()
            if not mounted:
                shutil.rmtree(base, ignore_errors=True)

    def wrongs(self, led, final, left):
        """Counts what the file and the tellers got wrong, and prints them
        with the first details."""
        wrong, report = ledger.check(led, final, left, driver.UNTRUE_TEXTS)
        ledger.show_wrongs(wrong, report)
        return +wrong, "\n".join(report)

    def consistent(self, kind):
        led, initial, final, left = self.part(kind)
        wrong, report = self.wrongs(led, final, left)
        self.assertEqual(wrong, collections.Counter(), report)

    def test_moosefs_keeps_every_teller_told_the_truth(self):
        self.consistent(MooseFs)

    def test_cephfs_keeps_every_teller_told_the_truth(self):
        self.consistent(CephFs)

    def test_sshfs_refuses_every_change(self):
        self.refuses_every_change(Sshfs)

    def test_moosefs_with_local_locks_refuses_every_change(self):
        self.refuses_every_change(MooseFsLocalLocks)

    def refuses_every_change(self, kind):
        led, initial, final, left = self.part(kind)
        self.wrongs(led, final, left)    # for the record
        accepted = collections.Counter({
            "adds told created": led.figures["adds told created"],
            "deductions announced": led.figures["deductions announced"],
            "bytes changed": sum(x != y for x, y in zip(initial, final)) +
            abs(len(initial) - len(final)),
            "hangs": len(led.hangs)})
        for what in sorted(accepted):
            print("  %-44s %d" % ("accepted: " + what, accepted[what]),
                  file=sys.stderr)
        for line in led.hangs[:20]:
            print("  ! " + line, file=sys.stderr)
        self.assertEqual(+accepted, collections.Counter(),
                         "changes accepted where locks are not shared")
        self.assertEqual(left, ["atm.txt"])
        self.assertGreater(led.figures["adds told not created"], 0)


def main():
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = [driver.TELLER]
    # The servers are in the administrator's folders.
    path = os.environ.get("PATH", "").split(os.pathsep)
    os.environ["PATH"] = os.pathsep.join(
        path + [d for d in ("/usr/sbin", "/sbin") if d not in path])
    why = None
    if os.geteuid() != 0:
        why = "needs root (FUSE mounts, network namespaces)"
    elif not os.path.exists("/dev/fuse"):
        why = "no /dev/fuse"
    elif not shutil.which("nsenter") or not shutil.which("ip"):
        why = "needs nsenter (util-linux) and ip (iproute2)"
    if why:
        skipping.note_skip(why)
        sys.exit(skipping.SKIPPED)
    skipping.main(verbosity=2)


if __name__ == "__main__":
    main()
