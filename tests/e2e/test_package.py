"""Installing for real users: the Debian package built by scripts/package, unpacked into a
temporary root; kormalva-setup run there by an ordinary account for itself, the watcher's first
start from the exe folder it made (its agent fetching the descriptor from the address setup
put in place), and the uninstall. A machine-wide setup into a group-writable folder as well."""

import grp
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness.accounts import Accounts, switching_refusal
from harness.case import EXPANDED_HEIGHT, SETTINGS_BUTTON
from harness.display import Display
from harness.install import WATCHER_CAPTION
from harness.nginx import Nginx
from harness.processes import kill_pid, pids_running_from, stop_popen, wait_until
from harness.release import Maker, free_port, write_product, zip_with_info_zip
from harness.texts import name_value, read_lines, read_settings

BIN_DIR = os.environ.get("KM_BIN_DIR", "")
BUILD_DIR = os.path.dirname(BIN_DIR)
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = ("KMfigyelo", "KMletolto")
TOOLS = ("kmzip", "kmkiado", "kmverzio")
OWN_VERSION = os.environ.get("KM_PROJECT_VERSION", "1.0.3")
# In the watcher's window: the autostart check box and "Rögzít" of the settings area.
AUTOSTART_BOX = (100, 121)
SAVE_BUTTON = (8 + 8 + 48, 400 + 8 + 12)
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")

def publish(maker, work, address, product_version):
    """A release made by kmkiado: a small product archive, both programs, the descriptor and
    their signed records; the release folder."""
    tree = os.path.join(work, "tree" + product_version)
    write_product(tree, product_version)
    archive = zip_with_info_zip(tree, os.path.join(work, f"KorMalva{product_version}.zip"))
    folder = os.path.join(work, "release" + product_version, "kormalva")
    maker.release(folder, address, product_version, archive, OWN_VERSION,
                  os.path.join(BIN_DIR, "KMletolto"), OWN_VERSION,
                  os.path.join(BIN_DIR, "KMfigyelo"))
    return folder


