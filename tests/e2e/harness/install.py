"""One user's installation: the exe folder with both programs and their files, a product
drive with the product folder, a private runtime folder, and the watcher run inside a mount
namespace in which the product drive is a real (bind) mount."""

import os
import shlex
import shutil
import subprocess
import tempfile

from .processes import kill_pid, pids_of, pids_running_from, stop_popen, wait_until
from .texts import name_value, read_lines, read_settings, write_settings, write_text_lines

AGENT = "KMletolto"
WATCHER = "KMfigyelo"
AGENT_CAPTION = "KorMalva telepítő"
WATCHER_CAPTION = "KorMalva frissítés figyelő"

# Errors of the sanitizers that the programs were built with.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def namespace_refusal():
    """None when this machine lets us make a private mount namespace with a bind mount,
    else the reason."""
    with tempfile.TemporaryDirectory(prefix="km-ns-") as tmp:
        src, dst = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        os.mkdir(src)
        os.mkdir(dst)
        try:
            result = subprocess.run(
                ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 'mount --bind "$0" "$1"', src, dst], capture_output=True, text=True,
                timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            return str(error)
        if result.returncode != 0:
            return result.stderr.strip() or f"exit code {result.returncode}"
    return None


class BindMount:
    """The product drive as a local file system: the drive folder bind-mounted."""

    def __init__(self, folder):
        self.folder = folder

    def script(self):
        """A shell snippet that mounts the drive on "$1" (the mount point)."""
        return f'mount --bind {shlex.quote(self.folder)} "$1"'


class Installation:
    def __init__(self, bin_dir, artifacts, display, accounts=None):
        """With accounts, the exe folder and the product folder are a shared install of the
        owner account, and the programs run as the user account."""
        self.bin_dir = bin_dir
        self.artifacts = artifacts
        self.display = display
        self.accounts = accounts
        self.root = tempfile.mkdtemp(prefix="km-e2e-")
        # Ordinary accounts must reach the folders inside.
        os.chmod(self.root, 0o755)
        self.exe = os.path.join(self.root, "exe")
        self.drive = os.path.join(self.root, "drive")
        self.mount_point = os.path.join(self.root, "mnt")
        self.runtime = os.path.join(self.root, "runtime")
        for folder in (self.exe, self.drive, self.mount_point):
            os.makedirs(folder)
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)
        if accounts is not None:
            accounts.give(self.runtime)
            accounts.give(self.home)
        self.product = os.path.join(self.drive, "Kormalva")
        self.mount = BindMount(self.drive)
        self.watchers = []
        self.program_log_path = os.path.join(artifacts, "programs.log")
        self._program_log = open(self.program_log_path, "ab")

    # --- the exe folder ----------------------------------------------------------------

    def install_programs(self, agent=None, watcher=None):
        """Copies both programs (the built ones unless others are given) into the exe folder."""
        for name, source in ((AGENT, agent), (WATCHER, watcher)):
            shutil.copy2(source or os.path.join(self.bin_dir, name), self.path(name))

    def path(self, *parts):
        return os.path.join(self.exe, *parts)

    @property
    def drive_root(self):
        """The product drive as the programs see it: the mount point with a trailing '/'."""
        return self.mount_point + "/"

    def write_settings(self, values, proxy=None):
        sections = {"KMFIGYELO": dict(values)}
        if proxy is not None:
            sections["PROXY"] = dict(proxy)
        write_settings(self.path("KMfigyelo.ini"), sections)

    def settings(self):
        return read_settings(self.path("KMfigyelo.ini")).get("KMFIGYELO", {})

    def update_settings(self, **values):
        sections = read_settings(self.path("KMfigyelo.ini"))
        sections.setdefault("KMFIGYELO", {}).update(values)
        write_settings(self.path("KMfigyelo.ini"), sections)

    def write_cached_descriptor(self, lines):
        write_text_lines(self.path("Verzio.txt"), lines)

    def cached_descriptor(self, key):
        return name_value(read_lines(self.path("Verzio.txt")), key)

    def installed_descriptor_lines(self):
        return read_lines(os.path.join(self.product, "Verzio.txt"))

    def log_lines(self):
        """The agent's log, time stamps removed ('' when there is no log yet)."""
        path = self.path("Archiv", "Logolas.log")
        if not os.path.exists(path):
            return []
        return [line.split(": ", 1)[1] if ": " in line else line for line in read_lines(path)]

    def log_has(self, text):
        return any(line.startswith(text) for line in self.log_lines())

    def backups(self):
        folder = self.path("Archiv", "ElozoMentes")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    # --- running programs ----------------------------------------------------------------

    def program_env(self):
        env = self.display.env()
        env["XDG_RUNTIME_DIR"] = self.runtime
        if self.accounts is not None:
            env["HOME"] = self.home
        env["LC_ALL"] = "C.UTF-8"
        # Leaks are Qt's and the X libraries'; memory errors still end the program loudly.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        return env

    def start_watcher(self, *args):
        """Starts the watcher in its own mount namespace where the product drive is mounted;
        the agents it starts live in the same namespace. Root sets the stage; with accounts
        the watcher then runs as the user account."""
        switch = []
        if self.accounts is not None:
            self.accounts.share(self.exe)
            # The install's journal lies beside the product folder, so the group shares the
            # drive's root too, not only the product folder.
            self.accounts.share(self.drive)
            switch = self.accounts.as_user()
        process = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             self.mount.script() + ' && shift && exec "$@"', "sh", self.mount_point,
             *switch, self.path(WATCHER), *args],
            env=self.program_env(), stdin=subprocess.DEVNULL, stdout=self._program_log,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.watchers.append(process)
        return process

    def agent_pids(self):
        return pids_of(self.path(AGENT))

    def watcher_pids(self):
        return pids_of(self.path(WATCHER))

    def wait_agents_gone(self, timeout, what="the agent to end"):
        wait_until(lambda: not self.agent_pids(), timeout, what)

    def program_log(self):
        self._program_log.flush()
        with open(self.program_log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def sanitizer_reports(self):
        return [line for line in self.program_log().splitlines()
                if any(mark in line for mark in SANITIZER_MARKS)]

    def stop_all(self):
        for process in self.watchers:
            stop_popen(process, grace=1.0)
        for pid in pids_running_from(self.exe):
            kill_pid(pid)
        wait_until(lambda: not pids_running_from(self.exe), 10, "our programs to end")

    def keep_artifacts(self):
        for rel in ("KMfigyelo.ini", "Verzio.txt", "Archiv/Logolas.log"):
            source = self.path(rel)
            if os.path.exists(source):
                shutil.copy(source, os.path.join(self.artifacts, os.path.basename(rel)))

    def remove(self):
        self._program_log.close()
        shutil.rmtree(self.root, ignore_errors=True)
