#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Shows the same amounts through two builds of format_amounts and compares
the texts byte for byte: an x87 build (hardware arithmetic) against one that
takes the software form, e.g. an arm64 build under qemu-aarch64.

Usage: amounts_compare.py REFERENCE CHECKED
Each is a command line, e.g. build/tests/format_amounts and
"qemu-aarch64 build-arm64/tests/format_amounts". CHECKED must take the
software path.
"""
import math
import random
import shlex
import struct
import subprocess
import sys
import time
from fractions import Fraction


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def values():
    """Bit patterns: any at all, decimal-looking values, neighbours of the
    rounding boundaries of every place in the plain form, every binade."""
    rng = random.Random(2026)
    out = [rng.getrandbits(64) for _ in range(400000)]
    for _ in range(300000):
        v = rng.randrange(10**10) / 10**rng.randrange(16)
        out.append(bits(v if rng.randrange(2) else -v))
    for _ in range(60000):
        places = 6 - rng.randrange(11)           # decimal exponent -4 to 6
        half = Fraction(2 * rng.randrange(10**7) + 1, 2) / Fraction(10)**places
        v = float(half)
        for _ in range(2):
            v = math.nextafter(v, 0.0)
        for _ in range(5):
            out.append(bits(v))
            v = math.nextafter(v, math.inf)
    for e in range(-1074, 1024):
        p = math.ldexp(1.0, e)
        out += [bits(p), bits(math.nextafter(p, 0.0)),
                bits(math.nextafter(p, math.inf))]
    return out


def run(command, data=None):
    p = subprocess.run(command, input=data, stdout=subprocess.PIPE,
                       check=True, timeout=1200)
    return p.stdout


def main():
    reference, checked = (shlex.split(c) for c in sys.argv[1:3])
    paths = [run(c + ["--path"]).decode().strip() for c in (reference,
                                                               checked)]
    print("amounts: %s arithmetic (%s) against %s (%s)"
          % (paths[0], " ".join(reference), paths[1], " ".join(checked)))
    if paths[1] != "software":
        sys.exit("amounts: %s does not take the software path" % checked[-1])
    patterns = values()
    data = "".join("%016x\n" % b for b in patterns).encode()
    texts = []
    for command in (reference, checked):
        start = time.monotonic()
        texts.append(run(command, data))
        print("amounts: %s took %.1f s" % (" ".join(command),
                                           time.monotonic() - start))
    if texts[0] == texts[1]:
        print("amounts: the two builds agree byte for byte on %d values"
              % len(patterns))
        return
    a, b = texts[0].split(b"\n"), texts[1].split(b"\n")
    differ = [i for i in range(min(len(a), len(b))) if a[i] != b[i]]
    for i in differ[:10]:
        print("amounts: %016x: %r against %r" % (patterns[i], a[i], b[i]))
    sys.exit("amounts: %d of %d values differ (%d and %d lines)"
             % (len(differ), len(patterns), len(a), len(b)))


if __name__ == "__main__":
    main()
