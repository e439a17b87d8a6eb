"""A full disk in the middle of a write leaves every archive as it was and no backup under its
final name. The disk is a small tmpfs mounted in a private mount namespace of a second
process; exits 77 (skipped) where the machine allows no such mount."""

import os
import shutil
import subprocess
import sys
import unittest
import zipfile

from zipfield import KMZIP, SKIP, Workspace, kmzip, run

DISK_KB = 1024


def in_namespace():
    return os.environ.get("KM_FULL_DISK_INSIDE") == "1"


def fill(folder, leave):
    """Fills the file system of folder until about leave bytes are free."""
    stat = os.statvfs(folder)
    free = stat.f_bavail * stat.f_frsize
    with open(os.path.join(folder, "filler"), "wb") as f:
        f.write(os.urandom(max(0, free - leave)))


class FullDiskTest(unittest.TestCase):
    disk = os.environ.get("KM_FULL_DISK_DIR", "")

    def setUp(self):
        for name in os.listdir(self.disk):
            os.remove(os.path.join(self.disk, name))

    def archive(self, name="a.zip"):
        path = os.path.join(self.disk, name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("old1.txt", "first " * 200)
            archive.writestr("Sub/old2.txt", "second " * 200)
        return path

    def big_file(self):
        """A file too big for the disk, two folder levels below /tmp: its addition first adds
        the folder entries of its name."""
        folder = os.path.join("/tmp", f"kmzip-full-{os.getpid()}")
        os.makedirs(os.path.join(folder, "x"), exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "x", "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(3 * DISK_KB * 1024))
        return path

    def assert_unchanged(self, path, before):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(kmzip("test", path)[0], 0)
        leftovers = [n for n in os.listdir(self.disk) if n not in ("filler", "a.zip")]
        self.assertEqual(leftovers, [])

    def test_in_place_and_rebuild_additions_and_a_rebuild_removal_roll_back_naming_the_file(self):
        big = self.big_file()
        for options, command in ((["--save-method", "fast"], "add"),
                                 (["--save-method", "rebuild"], "add"),
                                 (["--save-method", "rebuild", "--temp-files"], "add"),
                                 (["--save-method", "rebuild"], "remove")):
            with self.subTest(options=options, command=command):
                self.setUp()
                path = self.archive()
                with open(path, "rb") as f:
                    before = f.read()
                fill(self.disk, 2048 if command == "add" else 256)
                target = ["--base", "/tmp", big] if command == "add" else ["old1.txt"]
                code, out = kmzip(*options, *target[:-1], command, path, target[-1])
                self.assertNotEqual(code, 0, out)
                self.assertIn(f'"{os.path.realpath(path)}": No space left on device', out)
                self.assert_unchanged(path, before)

    def test_extraction_filling_the_disk_names_its_file_and_leaves_only_whole_files(self):
        # Files are written ahead on worker threads: whichever meets the full disk, no
        # temporary file stays and every file at its name is whole.
        with Workspace() as w:
            contents = {f"Sub/f{i}.bin": os.urandom(DISK_KB * 1024 // 4) for i in range(8)}
            path = w.join("big.zip")
            with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
                for name, data in contents.items():
                    archive.writestr(name, data)
            out = os.path.join(self.disk, "out")
            self.addCleanup(shutil.rmtree, out, True)
            code, text = kmzip("extract", path, out)
            self.assertNotEqual(code, 0, text)
            self.assertRegex(text, r'Cannot create file ".*/out/Sub/f\d\.bin"\. '
                                   r'No space left on device')
            for folder, _, files in os.walk(out):
                for name in files:
                    relative = os.path.relpath(os.path.join(folder, name), out)
                    with open(os.path.join(out, relative), "rb") as f:
                        self.assertEqual(f.read(), contents.get(relative), relative)

    def test_failed_backup_leaves_nothing_under_its_name(self):
        with Workspace() as w:
            os.makedirs(w.join("prod"))
            for i in range(3):
                with open(w.join("prod", f"f{i}.bin"), "wb") as f:
                    f.write(os.urandom(DISK_KB * 1024 // 2))
            fill(self.disk, 64 * 1024)
            target = os.path.join(self.disk, "ElozoMentes1.0.0.zip")
            code, out = kmzip("backup", w.join("prod"), target)
            self.assertNotEqual(code, 0, out)
            self.assertEqual(sorted(os.listdir(self.disk)), ["filler"])


def main():
    if in_namespace():
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(FullDiskTest)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    with Workspace() as w:
        disk = w.join("disk")
        os.makedirs(disk)
        script = (f"mount -t tmpfs -o size={DISK_KB}k kmzipfull {disk} && "
                  f"exec {sys.executable} {os.path.abspath(__file__)}")
        env = dict(os.environ, KM_FULL_DISK_INSIDE="1", KM_FULL_DISK_DIR=disk)
        for unshare in (["unshare", "-m"], ["unshare", "-r", "-m"]):
            probe = subprocess.run(unshare + ["sh", "-c", f"mount -t tmpfs none {disk}"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return subprocess.run(unshare + ["sh", "-c", script], env=env).returncode
    print("skipped: this machine allows no tmpfs mount in a private mount namespace")
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
