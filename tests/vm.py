# SPDX-License-Identifier: MIT
"""Virtual machines with the distribution's own kernel, for the tests that
need kernel clients or file systems this machine's kernel lacks.

A guest boots Debian's kernel (linux-image-amd64) under qemu without
hardware help (TCG), from a tiny initramfs made in a temporary folder. Its
root is this machine's root, read-only over 9p with a tmpfs on top, so every
program installed here is there too; it sees nothing of this machine's
mounts, processes or network. In the guest:
  /T        a work folder of this machine's, shared read-write (9p, no
            cache: what one guest writes there the others read at once);
  /dev/vda  the raw disk image given, if any, written through to the image
            (cache=directsync: what the guest wrote is in the image, so
            killing qemu is a power cut of the whole machine);
  eth0      with `ip`, on a tap device of a Network (a bridge inside a
            network namespace of the test's own; its addresses exist only
            there), brought up with that address;
  /run      a tmpfs of its own, and /tmp the overlay's (this machine's are
            not seen: a program or file a guest needs goes in the work
            folder); the loopback is up;
  hostname  guest-<name>, lower case: each guest is a machine of its own
            to a server (the NFSv4 client's identity and the lock
            manager's host name come from it; guests left with the
            kernel's "(none)" are one NFSv4 client, whose state each of
            them takes over from the other).
The guest runs the shell script /T/<script>, prints "guest script exit N"
on its console, and powers off.

Interface:
  missing()            why guests cannot run here, or None
  missing_servers(kinds)  the same for the NFS or SMB servers in a guest
  Network(name)        context manager: a namespace with a bridge;
                       .tap() adds a tap device and returns its name
  Guest(work, script, name=, disk=, network=, ip=, memory=, cpus=)
                       (cpus: guest_cpus() when not given)
    .start()           boots it (kernel and initramfs made on first use)
    .wait(timeout)     waits for the power-off: the script's exit status,
                       or None when it did not end (qemu is then killed)
    .kill()            kills qemu at once (a power cut); also .wait's end
    .console()         the console output so far, as text
  disk(path, megabytes) a sparse raw image
  host_cpus(), guest_cpus()  the cores this process may use; a guest's vCPUs
  Cores(budget)        the vCPUs of the guests that may run at once
                       (twice the host's cores): .queued(n) a turn,
                       .take(turn, timeout), .give(turn)
  SERVERS              shell functions for guest scripts: the disk as ext4
                       at /srv/e, rpc.statd, the kernel's NFS server, Samba,
                       and a mount of either
Every step is bounded; qemu runs in a session of its own, killed whatever
happens, and a Network is removed on leaving its block. The host mounts
nothing.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import driver
import skipping

MODULES = ("drivers/virtio/virtio_ring", "drivers/virtio/virtio",
           "drivers/virtio/virtio_pci_legacy_dev",
           "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_pci",
           "net/9p/9pnet", "net/9p/9pnet_virtio", "fs/netfs/netfs",
           "fs/fscache/fscache", "fs/9p/9p", "fs/overlayfs/overlay")
SERVER_TOOLS = {"nfs": ("rpc.nfsd", "rpc.mountd", "rpc.statd", "rpcbind",
                        "exportfs", "mount.nfs"),
                "smb": ("smbd", "smbpasswd", "mount.cifs")}
SERVER_PACKAGES = {"nfs": "nfs-kernel-server", "smb": "samba cifs-utils"}
EXIT_TEXT = "guest script exit "   # and the script's status, on the console
EXIT = re.compile(EXIT_TEXT + r"(\d+)")

# The initramfs: the host's root read-only with a tmpfs on top, the work
# folder at /T, then the script under switch_root.
INIT = r"""#!/bin/sh
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in %(modules)s; do insmod /m/$m.ko || echo "insmod $m failed"; done
mkdir -p /lower /rw /new
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /lower
mount -t tmpfs tmpfs /rw; mkdir -p /rw/u /rw/w
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/u,workdir=/rw/w /new
mkdir -p /new/T && mount -t 9p -o trans=virtio,version=9p2000.L work /new/T
umount /proc /sys
exec switch_root /new /bin/sh /T/.boot.sh
"""

# Run as the guest's first process once its root is in place.
BOOT = r"""export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t devtmpfs dev /dev 2>/dev/null; mount -t proc proc /proc
mount -t sysfs sys /sys; mount -t tmpfs tmpfs /run  # /tmp: the overlay's
ip link set lo up; modprobe virtio_blk
sed -n 's/.*teller_host=\([^ ]*\).*/\1/p' /proc/cmdline \
  > /proc/sys/kernel/hostname
