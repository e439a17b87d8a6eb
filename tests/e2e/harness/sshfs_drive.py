#!/usr/bin/env python3
"""One folder served by a loopback sshd and mounted with sshfs on several mount points, each
a mount of its own as on several computers: a record lock taken through one mount is not seen
through another, as sshfs keeps record locks on the machine that takes them.

As a program (for tests in other languages):
    sshfs_drive.py [--sshfs-caches] FOLDER WORK MOUNT_POINT[=UID:GID:GROUPS]...
prints "ready" once every mount point is mounted, or "refused: <reason>" and ends with 77
where the machine refuses FUSE; when its input ends it unmounts and stops the server. The
mounts let every account in (allow_other) and check permissions on the client, as a mount
that several accounts of one machine share must, and go without sshfs's directory cache
(dir_cache=no), as the README asks of a product drive that several computers mount. With
--sshfs-caches they keep sshfs's defaults, which show another computer's changes up to 20 s
late. A mount point with an account logs in as that account, as each account of an office
mounts a network drive with its own login: the server acts as it (its files are its own, its
groups' rights apply); without one every mount logs in as root.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.network_drive import SshfsMount, SshServer, sshfs_refusal  # noqa: E402

SKIPPED = 77


def mount(drive, mount_point, caches, key=None):
    options = ",".join([drive.options(key), "allow_other", "default_permissions"] +
                       ([] if caches else ["dir_cache=no"]))
    result = subprocess.run(
        ["sshfs", "-o", options, f"root@127.0.0.1:{drive.folder}", mount_point],
        capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"sshfs could not mount {mount_point}: {result.stderr.strip()}")


def unmount(mount_point):
    subprocess.run(["fusermount3", "-u", "-z", mount_point], capture_output=True, timeout=60)


def main():
    arguments = sys.argv[1:]
    caches = arguments[:1] == ["--sshfs-caches"]
    folder, work = arguments[caches], arguments[caches + 1]
    mounts = [spec.partition("=")[::2] for spec in arguments[caches + 2:]]
    mount_points = [mount_point for mount_point, _ in mounts]
    refusal = sshfs_refusal()
    if refusal:
        print("refused:", refusal, flush=True)
        return SKIPPED
    for mount_point in mount_points:
        os.makedirs(mount_point, exist_ok=True)
    server = SshServer(work, os.path.join(work, "sshd.log"))
    keys = [server.add_member_key(str(number), *account.split(":")) if account else None
            for number, (_, account) in enumerate(mounts)]
    server.start()
    drive = SshfsMount(server, folder)
    mounted = []
    try:
        refusal = drive.probe(mount_points[0])
        if refusal:
            print("refused:", refusal, flush=True)
            return SKIPPED
        for mount_point, key in zip(mount_points, keys):
            mount(drive, mount_point, caches, key)
            mounted.append(mount_point)
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        for mount_point in mounted:
            unmount(mount_point)
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
