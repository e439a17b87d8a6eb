"""Big, Windows-made and hostile archives, made on the fly by Python's zipfile and small byte
builders, through kmzip; archives kmzip writes, read back by unzip, bsdtar and Python."""

import os
import signal
import subprocess
import sys
import time
import unittest
import zipfile

from zipfield import (KMZIP, Workspace, entry, kmzip, raw_zip, run, tree,
                      unicode_path_extra)


def python_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in members:
            archive.writestr(name, data)


def many_entries(path):
    python_zip(path, ((f"d{i // 1000}/f{i}.txt", str(i)) for i in range(70000)),
               zipfile.ZIP_STORED)


def gib_of_zeros(path):
    block = bytes(1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        with archive.open("zeros.bin", "w", force_zip64=True) as member:
            for _ in range(1024):
                member.write(block)


class BigArchiveTest(unittest.TestCase):
    def test_seventy_thousand_entries_with_a_zip64_end_record(self):
        with Workspace() as w:
            many_entries(w.join("many.zip"))
            code, out = kmzip("list", w.join("many.zip"))
            self.assertEqual(code, 0, out)
            self.assertIn(" 70000 entries", out.splitlines()[-1])
            code, out = kmzip("extract", w.join("many.zip"), w.join("out"))
            self.assertEqual(code, 0, out)
            files = [p for p in tree(w.join("out")) if not p.endswith("/")]
            self.assertEqual(len(files), 70000)
            with open(w.join("out", "d69", "f69999.txt")) as f:
                self.assertEqual(f.read(), "69999")

    def test_gib_entry_of_zeros_tests_and_extracts_and_a_kill_leaves_nothing_behind(self):
        with Workspace() as w:
            gib_of_zeros(w.join("zeros.zip"))
            self.assertLess(os.path.getsize(w.join("zeros.zip")), 8 << 20)
            code, out = kmzip("test", w.join("zeros.zip"))
            self.assertEqual(code, 0, out)
            self.assertEqual(kmzip("extract", w.join("zeros.zip"), w.join("out"))[0], 0)
            self.assertEqual(tree(w.join("out")), {"zeros.bin": 1 << 30})
            os.remove(w.join("out", "zeros.bin"))

            # Killed half way: a temporary file stays, which no backup packs and the next
            # extraction into the folder removes.
            killed = subprocess.Popen([KMZIP, "-q", "extract", w.join("zeros.zip"),
                                       w.join("out")])
            leftover = []
            deadline = time.monotonic() + 120
            while not leftover and time.monotonic() < deadline and killed.poll() is None:
                leftover = [n for n in os.listdir(w.join("out")) if n.startswith(".kmzip-")
                            and os.path.getsize(w.join("out", n)) > 0]
                time.sleep(0.05)
            killed.send_signal(signal.SIGKILL)
            killed.wait()
            self.assertTrue(leftover, "the extraction ended before it could be killed")
            os.makedirs(w.join("out", "Sub"))
            with open(w.join("out", "Sub", "kept.txt"), "w") as f:
                f.write("kept")
            self.assertEqual(kmzip("backup", w.join("out"), w.join("b.zip"))[0], 0)
            with zipfile.ZipFile(w.join("b.zip")) as archive:
                self.assertEqual(archive.namelist(), ["Sub/", "Sub/kept.txt"])
            python_zip(w.join("small.zip"), [("a.txt", "a")])
            self.assertEqual(kmzip("extract", w.join("small.zip"), w.join("out"))[0], 0)
            self.assertEqual(sorted(tree(w.join("out"))), ["Sub/", "Sub/kept.txt", "a.txt"])

    def test_large_file_is_added_in_bounded_memory_by_both_save_methods(self):
        for method in ("fast", "rebuild"):
            with self.subTest(method), Workspace() as w:
                with open(w.join("big.bin"), "wb") as f:
                    f.truncate(512 << 20)
                python_zip(w.join("a.zip"), [("old.txt", "old")])
                peak = peak_memory_mb(KMZIP, "-q", "--save-method", method, "--compression",
                                      "fast", "--base", w.path, "add", w.join("a.zip"),
                                      w.join("big.bin"))
                self.assertLess(peak, 256, f"{method}: {peak:.0f} MB for a 512 MB file")
                with zipfile.ZipFile(w.join("a.zip")) as archive:
                    self.assertEqual(archive.namelist(), ["old.txt", "big.bin"])
                    self.assertEqual(archive.getinfo("big.bin").file_size, 512 << 20)


def peak_memory_mb(*command):
    """Runs command in a child of its own and returns the child's peak resident memory."""
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    # A sanitizer build keeps freed memory in quarantine, which is not what is measured here.
    sanitizer = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, ASAN_OPTIONS=f"{sanitizer}:quarantine_size_mb=8".lstrip(":"))
    done = subprocess.run([sys.executable, "-c", probe, *command], stdout=subprocess.PIPE,
                          check=True, env=env)
    return int(done.stdout.split()[-1]) / 1024


