"""An ordinary account reads another account's 0644 archive: it lists, tests and extracts it,
and a write is refused with the archive left as it was. Runs kmzip as an unused uid through
setpriv; exits 77 (skipped) where the machine does not allow that."""

import os
import pwd
import shutil
import subprocess
import sys
import zipfile

from zipfield import KMZIP, SKIP, Workspace

UID = 54321


def as_other(*args):
    done = subprocess.run(["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups",
                           KMZIP, "-q", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def check(condition, message):
    if not condition:
        print("FAILED:", message)
        sys.exit(1)


def main():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: running kmzip as another account needs root and setpriv")
        return SKIP
    try:
        pwd.getpwuid(UID)
        print(f"skipped: uid {UID} belongs to an account on this machine")
        return SKIP
    except KeyError:
        pass
    with Workspace() as w:
        os.chmod(w.path, 0o755)
        archive = w.join("theirs.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", "alpha")
            z.writestr("Sub/b.txt", "beta")
        os.chmod(archive, 0o644)
        with open(archive, "rb") as f:
            before = f.read()
        out = w.join("mine")
        os.makedirs(out)
        os.chown(out, UID, UID)

        code, text = as_other("list", archive)
        check(code == 0 and "Sub/b.txt" in text, f"list: {code} {text}")
        code, text = as_other("test", archive)
        check(code == 0, f"test: {code} {text}")
        code, text = as_other("extract", archive, out)
        check(code == 0, f"extract: {code} {text}")
        with open(os.path.join(out, "Sub", "b.txt")) as f:
            check(f.read() == "beta", "extracted data")
        for command in (["remove", archive, "a.txt"], ["add", archive, archive]):
            code, text = as_other(*command)
            check(code == 1 and "read-only" in text, f"{command[0]}: {code} {text}")
        with open(archive, "rb") as f:
            check(f.read() == before, "the archive changed")
    print("ok: read-only open of another account's archive")
    return 0


if __name__ == "__main__":
    sys.exit(main())
