"""One full update cycle with the real programs, for scripts/demo: a fresh maker key, product
version 1 installed on a demo product drive, version 2 published with kmkiado and served on
127.0.0.1, and the watcher taken through check, offer, install and success notice, with the
prompts answered automatically. Everything lives in the given working folder."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.display import Display  # noqa: E402
from harness.install import AGENT, AGENT_CAPTION, WATCHER, WATCHER_CAPTION  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from harness.processes import kill_pid, pids_running_from, stop_popen, wait_until  # noqa: E402
from harness.release import (Maker, free_port, read_product, read_tree,  # noqa: E402
                             updater_leftovers, write_product, zip_with_info_zip)
from harness.texts import read_lines, read_settings, write_settings, write_text_lines  # noqa: E402

OLD, NEW = "1.0.0", "2.0.0"
BOX_TITLE = "KorMalvaFigyelo"
INSTALL_BUTTON = (160 + 49, 112 + 12)
SETTINGS_BUTTON = (208 + 48, 28 + 12)


def say(text):
    print(f"demo: {text}", flush=True)


class Demo:
    def __init__(self, bin_dir, work, version, headless):
        self.bin_dir = bin_dir
        self.work = work
        self.version = version
        self.headless = headless or not os.environ.get("DISPLAY")
        self.exe = os.path.join(work, "exe")
        self.drive = os.path.join(work, "drive")
        self.mount_point = os.path.join(work, "mnt")
        self.runtime = os.path.join(work, "runtime")
        self.shots = os.path.join(work, "screenshots")
        self.product = os.path.join(self.drive, "Kormalva")
        self.display = None
        self.server = None
        self.watcher = None
        self.screens = []

    # --- set-up --------------------------------------------------------------------------

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        for folder in (self.exe, self.drive, self.mount_point, self.shots):
            os.makedirs(folder)
        os.mkdir(self.runtime, 0o700)
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs)

        maker = Maker(self.bin_dir, os.path.join(self.work, "maker"))
        say(f"fresh maker key: {maker.public_key}")
        port = free_port()
        self.base_url = f"http://127.0.0.1:{port}/kormalva/"
        tree = os.path.join(self.work, "maker", "KorMalva-" + NEW)
        write_product(tree, NEW)
        self.new_tree = read_tree(tree)
        archive = zip_with_info_zip(tree, os.path.join(self.work, "maker", "KorMalva200.zip"))
        # The maker's copy of the version the demo drive runs: the release carries a delta
        # from it, and the agent's log shows what the delta saved.
        previous = os.path.join(self.work, "maker", "KorMalva-" + OLD)
        write_product(previous, OLD)
        web = os.path.join(self.work, "web")
        message = "Üdvözöljük a KorMalva frissítőben!"
        maker.release(os.path.join(web, "kormalva"), self.base_url, NEW, archive,
                      self.version, os.path.join(self.bin_dir, AGENT), self.version,
                      os.path.join(self.bin_dir, WATCHER), message=message,
                      product_message=f"Megérkezett a KorMalva {NEW}: kattintson a telepítéshez!",
                      previous=[previous])
        say(f"release {NEW} published with kmkiado in {web}/kormalva, with a delta from {OLD}")
        self.server = Nginx(web, port, os.path.join(self.logs, "server")).start()
        say(f"web server: {self.base_url}")

        write_product(self.product, OLD)
        self.old_tree = read_product(self.product)
        for name in (AGENT, WATCHER):
            shutil.copy2(os.path.join(self.bin_dir, name), os.path.join(self.exe, name))
        shutil.copy(maker.public_key, os.path.join(self.exe, "KMkiado.pub"))
        write_text_lines(os.path.join(self.exe, "Verzio.txt"), [
            f"Kormalva Verzio={OLD}", f"kormalva Cim={self.base_url}KorMalva100.zip",
            f"Figyelo Verzio={self.version}", f"Figyelo Cim={self.base_url}{WATCHER}",
            f"Letolto Verzio={self.version}", f"Letolto Cim={self.base_url}{AGENT}",
            f"Szöveges Üzenet={message}", "Kormalva Üzenet="])
        settings = {"FrissitoCim": self.base_url}
        if not self.headless:
            # A desktop's own notifications cannot be clicked by a script: ask in boxes.
            settings["LuffiKell"] = "nincs"
        write_settings(os.path.join(self.exe, "KMfigyelo.ini"), {"KMFIGYELO": settings})
        say(f"product {OLD} installed in {self.product}; programs in {self.exe}")

    def start_display(self):
        if self.headless:
            self.display = Display(self.logs, tray=True).start()
            say(f"no display: running under Xvfb {self.display.name} with the trayer tray host")
        else:
            self.display = Display(self.logs, tray=False)
            self.display.name = os.environ["DISPLAY"]
            say(f"using your display {self.display.name}; the prompts are answered for you")

    def start_watcher(self):
        env = self.display.env()
        env["XDG_RUNTIME_DIR"] = self.runtime
        command = ["unshare", "-m", "--propagation", "private"]
        if os.geteuid() != 0:
            command.insert(1, "-r")
        self.watcher_log = open(os.path.join(self.logs, "programs.log"), "ab")
        self.watcher = subprocess.Popen(
            command + ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"',
                       "sh", self.drive, self.mount_point, os.path.join(self.exe, WATCHER), "rejtve"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.watcher_log,
            stderr=subprocess.STDOUT, start_new_session=True)
        say(f"watcher started hidden (\"rejtve\"); product drive {self.mount_point}/ "
            "mounted in a private mount namespace")

    # --- the cycle -----------------------------------------------------------------------

    def settings(self):
        return read_settings(os.path.join(self.exe, "KMfigyelo.ini")).get("KMFIGYELO", {})

    def shot(self, name, info=None):
        path = os.path.join(self.shots, name + ".png")
        self.display.screenshot(path, info)
        self.screens.append(path)
        return path

    def answer(self, what):
        """Clicks the watcher's balloon, or presses Return in its message box."""
        def prompt():
            # Under Xvfb the tray host shows balloons; on a desktop the demo asks for boxes.
            if self.headless:
                return next((("balloon", b) for b in self.display.balloons()), None)
            return next((("box", b) for b in self.display.visible_windows(BOX_TITLE)), None)

        kind, info = wait_until(prompt, 120, what)
        # A box is photographed alone: on a desktop the rest of the screen is the user's.
        self.shot(what.replace(" ", "-"), info if kind == "box" else None)
        if kind == "balloon":
            self.display.click_in(info, 24, info["height"] - 12)
        else:
            self.display.answer_box(info)
        say(f"{what}: answered ({kind})")

    def run(self):
        wait_until(lambda: self.settings().get("ÚjVerzió") == "van", 120,
                   "the check to find the new version")
        say(f"the check found KorMalva {NEW}")
        self.answer("offer")
        agent = self.display.find_window(AGENT_CAPTION, 60, "the agent's window")
        time.sleep(1)
        self.shot("agent-window", agent)
        self.display.click_in(agent, *INSTALL_BUTTON)
        say("pressed \"Telepítés indítása\"")
        wait_until(lambda: self.settings().get("ÚjVerzió") == "nincs", 300,
                   "the install to finish")
        self.answer("success")
        if self.headless:
            self.show_settings_window()

    def show_settings_window(self):
        panel = self.display.tray_panel()
        self.display.double_click(panel["x"] + panel["width"] // 2, panel["y"] + 16)
        window = self.display.find_window(WATCHER_CAPTION, 30, "the watcher's window")
        self.display.click_in(window, *SETTINGS_BUTTON)
        expanded = wait_until(lambda: next(
            (w for w in self.display.visible_windows(WATCHER_CAPTION) if w["height"] > 400),
            None), 30, "the settings area")
        time.sleep(0.5)
        self.shot("settings-window", expanded)

    def verify(self):
        found = read_product(self.product)
        expected = dict(self.new_tree)
        expected["Verzio.txt"] = f"Kormalva Verzio=_{NEW}\r\n".encode()
        backup = os.path.join(self.exe, "Archiv", "ElozoMentes", f"ElozoMentes{OLD}.zip")
        if found != expected:
            raise SystemExit("demo: FAILED: the product folder does not hold version " + NEW)
        if updater_leftovers(self.product):
            raise SystemExit("demo: FAILED: the install left a journal in the product folder")
        if not os.path.exists(backup):
            raise SystemExit("demo: FAILED: no backup of version " + OLD)
        if not self.delta_line():
            raise SystemExit(f"demo: FAILED: the agent did not use the delta from {OLD}")
        return backup

    def delta_line(self):
        log = os.path.join(self.exe, "Archiv", "Logolas.log")
        return next((line for line in read_lines(log) if "Különbségfájl használva" in line), None)

    def report(self, backup):
        log = os.path.join(self.exe, "Archiv", "Logolas.log")
        print("\n----- the agent's log (" + log + ") -----")
        for line in read_lines(log):
            print(line)
        print("-----\n")
        say("screenshots:")
        for path in self.screens:
            print("   " + path)
        say(f"backup of {OLD}: {backup}")
        say(f"the delta from {OLD}, as the agent logged it: {self.delta_line()}")
        say(f"installed descriptor: {read_lines(os.path.join(self.product, 'Verzio.txt'))}")
        say(f"OK: the product in {self.product} was updated from {OLD} to {NEW}, byte for byte")

    def cleanup(self):
        if self.watcher is not None:
            stop_popen(self.watcher, grace=1.0)
        for pid in pids_running_from(self.exe):
            kill_pid(pid)
        if self.server is not None:
            self.server.stop()
        if self.display is not None and self.headless:
            self.display.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--headless", action="store_true")
    args = parser.parse_args()
    # The harness finds the stand-in product there, as it does in the tests.
    os.environ["KM_BIN_DIR"] = os.path.abspath(args.bin)
    demo = Demo(os.path.abspath(args.bin), os.path.abspath(args.work), args.version,
                args.headless)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        demo.prepare()
        demo.start_display()
        demo.start_watcher()
        demo.run()
        backup = demo.verify()
        demo.report(backup)
    finally:
        demo.cleanup()


if __name__ == "__main__":
    main()
