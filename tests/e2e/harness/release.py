"""Product versions as folder trees, their archives, and releases published with the maker's
tool kmkiado, served by nginx on 127.0.0.1."""

import os
import random
import re
import subprocess
import zipfile

from .nginx import free_port  # noqa: F401 (the tests take it from here)
from .texts import write_text_lines

PRODUCT_STANDIN = "kormalva-standin"


def standin_executable():
    """The built stand-in product: it runs like sleep (seconds as its argument) and, while it
    runs, keeps the product's in-use convention (a shared record lock on its own executable)."""
    return os.path.join(os.environ.get("KM_BIN_DIR", ""), PRODUCT_STANDIN)


def _random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def product_files(version):
    """The files of a product version: relative path -> bytes. The product's executable
    "Kormalva" is a copy of the stand-in product (so the tests can run it to hold it in use),
    with the version appended so that each version's executable has its own bytes; it still
    runs."""
    major = int(version.split(".")[0])
    with open(standin_executable(), "rb") as f:
        executable = f.read() + f"\nKorMalva {version}\n".encode()
    files = {
        "Kormalva": executable,
        "beallitas.ini": f"[KorMalva]\r\nVerzio={version}\r\nAdatbazis=adat\r\n".encode(),
        "adat/torzs.dat": _random_bytes(f"torzs{version}", 150_000 + 50_000 * major),
        "dokumentumok/leiras.txt": ("KorMalva kezelési leírás, " + version + "\r\n").encode(
            "cp1250"),
    }
    if major >= 2:
        files["adat/uj/bovites.dat"] = _random_bytes(f"bovites{version}", 80_000)
        files["dokumentumok/Súgó.txt"] = "Új funkciók leírása\r\n".encode("cp1250")
    return files


EMPTY_FOLDERS = ["adat/ures"]
EXECUTABLES = {"Kormalva"}


def write_product(folder, version, files=None):
    """Lays out a product version in folder, with its own descriptor Verzio.txt."""
    files = product_files(version) if files is None else files
    os.makedirs(folder, exist_ok=True)
    for rel, data in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755 if rel in EXECUTABLES else 0o644)
    for rel in EMPTY_FOLDERS:
        os.makedirs(os.path.join(folder, rel), exist_ok=True)
    write_text_lines(os.path.join(folder, "Verzio.txt"), [f"Kormalva Verzio={version}"])


def read_tree(folder):
    """Relative path -> bytes of every file under folder."""
    tree = {}
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, folder)] = f.read()
    return tree


# The updater's hidden folder in the product folder: the install lock, and the journal where
# the drive root is closed. Backups never pack it; it is no part of the product.
UPDATER_FOLDER = ".telepites"
LOCK_FILE = "zar"
# The last owner's claim of its generation ("zar-<n>") stays beside the lock file.
CLAIM_FILE = re.compile(r"zar-[0-9]+")


def read_product(folder):
    """read_tree of a product folder, the updater's hidden folder left out."""
    return {rel: data for rel, data in read_tree(folder).items()
            if rel.split(os.sep, 1)[0] != UPDATER_FOLDER}


def updater_leftovers(folder):
    """What the updater's hidden folder of a product folder holds beside its lock file and the
    last owner's claim: a journal there, or anything else, is something an install left
    behind."""
    hidden = os.path.join(folder, UPDATER_FOLDER)
    if not os.path.isdir(hidden):
        return []
    return sorted(name for name in os.listdir(hidden)
                  if name != LOCK_FILE and not CLAIM_FILE.fullmatch(name))


def zip_with_info_zip(folder, archive):
    """The maker's archive of a product folder, packed by Info-ZIP zip."""
    subprocess.run(["zip", "-r", "-q", "-9", os.path.abspath(archive), "."], cwd=folder,
                   check=True)
    return archive


def zip_in_order(entries, archive):
    """An archive whose entries come in the given order: (name, bytes, mode) tuples."""
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return archive


class Maker:
    """The maker's key pair and the kmkiado tool."""

    def __init__(self, bin_dir, folder):
        self.tool = os.path.join(bin_dir, "kmkiado")
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self._run("keygen", folder)
        self.public_key = os.path.join(folder, "KMkiado.pub")
        others = [n for n in os.listdir(folder) if n != "KMkiado.pub"]
        if len(others) != 1 or not os.path.exists(self.public_key):
            raise RuntimeError(f"kmkiado keygen left {sorted(os.listdir(folder))}")
        self.private_key = os.path.join(folder, others[0])

    def _run(self, *args):
        result = subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"kmkiado {args[0]} failed: {result.stdout}{result.stderr}")
        return result.stdout

    def release(self, out, base_url, product_version, product_archive, agent_version, agent,
                watcher_version, watcher, message=None, product_message=None, previous=()):
        args = ["release", "--key", self.private_key, "--out", out, "--base-url", base_url,
                "--product-version", product_version, "--product", product_archive,
                "--agent-version", agent_version, "--agent", agent,
                "--watcher-version", watcher_version, "--watcher", watcher]
        if message is not None:
            args += ["--message", message]
        if product_message is not None:
            args += ["--product-message", product_message]
        for earlier in previous:
            args += ["--previous", earlier]
        self._run(*args)
        return out