ip=$(sed -n 's/.*teller_ip=\([^ ]*\).*/\1/p' /proc/cmdline)
if [ -n "$ip" ]; then
  modprobe virtio_net; ip link set eth0 up; ip addr add "$ip" dev eth0
fi
script=$(sed -n 's/.*teller_script=\([^ ]*\).*/\1/p' /proc/cmdline)
cd /T && /bin/sh "/T/$script" </dev/null
st=$?
# Also in a file: on the console the kernel's own lines may cut into it.
echo "$st" > "/T/.status-$script"
echo "guest script exit $st"
echo o > /proc/sysrq-trigger
sleep 60  # the power-off is done asynchronously; init must not end first
"""


# For guest scripts (sh, no % in it): each ends the script when it fails.
SERVERS = r"""
disk() { mkdir -p /srv/e; mkfs.ext4 -q -F /dev/vda && mount /dev/vda /srv/e &&
  chmod 777 /srv/e || exit 4; }
statd() { mkdir -p /run/sendsigs.omit.d /var/lib/nfs/rpc_pipefs \
  /var/lib/nfs/v4recovery /var/lib/nfs/sm /var/lib/nfs/sm.bak
  mount -t rpc_pipefs sunrpc /var/lib/nfs/rpc_pipefs; rpcbind -w
  rpc.statd --no-notify || exit 5; }
# nfs_server GRACE CLIENTS: the kernel's nfsd exporting /srv/e
nfs_server() { modprobe nfsd; mount -t nfsd nfsd /proc/fs/nfsd
  echo $1 > /proc/fs/nfsd/nfsv4gracetime; echo $1 > /proc/fs/nfsd/nfsv4leasetime
  modprobe lockd; echo $1 > /proc/sys/fs/nfs/nlm_grace_period
  echo "/srv/e $2(rw,sync,no_subtree_check,no_root_squash,fsid=0)" > /etc/exports
  exportfs -ra && rpc.mountd && rpc.nfsd 8 || exit 6; }
# smb_server ADDRESSES: Samba sharing /srv/e as "e"
smb_server() { mkdir -p /run/samba /var/lib/samba/private /var/cache/samba \
  /var/log/samba
  cat > /tmp/smb.conf <<C
[global]
  server role = standalone server
  interfaces = $1
  bind interfaces only = yes
  disable netbios = yes
  smb ports = 445
  log file = /tmp/smb.log
  server min protocol = SMB3
[e]
  path = /srv/e
  read only = no
  force user = root
C
  printf 'pw\npw\n' | smbpasswd -c /tmp/smb.conf -s -a root >/dev/null
  smbd -s /tmp/smb.conf -D || exit 7
  smb_answers 900 || { echo "smbd answered no negotiate in 900 s"; exit 7; }; }
# smb_answers SECONDS: until smbd on the loopback answers an SMB2 negotiate,
# at most SECONDS. A listening socket says nothing of how soon a server
# answers, and the kernel's cifs client gives a negotiate 20 s
# (fs/smb/client/connect.c, neg_start): a mount is tried only once smbd
# has answered one.
smb_answers() { python3 - "$1" <<'P'
import socket, struct, sys, time
deadline = time.monotonic() + float(sys.argv[1])
dialects = (0x300, 0x302)
head = struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 0, 0, 0, 1, 0, 0,
                   0, 0, 0, 0, bytes(16))
