# SPDX-License-Identifier: MIT
"""The 50-byte account record, for the Python tests and the benchmark."""
import struct


def record(acno, pw, name, bal):
    """The 50 bytes of one account record, zero behind each text. `name` may
    be given as bytes."""
    if isinstance(name, str):
        name = name.encode()
    return (struct.pack("<h", acno) + pw.encode().ljust(10, b"\0") +
            name.ljust(30, b"\0") + struct.pack("<d", bal))


def balances(data):
    """The balance of each whole record in `data`."""
    return [struct.unpack("<d", data[i + 42:i + 50])[0]
            for i in range(0, len(data) - len(data) % 50, 50)]


def accounts(data):
    """Each whole record in `data` as (number, password, name, balance), the
    texts up to their first zero byte."""
    found = []
    for i in range(0, len(data) - len(data) % 50, 50):
        acno, pw, name, bal = struct.unpack("<h10s30sd", data[i:i + 50])
        found.append((acno, pw.split(b"\0")[0], name.split(b"\0")[0], bal))
    return found
