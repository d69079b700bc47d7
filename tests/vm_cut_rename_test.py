#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A save cut off inside its rename on NFSv4.2, in a virtual machine
(tests/vm.py) with Debian's kernel serving an ext4 disk and mounting its
own export.

Usage: vm_cut_rename_test.py PATH_TO_TELLER

A rename over a file that the client has open (the saving teller has the
data file open itself) is two renames on NFS: the old file to a hidden
.nfs name, then the scratch file into its place. With the loopback slowed
(netem, 500 ms a packet), teller A confirms a withdrawal and is killed as
soon as the server's folder shows the hidden name: its reply is still on
its way, so the second rename is never sent, and the server is left with
the scratch file and no atm.txt. Teller B, started before, then adds an
account, and teller C starts (settling). The server's file must hold the
saved accounts (the withdrawal in them, as its scratch file was synced)
with B's behind them. Skipped with the reason without root, qemu, the
kernel package or the NFS server; one boot, about two minutes.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import driver
import vm
import vm_guest
from records import record

DELAY_MS = 500         # each packet on the guest's loopback, during the save
TRIES = 3              # kills that miss the window are tried again
GRACE = 10             # the server's lock grace period, in s
NEW = (77, "pn", "New One", 300)
SCRIPT = r"""set -u
%(servers)s
disk; statd; nfs_server %(grace)d 127.0.0.0/8
sleep %(grace)d
mount_share nfs42 127.0.0.1 "" /m
python3 %(me)s guest /T/teller /m /srv/e /T/cut.json
"""


def listing(folder):
    return sorted(os.listdir(folder))


def cut_save(mount, server, delay_ms):
    """Teller A's withdrawal of 100 from the first shared account, killed
    once the server shows the rename's hidden name; the server's folder
    then. The loopback is slowed only for the save."""
    a = driver.PipedTeller(mount, "A")
    a.wait_input()
    for line in (b"3\n", b"shared000\n", b"100\n", b"y\n"):
        a.ask(line)
    subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "netem",
                    "delay", "%dms" % delay_ms], check=True, timeout=30)
    try:
        a.send(b"k")       # the key after "y": the save
        deadline = time.time() + 300
        while time.time() < deadline and not any(
                n.startswith(".nfs") for n in os.listdir(server)):
            time.sleep(0.005)
        a.kill()
        a.p.wait(60)
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"],
                       check=True, timeout=30)
    return listing(server)


def guest(teller, mount, server, out):
    """In the guest: the cut save, tried until it leaves no atm.txt, then
    B's add and C's start; what each step found, in `out`."""
    driver.TELLER = teller
    found = {"tries": []}
    for i in range(TRIES):
        m, s = os.path.join(mount, "d%d" % i), os.path.join(server, "d%d" % i)
        os.mkdir(m)
        with open(os.path.join(m, "atm.txt"), "wb") as f:
            f.write(vm_guest.initial_data())
        b = driver.PipedTeller(m, "B")
        b.wait_input()                 # started before the cut: settled
        after = cut_save(m, s, DELAY_MS)
        found["tries"].append(after)
        if "atm.txt" in after:
            b.finish()
            continue
        told = b""
        for line in (b"1\n", b"%d\n" % NEW[0], NEW[2].encode() + b"\n",
                     b"%d\n" % NEW[3], NEW[1].encode() + b"\n", b"y\n", b"k"):
            told += b.ask(line)
        found["told"] = told.decode(errors="replace")
        c = driver.PipedTeller(m, "C")
        c.wait_input()
        found["exits"] = [t.finish() for t in (b, c)]
        found["names"] = listing(s)
        with open(os.path.join(s, "atm.txt"), "rb") as f:
            found["final"] = f.read().hex()
        break
    with open(out, "w") as f:
        json.dump(found, f)


class CutRename(unittest.TestCase):

    def test_add_after_a_save_cut_inside_its_rename_keeps_every_account(self):
        why = vm.missing() or vm.missing_servers(["nfs"])
        if why:
            self.skipTest(why)
        work = tempfile.mkdtemp(prefix="teller-vm-cut-")
        self.addCleanup(shutil.rmtree, work, True)
        shutil.copy(driver.TELLER, os.path.join(work, "teller"))
        with open(os.path.join(work, "cut.sh"), "w") as f:
            f.write(SCRIPT % dict(servers=vm.SERVERS, grace=GRACE,
                                  me=os.path.abspath(__file__)))
        image = vm.disk(os.path.join(work, "disk.img"), 256)
        status, console = vm.run(work, "cut.sh", 900, disk=image)
        self.assertEqual(status, 0, console[-3000:])
        with open(os.path.join(work, "cut.json")) as f:
            found = json.load(f)
        print("\nsave cut inside its rename: the server's folder after each "
              "kill %r" % found["tries"], file=sys.stderr)
        self.assertIn("final", found, "every kill missed the window between "
                      "the two renames")
        self.assertIn("Account Created", found["told"])
        self.assertEqual(found["exits"], [0, 0])
        shared = [(a.acno, a.pw, a.name, a.opening)
                  for a in vm_guest.shared_accounts()]
        shared[0] = shared[0][:3] + (shared[0][3] - 100,)
        expected = b"".join(record(*a) for a in shared + [NEW])
        self.assertEqual(bytes.fromhex(found["final"]), expected)
        self.assertNotIn("atm1.txt", found["names"])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "guest":
        guest(*sys.argv[2:6])
        return
    vm.run_tests()


if __name__ == "__main__":
    main()