body = struct.pack("<HHHHI16sQ", 36, len(dialects), 1, 0, 0, bytes(16), 0)
body += struct.pack("<" + "H" * len(dialects), *dialects)
ask = struct.pack(">I", len(head + body)) + head + body
start, tries = time.monotonic(), 0
while time.monotonic() < deadline:
    tries += 1
    try:
        with socket.create_connection(("127.0.0.1", 445), timeout=10) as s:
            s.settimeout(max(1.0, deadline - time.monotonic()))
            s.sendall(ask)
            got = b""
            while len(got) < 8:
                more = s.recv(8 - len(got))
                if not more:
                    break
                got += more
            if got[4:8] == b"\xfeSMB":
                print("smbd answered a negotiate: try", tries, "after",
                      round(time.monotonic() - start), "s")
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.2)
sys.exit(1)
P
}
# cifs_crypto: the kernel's hashes and ciphers that a cifs mount asks for,
# made before it. The client gives a negotiate 20 s from its start
# (server_unresponsive() in fs/smb/client/connect.c, neg_start), and in
# them makes these, each name the kernel has not made yet first asked of
# modprobe (crypto-cmac(aes), crypto-cmac(aes)-all, crypto-cmac, ...):
# a dozen modprobes, which in a guest on a loaded host took 27 s. Made
# once through AF_ALG, they stay registered, and the mount asks for none.
cifs_crypto() { modprobe cifs && python3 - <<'P' || { echo "cifs crypto"; exit 8; }
import socket
for kind, name in (("hash", "cmac(aes)"), ("hash", "sha512"),
                   ("hash", "hmac(sha256)"), ("hash", "hmac(md5)"),
                   ("hash", "md5"), ("aead", "gcm(aes)"),
                   ("aead", "ccm(aes)")):
    with socket.socket(socket.AF_ALG, socket.SOCK_SEQPACKET, 0) as s:
        s.bind((kind, name))
P
}
# mount_share KIND SERVER OPTIONS DIR
mount_share() { mkdir -p $4; case $1 in
  nfs3) mount -t nfs -o vers=3$3 $2:/srv/e $4;;
  nfs42) mount -t nfs -o vers=4.2$3 $2:/ $4;;
  smb) cifs_crypto
    mount -t cifs //$2/e $4 -o username=root,password=pw,vers=3.1.1$3;;
  esac || { echo "mount $1 failed"; exit 8; }
  grep " $4 " /proc/self/mountinfo; }
