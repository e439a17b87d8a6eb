"""The end-to-end test case: a display (with a tray host), an installation of both programs
with product version 1 on a product drive, the maker's key, and helpers that publish a
release, serve it, and answer the programs' prompts the way a user would."""

import os
import re
import shutil
import signal
import unittest

from . import ocr
from .accounts import Accounts, switching_refusal
from .display import Display
from .install import AGENT, AGENT_CAPTION, WATCHER, WATCHER_CAPTION, Installation, \
    namespace_refusal
from .nginx import Nginx
from .processes import Timeout, kill_pid, wait_until
from .release import Maker, free_port, read_product, read_tree, updater_leftovers, \
    write_product, zip_with_info_zip

BIN_DIR = os.environ.get("KM_BIN_DIR", "")
ARTIFACTS = os.environ.get("KM_E2E_ARTIFACTS", os.path.join(os.getcwd(), "e2e-artifacts"))
OWN_VERSION = os.environ.get("KM_PROJECT_VERSION", "1.0.3")

OLD_PRODUCT = "1.0.0"
NEW_PRODUCT = "2.0.0"
MESSAGE = "Üdvözöljük a KorMalva frissítőben!"
PRODUCT_MESSAGE = "Új KorMalva verzió érhető el, kattintson ide a telepítéshez."
# Title of the watcher's message and confirmation boxes.
BOX_TITLE = "KorMalvaFigyelo"
# The start button of the agent's window, at the middle of its place in the window.
INSTALL_BUTTON = (160 + 49, 112 + 12)
# The settings button of the watcher's window.
SETTINGS_BUTTON = (208 + 48, 28 + 12)
# The watcher's window with its settings area open.
EXPANDED_HEIGHT = 483

_namespace_checked = None


def archive_name(version):
    return "KorMalva" + version.replace(".", "") + ".zip"


