#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Shared-file-system clusters on this machine, each mounted twice, for the
tests of several tellers on one shared folder (tests/netfs_test.py), and to
start one by hand.

Usage: netfs_clusters.py NAME [MINUTES]

brings the cluster NAME up (moosefs, moosefs-local-locks, cephfs or sshfs),
prints its two mount points, waits for Enter, Ctrl-C or MINUTES (60), and
tears it all down. Needs root, /dev/fuse, nsenter and ip, and the file
system's Debian packages (it says which are missing).

Each cluster runs from Debian's packages with its servers and clients as
children in the foreground, inside a network namespace made here (so
nothing listens outside it): MooseFS (master, chunkserver, two mfsmount
clients; again with mfsnoposixlocks, whose clients keep their locks to
themselves), CephFS (monitor, memory-backed OSD, MDS, two ceph-fuse
clients) and sshfs (an sshd of its own, two sshfs clients). Every step of
the set-up is bounded (SetUpFailed says which did not come up), and stop()
undoes it all, even when a client hangs.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import driver
import skipping

CMD_TIMEOUT = 60.0     # one set-up command


def log_tail(path, n=15):
    """The last `n` lines of the log at `path`, or nothing."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return ""
    return "\n".join(lines[-n:])


# ------------------------------------------------------------ file systems

class SetUpFailed(Exception):
    """A step of the set-up failed or did not end in its time."""


class SharedFs:
    """Two mounts, `a` and `b`, of one file system whose servers and clients
    all run here as children in the foreground, inside a network namespace
    made for it; stop() undoes it all, even when a client hangs."""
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
        self.start([shutil.which("sshd"), "-D", "-e", "-f",
                    os.path.join(s, "sshd_config")], "sshd")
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


KINDS = {kind.name: kind for kind in (MooseFs, MooseFsLocalLocks, CephFs,
                                       Sshfs)}


def unavailable():
    """Why no cluster can be mounted here (a sentence), or None."""
    if os.geteuid() != 0:
        return "needs root (FUSE mounts, network namespaces)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    tools = [t for t in ("nsenter", "ip") if not shutil.which(t)]
    if tools:
        return skipping.not_installed(tools)
    return None


def mounted_under(base):
    """Whether anything is still mounted under `base`."""
    with open("/proc/self/mountinfo") as f:
        return base in f.read()


class Stopped(Exception):
    pass


def stopped(signum, frame):
    raise Stopped("signal %d" % signum)


def by_hand(name, minutes):
    """Brings the cluster `name` up, prints its mount points, waits for
    Enter, Ctrl-C, a TERM or HUP, or `minutes`, then tears it down.
    Returns the exit status."""
    kind = KINDS[name]
    missing = kind.missing()
    if missing:
        print("%s: %s" % (name, skipping.not_installed(missing,
                                                      kind.packages)),
              file=sys.stderr)
        return 1
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stopped)
    base = tempfile.mkdtemp(prefix="teller-netfs-%s-" % name)
    fs = None
    try:
        fs = kind(base)
        print("bringing %s up (logs in %s) ..." % (name, fs.logs), flush=True)
        fs.up()
        print("%s is up, mounted twice:\n  %s\n  %s\nEnter or Ctrl-C "
              "tears it down (at the latest in %g minutes)."
              % (name, fs.a, fs.b, minutes), flush=True)
        select.select([sys.stdin], [], [], minutes * 60)
        return 0
    except SetUpFailed as e:
        print("%s did not come up: %s" % (name, e), file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Stopped):
        return 0
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)   # the tear-down is not cut
        print("tearing %s down ..." % name, flush=True)
        if fs:
            fs.stop()
        if mounted_under(base):
            print("something is still mounted under %s: left there" % base,
                  file=sys.stderr)
        else:
            shutil.rmtree(base, ignore_errors=True)


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in KINDS:
        print("usage: %s {%s} [MINUTES]" % (sys.argv[0], ",".join(KINDS)),
              file=sys.stderr)
        return 2
    minutes = float(sys.argv[2]) if len(sys.argv) == 3 else 60.0
    driver.with_admin_path()
    why = unavailable()
    if why:
        print(why, file=sys.stderr)
        return 1
    return by_hand(sys.argv[1], minutes)


if __name__ == "__main__":
    sys.exit(main())