"""


def kernel():
    """(the kernel image, its version) of the newest kernel installed with
    its modules, or None."""
    found = []
    for image in glob.glob("/boot/vmlinuz-*"):
        version = image[len("/boot/vmlinuz-"):]
        if os.path.isdir("/lib/modules/%s/kernel/fs/9p" % version):
            found.append((tuple(int(x) for x in re.findall(r"\d+", version)),
                          image, version))
    return max(found)[1:] if found else None


def missing():
    """Why a guest cannot boot here (a sentence), or None."""
    if os.geteuid() != 0:
        return "needs root (the guest's 9p root, taps)"
    tools = [t for t in ("qemu-system-x86_64", "cpio", "ip") if
             not shutil.which(t)]
    if not os.access("/bin/busybox", os.X_OK):
        tools.append("busybox")
    if tools:
        return skipping.not_installed(tools)
    if kernel() is None:
        return skipping.not_installed("a kernel image with its modules",
                                      "linux-image-amd64")
    return None


def missing_servers(kinds):
    """Why the servers of `kinds` ("nfs", "smb") cannot run in a guest, or
    None."""
    tools = [t for k in kinds for t in SERVER_TOOLS[k] if not shutil.which(t)]
    if tools:
        return skipping.not_installed(tools, " ".join(
            SERVER_PACKAGES[k] for k in kinds))
    return None


def make_initrd(path, version):
    """Writes the initramfs for kernel `version` to `path`."""
    top = "/lib/modules/%s/kernel" % version
    with tempfile.TemporaryDirectory(prefix="teller-initrd-") as d:
        for sub in ("bin", "m", "proc", "sys", "dev"):
            os.mkdir(os.path.join(d, sub))
        shutil.copy("/bin/busybox", os.path.join(d, "bin"))
        for c in ("sh", "mount", "umount", "insmod", "mkdir", "switch_root"):
            os.symlink("busybox", os.path.join(d, "bin", c))
        names = []
        for m in MODULES:
            f = sorted(glob.glob("%s/%s.ko*" % (top, m)))[0]
            name = os.path.basename(m)
            with open(os.path.join(d, "m", name + ".ko"), "wb") as out:
                if f.endswith(".xz"):
                    subprocess.run(["xz", "-dc", f], stdout=out, check=True,
                                   timeout=60)
                else:
                    with open(f, "rb") as src:
                        shutil.copyfileobj(src, out)
            names.append(name)
        with open(os.path.join(d, "init"), "w") as f:
            f.write(INIT % {"modules": " ".join(names)})
        os.chmod(os.path.join(d, "init"), 0o755)
        files = subprocess.run(["find", "."], cwd=d, stdout=subprocess.PIPE,
                               check=True, timeout=60).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc"], cwd=d,
                                 input=files, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True,
                                 timeout=60).stdout
    with open(path, "wb") as out:
        subprocess.run(["gzip", "-1"], input=archive, stdout=out, check=True,
                       timeout=60)


def host_cpus():
    """The cores this process may run on: its affinity, not the machine's
    count (taskset, a CI machine's share)."""
    return len(os.sched_getaffinity(0))


def guest_cpus():
    """A guest's vCPUs: two, or one on a host of fewer than four cores,
    where a second vCPU of each guest only waits for a core, and a vCPU
    spinning on a lock that a preempted one holds burns what the others
    need."""
    return 2 if host_cpus() >= 4 else 1


class Cores:
    """The vCPUs of the guests that may run at once: `budget`, twice the
    host's cores when not given (a guest waits on its disk, its network
    and its timers for part of its run). Takers are served in the order
    they queued; one that wants more than the whole budget gets it once
    nothing else is held."""

    def __init__(self, budget=None):
        self.budget = budget or 2 * host_cpus()
        self.free = self.budget
        self.queue = []
        self.cond = threading.Condition()

    def queued(self, n):
        """A place in the queue for `n` vCPUs, for take()."""
        turn = [min(n, self.budget)]
        with self.cond:
            self.queue.append(turn)
        return turn

    def take(self, turn, timeout):
        """Waits until the vCPUs of `turn` are free and its turn has come,
        at most `timeout` s; whether they were taken (on False the turn
        leaves the queue)."""
        with self.cond:
            got = self.cond.wait_for(lambda: self.queue[0] is turn and
                                     self.free >= turn[0], timeout)
            self.queue.remove(turn)
            if got:
                self.free -= turn[0]
            self.cond.notify_all()
            return got

    def give(self, turn):
        with self.cond:
            self.free += turn[0]
            self.cond.notify_all()


def disk(path, megabytes):
    """A sparse raw disk image of `megabytes`."""
    with open(path, "wb") as f:
        f.truncate(megabytes << 20)
    return path


def _run(cmd, timeout=30):
    subprocess.run(cmd, check=True, timeout=timeout, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Network:
    """A network namespace with a bridge, for guests that talk to each other
    and to nothing else."""

    def __init__(self, name):
        self.name = name
        self.taps = 0

    def __enter__(self):
        _run(["ip", "netns", "add", self.name])
        try:
            _run(["ip", "-n", self.name, "link", "add", "br0", "type",
                  "bridge"])
            _run(["ip", "-n", self.name, "link", "set", "br0", "up"])
        except BaseException:
            self.close()
            raise
        return self

    def tap(self):
        t = "tap%d" % self.taps
        self.taps += 1
        _run(["ip", "-n", self.name, "tuntap", "add", t, "mode", "tap"])
        _run(["ip", "-n", self.name, "link", "set", t, "master", "br0"])
        _run(["ip", "-n", self.name, "link", "set", t, "up"])
        return t

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], timeout=30,
                       stderr=subprocess.DEVNULL)

    def __exit__(self, *exc):
        self.close()


