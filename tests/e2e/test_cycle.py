"""Whole update cycles with the real watcher and agent, a real web server and a product drive:
install (mode 3), download only (mode 2), and the replacement of both programs."""

import os
import unittest
import zipfile

from harness import ocr
from harness.case import (NEW_PRODUCT, OLD_PRODUCT, OWN_VERSION, E2ECase, archive_name,
                          screenshot_name)
from harness.install import AGENT, WATCHER, WATCHER_CAPTION
from harness.processes import process_args, wait_until
from harness.release import read_product


def zip_contents(path):
    """Relative path -> bytes of the files of an archive, after Python's own CRC check."""
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            raise AssertionError(f"{path}: entry {bad} fails its CRC")
        return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}


class UpdateCycleTest(E2ECase):
    def test_mode3_install_from_balloon(self):
        """First start, a check that finds a newer product, the balloon clicked, the agent's
        start button pressed: the new version is installed and the old one backed up."""
        self.prepare_machine()
        self.publish()
        self.serve()
        self.inst.start_watcher("rejtve")

        self.wait_settings("ÚjVerzió", "van")
        settings = self.inst.settings()
        self.assertEqual(settings["UzemMod"], "3")
        self.assertEqual(settings["KormalvaKonyvtar"], self.inst.drive_root)
        self.assertEqual(self.inst.cached_descriptor("Kormalva Verzio"), NEW_PRODUCT)
        self.click_balloon(shot=screenshot_name(self, "offer-balloon"),
                           says=(f"frissites {NEW_PRODUCT}", "telepiteshez"))

        window = self.agent_window()
        self.display.screenshot(screenshot_name(self, "agent-window"), window)
        self.wait_log("Telepítési engedély kérése...")
        self.press_install()

        self.wait_installed(NEW_PRODUCT)
        self.inst.wait_agents_gone(30)
        self.assert_log_in_order("Engedély megadva", "letöltés indul - " +
                                 archive_name(NEW_PRODUCT), "Előző KorMalva verzió mentése.",
                                 "Kicsomagolás sikerült: ", "Telepítés sikeresen befejeződött",
                                 "Letöltő kilép")
        self.assert_product_is(self.new_tree, NEW_PRODUCT)
        backup = self.inst.path("Archiv", "ElozoMentes", f"ElozoMentes{OLD_PRODUCT}.zip")
        self.assertEqual(self.inst.backups(), [os.path.basename(backup)])
        self.assert_holds_old_version(zip_contents(backup), "the backup")

        # The success balloon, then the watcher's window with both version labels.
        self.click_balloon(shot=screenshot_name(self, "installed-balloon"),
                           says=("sikeresen", NEW_PRODUCT))
        self.show_watcher_window()
        self.assert_labels(installed=f"{NEW_PRODUCT} +", offered=NEW_PRODUCT)

    def test_mode2_download_only(self):
        """Mode 2: the balloon's offer downloads the archive into LeoltesekHelye + KM +
        version and backs the product up; the product stays as it was."""
        self.prepare_machine()
        downloads = os.path.join(self.inst.root, "Letoltesek") + "/"
        os.makedirs(downloads)
        self.first_start(UzemMod="2", LeoltesekHelye=downloads)
        self.publish()
        self.serve()
        self.inst.start_watcher("rejtve")

        self.wait_settings("ÚjVerzió", "van")
        self.click_balloon()
        self.wait_settings("ÚjVerzió", "nincs", timeout=120)
        self.inst.wait_agents_gone(30)

        archive = os.path.join(downloads, "KM" + NEW_PRODUCT, archive_name(NEW_PRODUCT))
        with open(os.path.join(self.release_dir, archive_name(NEW_PRODUCT)), "rb") as f:
            published = f.read()
        with open(archive, "rb") as f:
            self.assertTrue(f.read() == published, "the downloaded archive differs")
        self.assert_log_in_order("Előző KorMalva verzió mentése.",
                                 "Letöltés sikeresen befejeződött")
        self.assertEqual(read_product(self.inst.product), self.old_tree)
        self.assert_holds_old_version(zip_contents(self.inst.path(
            "Archiv", "ElozoMentes", f"ElozoMentes{OLD_PRODUCT}.zip")), "the backup")

    def test_new_agent_and_watcher_replace_each_other(self):
        """A descriptor with a newer agent, a newer watcher and a newer product: the watcher
        puts the new agent in place, the agent puts the new watcher in place and starts it
        with the restart argument, and the new watcher takes up the product news."""
        self.prepare_machine()
        self.first_start()
        newer = bump(OWN_VERSION)
        new_agent = self.distinct_copy(AGENT, newer)
        new_watcher = self.distinct_copy(WATCHER, newer)
        self.publish(agent=newer, watcher=newer, agent_file=new_agent,
                     watcher_file=new_watcher)
        self.serve()
        first_watcher = self.inst.start_watcher("rejtve")

        # The agent is replaced by the watcher, then the watcher by the agent.
        wait_until(lambda: same_bytes(self.inst.path(AGENT), new_agent), 90,
                   "the new agent in the exe folder")
        self.wait_settings("ÚjLetolto", "nincs")
        first_watcher.wait(90)
        wait_until(lambda: same_bytes(self.inst.path(WATCHER), new_watcher), 90,
                   "the new watcher in the exe folder")
        restarted = wait_until(lambda: self.inst.watcher_pids(), 30, "the new watcher to run")
        self.assertEqual(process_args(restarted[0])[1:], ["rejtve restart"])
        self.assertEqual(self.inst.settings()["ÚjFigyelo"], "nincs")
        self.assert_log_in_order("letöltés indul - " + AGENT, "letöltés indul - " + WATCHER)

        # The new watcher takes up the product news at once: its balloon offers the install.
        self.click_balloon(timeout=90)
        self.agent_window()
        self.assertTrue(os.access(self.inst.path(AGENT), os.X_OK))
        self.assertTrue(os.access(self.inst.path(WATCHER), os.X_OK))

    # --- helpers -------------------------------------------------------------------------

    def distinct_copy(self, name, version):
        """The built program with bytes appended: still runnable, but with its own bytes."""
        path = os.path.join(self.inst.root, "maker-work", "programs", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(os.path.join(self.inst.bin_dir, name), "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data + f"\nKorMalva {name} {version}\n".encode())
        os.chmod(path, 0o755)
        return path

    def show_watcher_window(self):
        """Double-clicks the tray icon, which shows the watcher's window."""
        x, y = self.display.tray_icon_centre()
        self.display.double_click(x, y)
        return self.display.find_window(WATCHER_CAPTION, 30, "the watcher's window")

    def assert_labels(self, installed, offered):
        window = self.display.find_window(WATCHER_CAPTION, 30)
        shot = self.display.screenshot(screenshot_name(self, "watcher-window"), window)
        if not ocr.available():
            self.skipTest("tesseract is not installed: the labels cannot be read")
        self.assertEqual(ocr.read_text(shot, 126, 3, 78, 17), installed)
        self.assertEqual(ocr.read_text(shot, 126, 23, 78, 17), offered)


class NoTrayCycleTest(E2ECase):
    # Without a tray host the watcher asks in message boxes instead of balloons.
    TRAY = False

    def test_mode3_install_from_confirmation_box(self):
        self.prepare_machine()
        self.publish()
        self.serve()
        self.inst.start_watcher("rejtve")

        self.wait_settings("ÚjVerzió", "van")
        self.answer_box(shot=screenshot_name(self, "confirmation-box"))
        self.wait_log("Telepítési engedély kérése...")
        self.press_install()
        self.wait_installed(NEW_PRODUCT)
        self.answer_box(shot=screenshot_name(self, "installed-box"))
        self.inst.wait_agents_gone(30)
        self.assert_product_is(self.new_tree, NEW_PRODUCT)
        self.assertEqual(self.inst.backups(), [f"ElozoMentes{OLD_PRODUCT}.zip"])


def bump(version):
    major, minor, release = version.split(".")
    return f"{major}.{minor}.{int(release) + 1}"


def same_bytes(path, other):
    try:
        with open(path, "rb") as a, open(other, "rb") as b:
            return a.read() == b.read()
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
