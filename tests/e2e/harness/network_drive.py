"""A network product drive: a folder served by an sshd of our own on 127.0.0.1 (a free port,
a throwaway host key, one throwaway user key) and mounted with sshfs inside the programs'
mount namespace, where the drive scan finds it as a remote drive."""

import os
import shutil
import signal
import socket
import subprocess

from .processes import kill_pid, process_args, stop_popen, wait_until
from .release import free_port

SSHD = "/usr/sbin/sshd"
# The privilege separation folder that sshd insists on; the ssh service makes it at boot.
PRIVSEP = "/run/sshd"
# Errors that say the kernel or the machine refuses FUSE, not that our set-up is wrong.
FUSE_REFUSALS = ("fuse: device not found", "/dev/fuse", "fusermount", "fuse: failed")


def sshfs_refusal():
    """None when this machine can mount an sshfs drive over loopback, else the reason."""
    if os.geteuid() != 0:
        return "mounting a FUSE file system in a private mount namespace needs root"
    for tool in ("sshfs", "ssh-keygen"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup installs sshfs and openssh-server)"
    if not os.access(SSHD, os.X_OK):
        return f"{SSHD} is not installed (scripts/setup installs openssh-server)"
    if not os.path.exists("/dev/fuse"):
        return "the kernel offers no /dev/fuse"
    return None


class SshServer:
    """sshd in the foreground on 127.0.0.1 that lets in root with one key and speaks SFTP."""

    def __init__(self, folder, log_path):
        self.folder = folder
        self.log_path = log_path
        self.port = free_port()
        self.process = None
        self.accounts = []
        os.makedirs(folder, exist_ok=True)
        self.user_key = os.path.join(folder, "user_key")
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "km-e2e",
                            "-f", os.path.join(folder, key)], check=True, timeout=60)
        self.config = os.path.join(folder, "sshd_config")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1",
                f"Port {self.port}",
                f"HostKey {folder}/host_key",
                # Members' keys (add_member_key) come with a forced command of their own.
                f"AuthorizedKeysFile {folder}/user_key.pub {folder}/member_keys",
                f"PidFile {folder}/sshd.pid",
                # The keys lie in a temporary folder, not in a home folder sshd would vet.
                "StrictModes no",
                "UsePAM no",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "Subsystem sftp internal-sftp",
            ]) + "\n")

    def add_member_key(self, name, uid, gid, groups):
        """A key whose session runs the SFTP server as the account uid:gid with the groups, as
        a server does for an account that logs in with its own name; returns the key's path.
        Before start: the server's own view of the accounts file names the account."""
        key = f"{self.user_key}.{name}"
        self.accounts.append(f"km-member-{name}:x:{uid}:{gid}::/nonexistent:/usr/sbin/nologin")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "km-e2e",
                        "-f", key], check=True, timeout=60)
        with open(key + ".pub") as f:
            public = f.read().strip()
        command = (f"/usr/bin/setpriv --reuid={uid} --regid={gid} --groups={groups} "
                   "/usr/lib/openssh/sftp-server")
        with open(os.path.join(self.folder, "member_keys"), "a") as f:
            f.write(f'command="{command}",restrict {public}\n')
        return key

    def start(self):
        os.makedirs(PRIVSEP, mode=0o755, exist_ok=True)
        self._log = open(self.log_path, "ab")
        command = [SSHD, "-D", "-e", "-f", self.config]
        if self.accounts:
            # The SFTP server will not run for a uid without an entry: the members' entries
            # are seen by this server alone, through an accounts file in its mount namespace.
            passwd = os.path.join(self.folder, "passwd")
            with open("/etc/passwd") as system, open(passwd, "w") as f:
                f.write(system.read() + "".join(line + "\n" for line in self.accounts))
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/passwd && exec "$@"', passwd] + command
        self.process = subprocess.Popen(command, stdout=self._log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)

        def listening():
            if self.process.poll() is not None:
                raise RuntimeError(f"sshd ended at start (see {self.log_path})")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0

        wait_until(listening, 20, "sshd to listen")
        return self

    def stop(self):
        """Ends the sshfs clients of this server's key (they outlive the programs' namespace),
        whose sessions then end, and the server."""
        def clients():
            return [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                    if _is_client(process_args(pid), self.user_key)]

        for pid in clients():
            kill_pid(pid, signal.SIGTERM)
        wait_until(lambda: not clients(), 10, "the sshfs clients to end")
        stop_popen(self.process)
        if hasattr(self, "_log"):
            self._log.close()


class SshfsMount:
    """How the programs' namespace mounts the served folder: sshfs as root, which gives the
    drive scan a "fuse.sshfs" mount. sshfs runs on in the namespace until the server goes."""

    def __init__(self, server, folder):
        self.server = server
        self.folder = folder

    def options(self, key=None):
        return ",".join([
            f"IdentityFile={key or self.server.user_key}", f"port={self.server.port}",
            "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "BatchMode=yes",
            "LogLevel=ERROR"])

    def script(self):
        """A shell snippet that mounts the drive on "$1" (the mount point)."""
        return f'sshfs -o {self.options()} root@127.0.0.1:{self.folder} "$1"'

    def probe(self, mount_point):
        """Mounts and unmounts once in a throwaway namespace: None when that works, else the
        machine's refusal; any other failure is raised."""
        result = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             self.script() + ' && fusermount3 -u "$1"', "sh", mount_point],
            capture_output=True, text=True, timeout=60)
        if result.returncode == 0:
            return None
        if any(mark in result.stderr for mark in FUSE_REFUSALS):
            return result.stderr.strip()
        raise RuntimeError(f"sshfs could not mount the served folder: {result.stderr.strip()}")


def _is_client(args, key):
    return bool(args) and os.path.basename(args[0]) == "sshfs" and any(key in a for a in args)
