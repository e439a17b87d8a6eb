"""Ordinary accounts for the field cases: uids and a group that no one on this machine uses,
entered through setpriv, so that nothing is added to the machine's account files. The owner
account holds the shared install; the user account runs the programs through the shared group."""

import grp
import os
import pwd
import shutil
import subprocess

FIRST_ID = 61100


def _unused(ids_in_use, count):
    found = []
    candidate = FIRST_ID
    while len(found) < count:
        if candidate not in ids_in_use:
            found.append(candidate)
        candidate += 1
    return found


class Accounts:
    def __init__(self):
        self.user, self.owner = _unused({p.pw_uid for p in pwd.getpwall()}, 2)
        # Each account's own group, and the group they share.
        self.user_group, self.owner_group, self.group = _unused(
            {g.gr_gid for g in grp.getgrall()}, 3)

    def as_user(self):
        """setpriv arguments that run a command as the user account, a member of the shared
        group, without any capability."""
        return self._setpriv(self.user, self.user_group)

    def as_owner(self):
        return self._setpriv(self.owner, self.owner_group)

    def _setpriv(self, uid, gid):
        return ["setpriv", f"--reuid={uid}", f"--regid={gid}", f"--groups={self.group}",
                "--inh-caps=-all", "--bounding-set=-all", "--"]

    def share(self, folder):
        """The shared install: folder and everything in it belong to the owner account and
        the shared group; folders are group-writable and pass their group on, files are
        group-writable, executables stay executable."""
        for dirpath, dirnames, filenames in os.walk(folder):
            os.chown(dirpath, self.owner, self.group)
            os.chmod(dirpath, 0o2775)
            for name in filenames:
                path = os.path.join(dirpath, name)
                os.chown(path, self.owner, self.group, follow_symlinks=False)
                mode = os.stat(path).st_mode
                os.chmod(path, 0o775 if mode & 0o100 else 0o664)

    def give(self, folder, mode=0o700):
        """A folder of the user account's own (its home or runtime folder)."""
        os.chown(folder, self.user, self.user_group)
        os.chmod(folder, mode)


def switching_refusal():
    """None when this process can run a command as an ordinary account, else the reason."""
    if os.geteuid() != 0:
        return "switching to an ordinary account needs root"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is not installed"
    accounts = Accounts()
    result = subprocess.run([*accounts.as_user(), "id", "-u"], capture_output=True, text=True,
                            timeout=30)
    if result.returncode != 0 or result.stdout.strip() != str(accounts.user):
        return f"setpriv refused: {result.stderr.strip() or result.stdout.strip()}"
    return None