def build_package(work):
    """The .deb of this build tree, with a maker's key, the descriptor of a first release and
    the address of the update server."""
    maker = Maker(BIN_DIR, os.path.join(work, "maker"))
    port = free_port()
    address = f"http://127.0.0.1:{port}/kormalva/"
    first = publish(maker, work, address, "1.0.0")
    result = subprocess.run(
        ["bash", os.path.join(SOURCE_DIR, "scripts", "package"), "--build", BUILD_DIR,
         "--out", work, "--key", maker.public_key, "--descriptor",
         os.path.join(first, "Verzio.txt"), "--address", address, "--compression", "gzip"],
        capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"scripts/package failed:\n{result.stdout}{result.stderr}")
    return dict(deb=result.stdout.strip().splitlines()[-1], maker=maker, port=port,
                address=address, work=work)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package_dir = tempfile.mkdtemp(prefix="km-deb-")
        cls.package = build_package(cls.package_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.package_dir, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="km-package-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "root")
        subprocess.run(["dpkg-deb", "-x", self.package["deb"], self.root], check=True)
        self.setup_command = os.path.join(self.root, "usr", "bin", "kormalva-setup")
        # The programs run as an ordinary account: root switches to one, anyone else is one.
        self.accounts = None
        if os.geteuid() == 0:
            refusal = switching_refusal()
            if refusal:
                print("skipped:", refusal)
                self.skipTest(f"cannot run setup as an ordinary account: {refusal}")
            self.accounts = Accounts()
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home, 0o700)
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        if self.accounts:
            self.accounts.give(self.home)
            self.accounts.give(self.runtime)
        self.processes = []
        self.addCleanup(self._stop_processes)

    def _stop_processes(self):
        for process in self.processes:
            stop_popen(process, grace=1.0)

    def user_env(self):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("XDG_") and key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen",
                   LC_ALL="C.UTF-8", ASAN_OPTIONS="detect_leaks=0:abort_on_error=0",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        return env

    def as_user(self, *command, check=True):
        switch = self.accounts.as_user() if self.accounts else []
        result = subprocess.run([*switch, *command], env=self.user_env(), capture_output=True,
                                text=True, timeout=120)
        if check and result.returncode != 0:
            self.fail(f"{command[0]} failed ({result.returncode}):\n{result.stdout}"
                      f"{result.stderr}")
        return result

    def start_as_user(self, *command, env=None):
        switch = self.accounts.as_user() if self.accounts else []
        log = open(os.path.join(self.work, "programs.log"), "ab")
        self.addCleanup(log.close)
        process = subprocess.Popen([*switch, *command], env=env or self.user_env(),
                                   stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def program_output(self):
        path = os.path.join(self.work, "programs.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_package_contents_and_manual_pages(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.package["deb"]], check=True,
                                 capture_output=True, text=True).stdout
        for path in ([f"./usr/lib/kormalva/{p}" for p in PROGRAMS] +
                     [f"./usr/bin/{t}" for t in (*TOOLS, "kormalva-setup")] +
                     [f"./usr/share/man/man1/{t}.1.gz"
                      for t in (*TOOLS, "kormalva-setup", "KMletolto")] +
                     ["./usr/share/kormalva/KMkiado.pub", "./usr/share/kormalva/Verzio.txt",
                      "./usr/share/kormalva/Verzio.txt.sig", "./usr/share/kormalva/FrissitoCim"]):
            self.assertIn(path, listing)
        depends = subprocess.run(["dpkg-deb", "-f", self.package["deb"], "Depends"],
                                 check=True, capture_output=True, text=True).stdout
        for library in ("libqt6widgets6", "libcurl4", "libsodium23", "libc6"):
            self.assertIn(library, depends)
        # The programs call no GL themselves; Qt's libraries bring what they need.
        for library in ("libglx0", "libopengl0"):
            self.assertNotIn(library, depends)
        for tool in (*TOOLS, "kormalva-setup", "KMletolto"):
            result = self.manual_page(tool, warnings=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr.strip(), "", f"{tool}.1 has roff warnings")
            self.assertIn(tool.upper(), result.stdout)
        # Each tool's page names every command and option of the tool's own usage text.
        for tool in TOOLS:
            usage = subprocess.run([os.path.join(self.root, "usr", "bin", tool), "--help"],
                                   capture_output=True, text=True)
            usage = usage.stdout + usage.stderr
            commands = set(re.findall(rf"{tool} (?:\[options\] )?([a-z]+)", usage))
            options = set(re.findall(r"--[a-z-]+", usage))
            self.assertTrue(commands, f"no commands found in {tool}'s usage:\n{usage}")
            # Words hyphenated at a line end are joined again.
            page = re.sub("\u2010\n\\s*", "", self.manual_page(tool).stdout)
            for word in sorted(commands | options):
                self.assertIn(word, page, f"{tool}.1 does not mention {word}")

    def manual_page(self, tool, warnings=False):
        page = os.path.join(self.root, "usr", "share", "man", "man1", f"{tool}.1.gz")
        return subprocess.run(["man", *(["--warnings"] if warnings else []), "-E", "UTF-8",
                               "-l", page], capture_output=True, text=True, timeout=60,
                              env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C.UTF-8"})

    def test_one_user_setup_first_start_and_uninstall(self):
        result = self.as_user(self.setup_command)
        exe = os.path.join(self.home, ".local", "share", "kormalva")
        self.assertIn(exe, result.stdout)
        for name in (*PROGRAMS, "KMkiado.pub", "Verzio.txt", "Verzio.txt.sig", "KMfigyelo.ini"):
            self.assertTrue(os.path.isfile(os.path.join(exe, name)), name)
        if self.accounts:
            self.assertEqual(os.stat(exe).st_uid, self.accounts.user)
        with open(os.path.join(exe, "KMfigyelo.ini"), "rb") as f:
            self.assertEqual(f.read(), b"[KMFIGYELO]\r\nFrissitoCim=" +
                             self.package["address"].encode() + b"\r\n")
        with open(os.path.join(exe, "KMkiado.pub"), "rb") as a, \
                open(self.package["maker"].public_key, "rb") as b:
            self.assertEqual(a.read(), b.read())
        entry = os.path.join(self.home, ".config", "autostart", "KorMalvaFigyelo.desktop")
        with open(entry) as f:
            self.assertIn(f'Exec="{exe}/KMfigyelo" auto\n', f.read())
        # A second setup over the same folder is refused and changes nothing.
        again = self.as_user(self.setup_command, check=False)
        self.assertEqual(again.returncode, 1)
        self.assertIn("--uninstall", again.stderr)

        # The first start from there: defaults written beside the address, and a check through
        # the agent that fetches the maker's descriptor from that address.
        web = publish(self.package["maker"], self.work, self.package["address"], "2.0.0")
        server = Nginx(os.path.dirname(web), self.package["port"],
                              os.path.join(self.work, "server")).start()
        self.addCleanup(server.stop)
        watcher = self.start_as_user(os.path.join(exe, "KMfigyelo"), "rejtve")
        settings = os.path.join(exe, "KMfigyelo.ini")
        wait_until(lambda: name_value(read_lines(os.path.join(exe, "Verzio.txt")),
                                      "Kormalva Verzio") == "2.0.0", 90,
                   "the agent to fetch the descriptor from the address setup wrote")
        values = read_settings(settings)["KMFIGYELO"]
        self.assertEqual(values["FrissitoCim"], self.package["address"])
        self.assertEqual(values["LuffiKell"], "van")
        self.assertEqual(values["UzemMod"], "1", "no product drive here: only tell")
        self.assertTrue(os.path.isfile(os.path.join(exe, "Archiv", "Logolas.log")))
        watcher.send_signal(signal.SIGTERM)
        stop_popen(watcher, grace=5.0)
        self._kill_running_from(exe)

        result = self.as_user(self.setup_command, "--uninstall")
        self.assertFalse(os.path.exists(entry), "the autostart entry stays")
        for name in (*PROGRAMS, "KMkiado.pub", "Verzio.txt", "Verzio.txt.sig", "KMfigyelo.ini",
                     ".kormalva-setup"):
            self.assertFalse(os.path.exists(os.path.join(exe, name)), name)
        # What the programs made (the log, the accepted release number) stays until a purge.
        self.assertIn("Archiv", os.listdir(exe))
        self.assertLessEqual(set(os.listdir(exe)), {"Archiv", "Kiadasszam.txt"})
        self.as_user(self.setup_command, "--uninstall", check=False)
        self.as_user(self.setup_command)
        self.as_user(self.setup_command, "--uninstall", "--purge")
        self.assertFalse(os.path.exists(exe))
        reports = [line for line in self.program_output().splitlines()
                   if any(mark in line for mark in SANITIZER_MARKS)]
        self.assertEqual(reports, [])

    def test_settings_check_box_writes_the_users_own_entry(self):
        """From a one-user install, the watcher's autostart check box removes and writes the
        user's own entry, without root."""
        self.as_user(self.setup_command)
        exe = os.path.join(self.home, ".local", "share", "kormalva")
        entry = os.path.join(self.home, ".config", "autostart", "KorMalvaFigyelo.desktop")
        with open(entry) as f:
            made_by_setup = f.read()
        display = Display(self.work, tray=False, size="1280x1024x24").start()
        self.addCleanup(display.stop)
        self.start_as_user(os.path.join(exe, "KMfigyelo"), env=display.env(self.user_env()))
        window = display.find_window(WATCHER_CAPTION, 60, "the watcher's window")
        wait_until(lambda: not self._expanded(display, window), 10, "the window to settle")
        display.click_in(window, *SETTINGS_BUTTON)
        window = wait_until(lambda: self._expanded(display, window), 10,
                            "the settings area to open")

        for present in (False, True):
            display.click_in(window, *AUTOSTART_BOX)
            display.click_in(window, *SAVE_BUTTON)
            wait_until(lambda: os.path.exists(entry) == present, 10,
                       f"the entry to be {'written' if present else 'removed'}")
        with open(entry) as f:
            self.assertEqual(f.read(), made_by_setup, "setup and the watcher write alike")
        if self.accounts:
            self.assertEqual(os.stat(entry).st_uid, self.accounts.user)

    def _expanded(self, display, window):
        info = display.window_info(window["id"])
        return info if info and info["height"] == EXPANDED_HEIGHT else None

    def test_machine_wide_setup_shares_the_folder_with_the_group(self):
        if os.geteuid() != 0 or not self.accounts:
            self.skipTest("a machine-wide setup needs root")
        # An existing group, so that the machine's group list stays as it is.
        try:
            group = grp.getgrnam("users").gr_gid
        except KeyError:
            self.skipTest("no group \"users\" on this machine")
        self.accounts.group = group
        folder = os.path.join(self.work, "kozos")
        result = subprocess.run([self.setup_command, "--all-users", "--folder", folder,
                                 "--group", "users", "--no-autostart"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        info = os.stat(folder)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (0, group, 0o2775))
        for name in (*PROGRAMS, "Verzio.txt", "KMfigyelo.ini"):
            mode = os.stat(os.path.join(folder, name)).st_mode
            self.assertTrue(mode & 0o020, f"{name} is not writable by the group")
        # A member of the group with the usual umask makes a file the next member may write.
        made = os.path.join(folder, "Archiv")
        self.as_user("sh", "-c", f'umask 022 && mkdir "{made}" && echo x > "{made}/Logolas.log"')
        self.assertTrue(os.stat(os.path.join(made, "Logolas.log")).st_mode & 0o020,
                        "the default ACL did not keep the log group-writable")
        owner = subprocess.run([*self.accounts.as_owner(), "sh", "-c",
                                f'echo y >> "{made}/Logolas.log"'], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(owner.returncode, 0, owner.stderr)
        result = subprocess.run([self.setup_command, "--uninstall", "--all-users", "--folder",
                                 folder], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(folder), ["Archiv"])

    def _kill_running_from(self, folder):
        for pid in pids_running_from(folder):
            kill_pid(pid)
        wait_until(lambda: not pids_running_from(folder), 10, "the programs to end")


if __name__ == "__main__":
    unittest.main()