def hostile_rows():
    """(label, archive bytes, kmzip options, expected exit code of extract, text its output
    holds, tree extracted)."""
    payload = b"line of text\n" * 4000
    bombs = [entry(f"bomb{i}", payload) for i in range(8)]
    cp852 = "Ár.txt".encode("cp852")
    cp1250 = "Árvíztűrő tükörfúrógép.txt".encode("cp1250")
    return [
        ("overlapping records", raw_zip(bombs, shared_local=True), [], 1,
         'Entry "bomb1" is damaged: its record overlaps that of "bomb0"', {}),
        ("NUL in a name", raw_zip([entry(b"a\0b.txt", b"x")]), [], 1,
         'Entry "a\\x00b.txt" is damaged: its name holds a control character', {}),
        ("terminal escape in a name", raw_zip([entry(b"\x1b]0;pwn\x07.txt", b"x")]), [], 1,
         'Entry "\\x1B]0;pwn\\x07.txt" is damaged', {}),
        ("code page 852 name", raw_zip([entry(cp852, b"852")]), ["--code-page", "852"], 0, "",
         {"Ár.txt": 3}),
        ("code page 866 name", raw_zip([entry("Привет.txt".encode("cp866"), b"866")]),
         ["--code-page", "866"], 0, "", {"Привет.txt": 3}),
        ("code page 932 name", raw_zip([entry("日本語/ファイル.txt".encode("cp932"), b"932")]),
         ["--code-page", "932"], 0, "", {"日本語/": None, "日本語/ファイル.txt": 3}),
        ("KOI8-R name", raw_zip([entry("Привет.txt".encode("koi8_r"), b"koi8")]),
         ["--code-page", "KOI8-R"], 0, "", {"Привет.txt": 4}),
        ("Windows-1250 name by default", raw_zip([entry(cp1250, b"1250")]), [], 0, "",
         {"Árvíztűrő tükörfúrógép.txt": 4}),
        ("UTF-8 flag", raw_zip([entry("ő/ű.txt".encode(), b"utf", flag=0x800)]), [], 0, "",
         {"ő/": None, "ő/ű.txt": 3}),
        ("Unicode path extra field",
         raw_zip([entry(cp852, b"up", extra=unicode_path_extra(cp852, "Ünnep.txt"))]), [], 0,
         "", {"Ünnep.txt": 2}),
        ("stale Unicode path extra field",
         raw_zip([entry(cp852, b"up", extra=unicode_path_extra(b"other", "Ünnep.txt"))]),
         ["--code-page", "852"], 0, "", {"Ár.txt": 2}),
        ("long comment in a small archive", raw_zip([entry("a.txt", b"abcde")],
                                                    comment=b"c" * 1717), [], 0, "",
         {"a.txt": 5}),
        ("bytes in front", raw_zip([entry("a.txt", b"abc")], prefix=b"MZ" + b"\x90" * 5000),
         [], 0, "", {"a.txt": 3}),
        ("folder without folder attribute", raw_zip([entry("somedir/", method=0, attributes=0),
                                                      entry("somedir/x.txt", b"x")]), [], 0,
         "", {"somedir/": None, "somedir/x.txt": 1}),
        ("deflated empty file without data",
         raw_zip([entry("empty.txt", b"", method=0)]).replace(
             b"PK\x03\x04\x14\x00\x00\x00\x00\x00", b"PK\x03\x04\x14\x00\x00\x00\x08\x00").replace(
             b"PK\x01\x02\x14\x00\x14\x00\x00\x00\x00\x00",
             b"PK\x01\x02\x14\x00\x14\x00\x00\x00\x08\x00"), [], 0, "", {"empty.txt": 0}),
        ("directory claims more entries", raw_zip([entry("a.txt", b"a")], count=5), [], 1,
         "The central directory holds 1 entries, its end record claims 5", {}),
    ]