def host_name(name):
    """The host name of the guest called `name`."""
    return "guest-" + re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


class Guest:
    """One virtual machine; see the module's text."""

    def __init__(self, work, script, name="guest", disk=None, network=None,
                 ip=None, memory=1024, cpus=None):
        self.work, self.script, self.name = os.path.abspath(work), script, name
        self.disk, self.network, self.ip = disk, network, ip
        self.memory, self.cpus = memory, cpus or guest_cpus()
        self.log = os.path.join(self.work, ".console-%s.txt" % name)
        self.p = None

    def command(self):
        image, version = kernel()
        initrd = os.path.join(self.work, ".initrd.gz")
        if not os.path.exists(initrd):
            make_initrd(initrd + ".new", version)
            os.rename(initrd + ".new", initrd)
        boot = os.path.join(self.work, ".boot.sh")
        if not os.path.exists(boot):   # another guest may be reading it
            with open(boot + ".new", "w") as f:
                f.write(BOOT)
            os.rename(boot + ".new", boot)
        append = "console=ttyS0 quiet panic=-1 teller_script=%s " \
            "teller_host=%s" % (self.script, host_name(self.name))
        cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", str(self.memory),
               "-smp", str(self.cpus), "-nographic", "-no-reboot",
               "-kernel", image, "-initrd", initrd,
               "-virtfs", "local,path=/,mount_tag=host,security_model="
               "passthrough,readonly=on,multidevs=remap",
               "-virtfs", "local,path=%s,mount_tag=work,security_model="
               "passthrough" % self.work]
        if self.disk:
            cmd += ["-drive", "file=%s,format=raw,if=virtio,cache=directsync"
                    % os.path.abspath(self.disk)]
        if self.network:
            tap = self.network.tap()
            mac = "52:54:00:00:%02x:%02x" % (os.getpid() & 0xFF,
                                             self.network.taps)
            cmd = ["ip", "netns", "exec", self.network.name] + cmd + [
                "-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % tap,
                "-device", "virtio-net-pci,netdev=n0,mac=" + mac]
            if self.ip:
                append += " teller_ip=" + self.ip
        return cmd + ["-append", append]

    def start(self):
        cmd = self.command()
        try:   # an earlier guest's, of a script of the same name
            os.unlink(os.path.join(self.work, ".status-" + self.script))
        except FileNotFoundError:
            pass
        with open(self.log, "wb") as out:
            self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        return self

    def wait(self, timeout):
        """The script's exit status once the guest is off, or None when it
        is not off within `timeout` s (it is killed then) or printed none."""
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        try:
            with open(os.path.join(self.work, ".status-" + self.script)) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            pass
        m = EXIT.findall(self.console())
        return int(m[-1]) if m else None

    def kill(self):
        if self.p is None or self.p.poll() is not None:
            return
        try:
            os.killpg(self.p.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.p.wait(30)
        except subprocess.TimeoutExpired:
            pass

    def console(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""


def wait_for(test, timeout, step=0.2):
    """Polls `test()` until it holds, at most `timeout` s; whether it did."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if test():
            return True
        time.sleep(step)
    return False


def run_tests():
    """The __main__ of a test that boots guests: the program to test from
    the command line, the administrator's folders on PATH (the servers are
    there), a visible skip where guests cannot be booted, then the tests."""
    driver.TELLER = os.path.abspath(sys.argv.pop(1))
    driver.PROGRAM = [driver.TELLER]
    driver.with_admin_path()
    why = missing()
    if why:
        skipping.note_skip(why)
        sys.exit(skipping.SKIPPED)
    skipping.main(verbosity=2)
