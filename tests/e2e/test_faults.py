"""Faults along the update cycle with the real programs: the server down, a tampered archive,
the product in use until it exits, and an agent killed in the middle of unpacking."""

import os
import random
import subprocess
import time
import unittest

from harness.case import NEW_PRODUCT, OLD_PRODUCT, E2ECase, archive_name, screenshot_name
from harness.processes import Timeout, wait_until
from harness.release import product_files, read_product, read_tree, write_product, zip_in_order
from test_cycle import zip_contents


class FaultTest(E2ECase):
    def test_server_down(self):
        """No web server: the check fails with its log line and error notification, the
        descriptor of the previous check stays, and nothing is marked as new."""
        self.prepare_machine()
        with open(self.inst.path("Verzio.txt"), "rb") as f:
            previous = f.read()
        self.inst.start_watcher("rejtve")

        self.wait_log("Hiba a Verzio.txt letöltése közben: ")
        self.inst.wait_agents_gone(30, "the agent to close after the failed check")
        self.click_balloon(shot=screenshot_name(self, "error-balloon"), says=("hiba",))
        with open(self.inst.path("Verzio.txt"), "rb") as f:
            self.assertEqual(f.read(), previous)
        self.assertEqual(self.inst.settings()["ÚjVerzió"], "nincs")
        self.assertEqual(read_product(self.inst.product), self.old_tree)

    def test_tampered_archive(self):
        """An archive changed after signing is refused and deleted before anything is backed
        up or unpacked; the product news stays pending."""
        self.prepare_machine()
        self.publish()
        served = os.path.join(self.release_dir, archive_name(NEW_PRODUCT))
        with open(served, "r+b") as f:
            f.seek(os.path.getsize(served) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x5A]))
        self.serve()
        self.inst.start_watcher("rejtve")
        self.wait_settings("ÚjVerzió", "van")
        self.click_balloon()
        self.wait_log("Telepítési engedély kérése...")
        self.press_install()

        self.wait_log("Hiba az új verzió letöltése közben: ")
        self.assertEqual(read_product(self.inst.product), self.old_tree)
        self.assertEqual(self.inst.backups(), [])
        download = self.inst.path("Archiv", "KM" + NEW_PRODUCT, archive_name(NEW_PRODUCT))
        self.assertFalse(os.path.exists(download), "the refused archive was left on disk")
        self.assertFalse(self.inst.log_has("Kicsomagolás sikerült"))
        self.click_balloon(shot=screenshot_name(self, "failure-balloon"))
        self.assertEqual(self.inst.settings()["ÚjVerzió"], "van")

    def test_product_in_use_until_it_exits(self):
        """While the product runs the start button is disabled; once it has exited the
        button is enabled at the next poll and the install goes through."""
        self.prepare_machine()
        self.publish()
        self.serve()
        product = subprocess.Popen([os.path.join(self.inst.product, "Kormalva"), "600"])
        self.addCleanup(product.kill)
        self.inst.start_watcher("rejtve")
        self.wait_settings("ÚjVerzió", "van")
        self.click_balloon()
        window = self.agent_window()
        self.wait_log("Telepítési engedély kérése...")

        # Pressed while the product runs, over more than one poll: nothing starts.
        for _ in range(3):
            self.press_install()
            time.sleep(1.0)
        self.display.screenshot(screenshot_name(self, "agent-product-in-use"), window)
        self.assertFalse(self.inst.log_has("Engedély megadva"))

        product.kill()
        product.wait()
        exited = time.monotonic()

        def accepted():
            self.press_install()
            return self.inst.log_has("Engedély megadva")

        wait_until(accepted, 20, "the start button to be enabled after the product ended",
                   interval=0.3)
        enabled_after = time.monotonic() - exited
        self.wait_installed(NEW_PRODUCT)
        self.assert_product_is(self.new_tree, NEW_PRODUCT)
        print(f"start button enabled {enabled_after:.1f} s after the product ended")

    def test_agent_killed_while_unpacking(self):
        """SIGKILL in the middle of unpacking: the product folder still holds the old version
        exactly, the backup is whole, and the next cycle's agent removes the half-unpacked
        journal and installs the new version cleanly."""
        self.prepare_machine()
        files = product_files(NEW_PRODUCT)
        rng = random.Random(7)
        for index in range(40):
            files[f"adat/nagy/resz{index:02}.dat"] = rng.randbytes(1_500_000)
        tree = os.path.join(self.inst.root, "maker-work", "tree")
        write_product(tree, NEW_PRODUCT, files)
        new_tree = read_tree(tree)
        # A small new file first, so that its arrival tells that unpacking has begun.
        order = ["adat/uj/bovites.dat"] + sorted(n for n in new_tree if n != "adat/uj/bovites.dat")
        archive = zip_in_order(
            [(n, new_tree[n], 0o755 if n == "Kormalva" else 0o644) for n in order],
            os.path.join(self.inst.root, "maker-work", archive_name(NEW_PRODUCT)))
        self.publish(archive=archive)
        self.serve()
        watcher = self.inst.start_watcher("rejtve")
        self.wait_settings("ÚjVerzió", "van")
        self.click_balloon()
        self.wait_log("Telepítési engedély kérése...")
        self.press_install()

        # The new version is unpacked beside the product folder before it takes its place.
        journal = os.path.join(os.path.dirname(self.inst.product), ".Kormalva.telepites")
        marker = os.path.join(journal, "uj", "adat", "uj", "bovites.dat")
        wait_until(lambda: os.path.exists(marker), 120, "unpacking to begin", interval=0.005)
        self.kill_agents()
        self.inst.wait_agents_gone(10, "the killed agent to go")
        self.assertFalse(self.inst.log_has("Kicsomagolás sikerült"),
                         "unpacking ended before the agent was killed")
        self.assertEqual(read_product(self.inst.product), self.old_tree,
                         "the killed unpack touched the product folder")

        backup = self.inst.path("Archiv", "ElozoMentes", f"ElozoMentes{OLD_PRODUCT}.zip")
        self.assert_holds_old_version(zip_contents(backup), "the backup")
        kmzip = os.path.join(self.inst.bin_dir, "kmzip")
        subprocess.run([kmzip, "test", backup], check=True, capture_output=True)

        # The next cycle: a new watcher start takes up the pending news and installs.
        watcher.kill()
        watcher.wait()
        self.inst.start_watcher("rejtve")
        self.click_balloon()
        self.wait_log("Telepítési engedély kérése...")
        try:
            self.press_install()
            self.wait_installed(NEW_PRODUCT)
        except Timeout:
            self.fail("the second install did not finish: " + repr(self.inst.log_lines()[-8:]))
        leftovers = sorted(set(read_product(self.inst.product)) - set(new_tree) - {"Verzio.txt"})
        self.assertEqual(leftovers, [], "files left in the product folder by the killed run")
        self.assert_product_is(new_tree, NEW_PRODUCT)
        self.assertEqual(self.inst.backups(),
                         [f"ElozoMentes{OLD_PRODUCT}.zip", f"ElozoMentes{OLD_PRODUCT}_1.zip"])


if __name__ == "__main__":
    unittest.main()
