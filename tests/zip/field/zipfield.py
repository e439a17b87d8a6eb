"""Helpers for the command-line ZIP tests: the kmzip under test, the peer tools, and small
byte builders for archives that no well-behaved tool writes."""

import os
import shutil
import struct
import subprocess
import tempfile
import zlib

KMZIP = os.path.join(os.environ.get("KM_BIN_DIR", "build/test/bin"), "kmzip")
SKIP = 77


def run(*args, check=False, **kwargs):
    """Runs a command; returns (exit code, stdout + stderr as text)."""
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    output = done.stdout.decode("utf-8", "replace")
    if check and done.returncode != 0:
        raise AssertionError(f"{args} exited {done.returncode}:\n{output}")
    return done.returncode, output


def kmzip(*args, **kwargs):
    return run(KMZIP, "-q", *args, **kwargs)


def tree(root):
    """Every file below root with its size, and every folder with a trailing '/'."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            found[os.path.relpath(os.path.join(folder, d), root) + "/"] = None
        for f in files:
            path = os.path.join(folder, f)
            found[os.path.relpath(path, root)] = os.path.getsize(path)
    return found


class Workspace:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="kmzip-field-")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def join(self, *parts):
        return os.path.join(self.path, *parts)


def dos_time():
    return 0x5A210000  # 2025-01-01 00:00


def raw_zip(entries, comment=b"", prefix=b"", count=None, shared_local=False):
    """A classic archive from (name bytes, data bytes, flag, method, external attributes,
    extra bytes) tuples. With shared_local every central record points at the first local
    record; count overrides the entry count of the end record."""
    body = bytearray(prefix)
    centrals = bytearray()
    first_offset = None
    for name, data, flag, method, attributes, extra in entries:
        stored = data
        if method == 8:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            stored = packer.compress(data) + packer.flush()
        crc = zlib.crc32(data)
        offset = len(body) - len(prefix)
        if shared_local and first_offset is not None:
            offset = first_offset
        else:
            body += struct.pack("<IHHHIIIIHH", 0x04034B50, 20, flag, method, dos_time(), crc,
                                len(stored), len(data), len(name), len(extra))
            body += name + extra + stored
        if first_offset is None:
            first_offset = offset
        centrals += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 20, 20, flag, method,
                                dos_time(), crc, len(stored), len(data), len(name), len(extra), 0,
                                0, 0, attributes, offset)
        centrals += name + extra
    n = len(entries) if count is None else count
    directory = len(body) - len(prefix)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(centrals), directory,
                      len(comment))
    return bytes(body + centrals + end + comment)


def entry(name, data=b"", flag=0, method=8, attributes=0x20, extra=b""):
    if isinstance(name, str):
        name = name.encode()
    return (name, data, flag, method, attributes, extra)


def unicode_path_extra(stored_name, real_name):
    body = b"\x01" + struct.pack("<I", zlib.crc32(stored_name)) + real_name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body