class HostileArchiveTest(unittest.TestCase):
    def test_table(self):
        for label, data, options, code, text, files in hostile_rows():
            with self.subTest(label), Workspace() as w:
                with open(w.join("in.zip"), "wb") as f:
                    f.write(data)
                got, out = kmzip(*options, "extract", w.join("in.zip"), w.join("out"))
                self.assertEqual(got, code, out)
                self.assertIn(text, out)
                self.assertEqual(tree(w.join("out")) if os.path.isdir(w.join("out")) else {},
                                 files)
                listed = subprocess.run([KMZIP, *options, "list", w.join("in.zip")],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
                self.assertFalse(any(b < 0x20 and b not in b"\n" for b in listed), listed)

    def test_stored_modes_are_reduced_by_the_umask(self):
        with Workspace() as w:
            with zipfile.ZipFile(w.join("modes.zip"), "w") as archive:
                for name, mode in (("open.txt", 0o666), ("tool", 0o777), ("own.txt", 0o600)):
                    info = zipfile.ZipInfo(name)
                    info.create_system = 3
                    info.external_attr = (0o100000 | mode) << 16
                    archive.writestr(info, name)
            code, out = run(KMZIP, "-q", "extract", w.join("modes.zip"), w.join("out"),
                            preexec_fn=lambda: os.umask(0o027))
            self.assertEqual(code, 0, out)
            modes = {n: os.stat(w.join("out", n)).st_mode & 0o777
                     for n in ("open.txt", "tool", "own.txt")}
            self.assertEqual(modes, {"open.txt": 0o640, "tool": 0o750, "own.txt": 0o600})


class InteropTest(unittest.TestCase):
    def test_backup_of_65600_files_reads_back_everywhere(self):
        with Workspace() as w:
            src = w.join("prod")
            for i in range(65600):
                folder = os.path.join(src, f"d{i // 4000}")
                if i % 4000 == 0:
                    os.makedirs(folder)
                with open(os.path.join(folder, f"f{i}"), "wb") as f:
                    f.write(b"x")
            code, out = kmzip("backup", src, w.join("b.zip"))
            self.assertEqual(code, 0, out)
            expected = 65600 + 17
            self.assertEqual(run("unzip", "-tq", w.join("b.zip"))[0], 0)
            code, out = run("bsdtar", "-tf", w.join("b.zip"))
            self.assertEqual(len(out.splitlines()), expected)
            with zipfile.ZipFile(w.join("b.zip")) as archive:
                self.assertEqual(len(archive.infolist()), expected)
                self.assertEqual(archive.read("d16/f65599"), b"x")
            code, out = kmzip("list", w.join("b.zip"))
            self.assertIn(f" {expected} entries", out.splitlines()[-1])

    def test_case_variants_and_non_ascii_names_survive_a_backup(self):
        with Workspace() as w:
            names = ("README.TXT", "Readme.txt", "readme.txt", "árvíztűrő.txt")
            os.makedirs(w.join("prod"))
            for name in names:
                with open(w.join("prod", name), "w") as f:
                    f.write(name)
            self.assertEqual(kmzip("backup", w.join("prod"), w.join("b.zip"))[0], 0)
            with zipfile.ZipFile(w.join("b.zip")) as archive:
                self.assertEqual(sorted(archive.namelist()), sorted(names))
                self.assertTrue(archive.getinfo("árvíztűrő.txt").flag_bits & 0x800)
                self.assertIsNone(archive.testzip())
            code, out = run("bsdtar", "-tf", w.join("b.zip"))
            self.assertIn("árvíztűrő.txt", out)
            self.assertEqual(kmzip("extract", w.join("b.zip"), w.join("out"))[0], 0)
            for name in names:
                with open(w.join("out", name)) as f:
                    self.assertEqual(f.read(), name)

    def test_add_of_a_folder_with_a_trailing_slash_keeps_relative_names(self):
        with Workspace() as w:
            for name in ("a.txt", "Kormalva", "Sub/b.txt", "Sub/c", "Sub/Deep/d.dat"):
                os.makedirs(os.path.dirname(w.join("prod", name)), exist_ok=True)
                with open(w.join("prod", name), "w") as f:
                    f.write(name)
            code, out = kmzip("--base", w.path, "add", w.join("x.zip"), w.join("prod") + "/")
            self.assertEqual(code, 0, out)
            with zipfile.ZipFile(w.join("x.zip")) as archive:
                self.assertEqual(sorted(n for n in archive.namelist() if not n.endswith("/")),
                                 ["prod/Kormalva", "prod/Sub/Deep/d.dat", "prod/Sub/b.txt",
                                  "prod/Sub/c", "prod/a.txt"])
            self.assertEqual(run("bsdtar", "-tf", w.join("x.zip"))[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