class E2ECase(unittest.TestCase):
    # Whether a tray host runs: with one the watcher shows balloons, without one boxes.
    TRAY = True
    SCREEN = "1024x768x24"
    # Whether the programs run as an ordinary account on a shared install.
    ORDINARY_USER = False

    def setUp(self):
        global _namespace_checked
        for tool in (AGENT, WATCHER, "kmkiado", "kmzip"):
            if not os.access(os.path.join(BIN_DIR, tool), os.X_OK):
                self.fail(f"{tool} is not built in KM_BIN_DIR={BIN_DIR!r}")
        if _namespace_checked is None:
            _namespace_checked = namespace_refusal() or ""
        if _namespace_checked:
            self.skipTest("cannot make a mount namespace for the product drive "
                          f"(needs root and unshare): {_namespace_checked}")
        accounts = None
        if self.ORDINARY_USER:
            refusal = switching_refusal()
            if refusal:
                print("skipped:", refusal)
                self.skipTest(f"cannot run the programs as an ordinary account: {refusal}")
            accounts = Accounts()
        self.artifacts = os.path.join(ARTIFACTS, self.id().split(".", 1)[-1])
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.display = Display(self.artifacts, tray=self.TRAY, size=self.SCREEN).start()
        self.addCleanup(self.display.stop)
        self.inst = Installation(BIN_DIR, self.artifacts, self.display, accounts)
        self.addCleanup(self.inst.remove)
        self.addCleanup(self._finish)
        self.maker = Maker(BIN_DIR, os.path.join(self.inst.root, "maker"))
        self.port = free_port()
        self.base_url = f"http://127.0.0.1:{self.port}/kormalva/"
        self.web = os.path.join(self.inst.root, "web")
        self.release_dir = os.path.join(self.web, "kormalva")
        self.server = None

    def _finish(self):
        self.inst.keep_artifacts()
        self.inst.stop_all()
        if self.server is not None:
            self.server.stop()
        reports = self.inst.sanitizer_reports()
        if reports:
            self.fail("sanitizer reports in the programs' output:\n" + "\n".join(reports))

    # --- preparing a machine -------------------------------------------------------------

    def descriptor_lines(self, product=OLD_PRODUCT, agent=None, watcher=None,
                         message=MESSAGE, product_message=PRODUCT_MESSAGE):
        return [
            f"Kormalva Verzio={product}",
            f"kormalva Cim={self.base_url}{archive_name(product)}",
            f"Figyelo Verzio={watcher or OWN_VERSION}",
            f"Figyelo Cim={self.base_url}{WATCHER}",
            f"Letolto Verzio={agent or OWN_VERSION}",
            f"Letolto Cim={self.base_url}{AGENT}",
            f"Szöveges Üzenet={message}",
            f"Kormalva Üzenet={product_message}",
        ]

    def prepare_machine(self, **settings):
        """Both programs in the exe folder with the maker's public key, the descriptor of the
        previous check, product version 1 installed, and a settings file that names only the
        update server (and what the test adds): the watcher's first start writes the rest."""
        self.inst.install_programs()
        shutil.copy(self.maker.public_key, self.inst.path("KMkiado.pub"))
        self.inst.write_cached_descriptor(self.descriptor_lines())
        write_product(self.inst.product, OLD_PRODUCT)
        self.old_tree = read_product(self.inst.product)
        self.inst.write_settings({"FrissitoCim": self.base_url, **settings})

    def first_start(self, **overrides):
        """Runs the watcher's first start (with "auto": it only writes the defaults and
        stays idle), ends it, then changes the given settings as a user would have."""
        watcher = self.inst.start_watcher("auto")
        wait_until(lambda: "LuffiKell" in self.inst.settings(), 60,
                   "the watcher's first start to write its defaults")
        watcher.send_signal(signal.SIGKILL)
        watcher.wait()
        if overrides:
            self.inst.update_settings(**overrides)

    def publish(self, product=NEW_PRODUCT, agent=None, watcher=None, agent_file=None,
                watcher_file=None, archive=None, product_files=None):
        """Publishes a release with kmkiado: the product archive (packed by Info-ZIP from a
        product tree unless given), the agent and the watcher."""
        work = os.path.join(self.inst.root, "maker-work", product)
        os.makedirs(work, exist_ok=True)
        if archive is None:
            tree = os.path.join(work, "tree")
            write_product(tree, product, product_files)
            self.new_tree = read_tree(tree)
            archive = zip_with_info_zip(tree, os.path.join(work, archive_name(product)))
        shutil.rmtree(self.release_dir, ignore_errors=True)
        self.maker.release(
            self.release_dir, self.base_url, product, archive, agent or OWN_VERSION,
            agent_file or os.path.join(BIN_DIR, AGENT), watcher or OWN_VERSION,
            watcher_file or os.path.join(BIN_DIR, WATCHER), message=MESSAGE,
            product_message=PRODUCT_MESSAGE)

    def serve(self):
        self.server = Nginx(self.web, self.port,
                                   os.path.join(self.artifacts, "server")).start()

    # --- what a user does ----------------------------------------------------------------

    def wait_log(self, text, timeout=60):
        wait_until(lambda: self.inst.log_has(text), timeout,
                   f'the log line "{text}" (log: {self.inst.log_lines()[-6:]})')

    def wait_settings(self, key, value, timeout=60):
        wait_until(lambda: self.inst.settings().get(key) == value, timeout,
                   f'{key}={value} in the settings file (now {self.inst.settings().get(key)!r})')

    def wait_installed(self, version, timeout=180):
        """The watcher has taken the agent's report of a finished install: the news is
        cleared and the installed descriptor marked."""
        self.wait_settings("ÚjVerzió", "nincs", timeout)
        wait_until(lambda: self.inst.installed_descriptor_lines() == [
            f"Kormalva Verzio=_{version}"], 30, "the installed descriptor to be marked")

    def click_balloon(self, timeout=60, shot=None, says=()):
        """Waits for the watcher's balloon and clicks its text. With a screenshot, the
        balloon's text must hold each of the given fragments (compared without accents)."""
        balloon = wait_until(lambda: (self.display.balloons() or [None])[0], timeout,
                             "a balloon at the tray icon")
        if shot:
            self.display.screenshot(shot)
            if says and ocr.available():
                text = ocr.folded(ocr.read_text(shot, balloon["x"], balloon["y"],
                                                balloon["width"], balloon["height"], lines=2))
                for fragment in says:
                    self.assertIn(ocr.folded(fragment), text, "the balloon's text")
        # On a loaded machine a click can reach the balloon before it takes input: a balloon
        # still standing after 3 s is clicked again, up to five clicks, the last two given 10 s.
        clicks = 5
        for attempt in range(clicks):
            self.display.click_in(balloon, 24, balloon["height"] - 12)
            try:
                wait_until(lambda: not self.display.balloons(),
                           10 if attempt >= clicks - 2 else 3, "the clicked balloon to close")
                break
            except Timeout:
                if attempt == clicks - 1:
                    raise
        return balloon

    def answer_box(self, timeout=60, shot=None):
        """Waits for the watcher's message box (titled with its application title) and
        presses Return in it: Yes in a confirmation box, OK in a message box."""
        box = self.display.find_window(BOX_TITLE, timeout, "the watcher's message box")
        if shot:
            self.display.screenshot(shot, box)
        self.display.answer_box(box)
        wait_until(lambda: not self.display.visible_windows(BOX_TITLE), 10,
                   "the answered box to close")
        return box

    def agent_window(self, timeout=60):
        return self.display.find_window(AGENT_CAPTION, timeout, "the agent's window")

    def press_install(self):
        self.display.click_in(self.agent_window(), *INSTALL_BUTTON)

    def open_settings_window(self):
        """Double-clicks the tray icon and opens the settings area of the watcher's window;
        the window's place and size."""
        x, y = self.display.tray_icon_centre()
        self.display.double_click(x, y)
        watcher = self.display.find_window(WATCHER_CAPTION, 30, "the watcher's window")
        for _ in range(3):
            # A window just mapped may not take a click yet: try again while it stays closed.
            self.display.click_in(watcher, *SETTINGS_BUTTON)
            try:
                return wait_until(
                    lambda: next((w for w in self.display.visible_windows(WATCHER_CAPTION)
                                  if w["height"] == EXPANDED_HEIGHT), None),
                    3, "the settings area to open")
            except Timeout:
                self.display.screenshot(screenshot_name(self, "settings-not-open"))
        self.fail("the settings area did not open")

    def kill_agents(self):
        for pid in self.inst.agent_pids():
            kill_pid(pid)

    # --- checks --------------------------------------------------------------------------

    def assert_product_is(self, tree, marked_version):
        """The product folder holds exactly the given files, byte for byte, with its own
        descriptor marked as installed by this system."""
        found = read_product(self.inst.product)
        expected = dict(tree)
        expected["Verzio.txt"] = f"Kormalva Verzio=_{marked_version}\r\n".encode()
        self.assertEqual(sorted(found), sorted(expected))
        for rel, data in expected.items():
            self.assertTrue(found[rel] == data, f"{rel} differs from the published version")
        self.assertTrue(os.access(os.path.join(self.inst.product, "Kormalva"), os.X_OK),
                        "the product's executable lost its executable bit")
        self.assertEqual(updater_leftovers(self.inst.product), [],
                         "the install left a journal in the product folder")

    def assert_holds_old_version(self, contents, what, only=True):
        """Every file of the old version, byte for byte, in contents (a backup's files or a
        restored folder's); with only, no other file."""
        if only:
            self.assertEqual(sorted(contents), sorted(self.old_tree), what)
        for rel, data in sorted(self.old_tree.items()):
            self.assertIn(rel, contents, f"{what} lacks {rel}")
            self.assertTrue(contents[rel] == data, f"{rel} in {what} is not the old version")

    def assert_log_in_order(self, *texts):
        lines = self.inst.log_lines()
        position = 0
        for text in texts:
            for index in range(position, len(lines)):
                if lines[index].startswith(text):
                    position = index + 1
                    break
            else:
                self.fail(f'log line "{text}" missing or out of order in:\n' + "\n".join(lines))


def screenshot_name(case, name):
    return os.path.join(case.artifacts, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".png")
