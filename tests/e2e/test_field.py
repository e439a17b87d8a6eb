"""The update cycle in the field: the product on a network drive (sshfs over a loopback sshd),
and the programs run by an ordinary account on a shared install. In both the product in use
holds the install back until it is let go."""

import os
import subprocess
import time
import unittest

from harness import ocr
from harness.case import NEW_PRODUCT, OLD_PRODUCT, E2ECase, archive_name, screenshot_name
from harness.network_drive import SshfsMount, SshServer, sshfs_refusal
from harness.processes import kill_pid, wait_until
from test_cycle import zip_contents

SHORT_MOUNT_POINT = "/mnt"
# The product drive list of the settings window (left, top, width, height in the window).
DRIVE_LIST = (93, 236, 110, 20)
# Pressing the start button over this many polls ("Idozites" is 2 s) must start nothing.
BLOCKED_PRESSES = 3


def holds(pid, path):
    """Whether the process runs the file or holds it open."""
    try:
        links = [os.readlink(f"/proc/{pid}/exe")]
        links += [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    except OSError:
        return False
    return path in links


def uid_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


class FieldCase(E2ECase):
    def assert_blocked_while(self, what):
        """The start button, pressed over several polls, starts nothing."""
        for _ in range(BLOCKED_PRESSES):
            self.press_install()
            time.sleep(1.0)
        self.assertFalse(self.inst.log_has("Engedély megadva"),
                         f"the install started while {what}")

    def press_until_accepted(self):
        """Presses the start button until the agent takes it; the seconds it took."""
        released = time.monotonic()

        def accepted():
            self.press_install()
            return self.inst.log_has("Engedély megadva")

        wait_until(accepted, 20, "the start button to be enabled after the product was let go",
                   interval=0.3)
        return time.monotonic() - released

    def assert_installed_with_backup(self):
        self.wait_installed(NEW_PRODUCT)
        self.inst.wait_agents_gone(30)
        self.assert_log_in_order("Engedély megadva", "letöltés indul - " +
                                 archive_name(NEW_PRODUCT), "Előző KorMalva verzió mentése.",
                                 "Kicsomagolás sikerült: ", "Telepítés sikeresen befejeződött")
        self.assert_product_is(self.new_tree, NEW_PRODUCT)
        backup = self.inst.path("Archiv", "ElozoMentes", f"ElozoMentes{OLD_PRODUCT}.zip")
        self.assertEqual(self.inst.backups(), [os.path.basename(backup)])
        self.assert_holds_old_version(zip_contents(backup), "the backup")


class NetworkDriveTest(FieldCase):
    # The watcher's window opens its settings area downwards from where it was centred.
    SCREEN = "1280x1024x24"

    def setUp(self):
        refusal = sshfs_refusal()
        if refusal:
            print("skipped:", refusal)
            self.skipTest(f"no sshfs drive on this machine: {refusal}")
        super().setUp()
        self.ssh = SshServer(os.path.join(self.inst.root, "ssh"),
                             os.path.join(self.artifacts, "sshd.log")).start()
        # Runs before the installation's own clean-up: the programs end before the drive goes.
        self.addCleanup(self._stop_drive)
        self.inst.mount = SshfsMount(self.ssh, self.inst.drive)
        # Mounted only in the programs' namespace, where a short root also fits the drive list.
        if os.path.isdir(SHORT_MOUNT_POINT):
            self.inst.mount_point = SHORT_MOUNT_POINT
        refusal = self.inst.mount.probe(self.inst.mount_point)
        if refusal:
            print("skipped:", refusal)
            self.skipTest(f"the machine refuses FUSE: {refusal}")
        self.holders = []

    def _stop_drive(self):
        for holder in self.holders:
            holder.kill()
            holder.wait()
        self.inst.stop_all()
        self.ssh.stop()

    def in_namespace(self, watcher, *command):
        """Runs a command in the watcher's mount namespace, where the drive is mounted."""
        process = subprocess.Popen(["nsenter", "-t", str(watcher.pid), "-m", "--", *command],
                                   stdin=subprocess.DEVNULL)
        self.holders.append(process)
        return process

    def test_network_drive_install(self):
        """The drive scan offers the sshfs drive, the whole mode-3 cycle installs onto it, and
        the product running from it or held open through it blocks the install until both
        have let go."""
        self.prepare_machine()
        self.publish()
        self.serve()
        watcher = self.inst.start_watcher("rejtve")

        self.wait_settings("ÚjVerzió", "van")
        settings = self.inst.settings()
        self.assertEqual(settings["KormalvaKonyvtar"], self.inst.drive_root,
                         "the first start did not pick the network drive")
        self.assertEqual(settings["UzemMod"], "3")
        mountinfo = subprocess.run(["nsenter", "-t", str(watcher.pid), "-m", "--", "cat",
                                    "/proc/self/mountinfo"], capture_output=True, text=True,
                                   check=True).stdout
        self.assertIn(f" {self.inst.mount_point} ", next(
            line for line in mountinfo.splitlines() if " - fuse.sshfs " in line))

        executable = os.path.join(self.inst.mount_point, "Kormalva", "Kormalva")
        running = self.in_namespace(watcher, executable, "600")
        held_open = self.in_namespace(watcher, "sh", "-c", 'exec 3<"$0"; exec sleep 600',
                                      executable)
        for holder in (running, held_open):
            wait_until(lambda: holds(holder.pid, executable), 20,
                       "the holders to take the product's executable through the mount")

        self.click_balloon()
        window = self.agent_window()
        self.wait_log("Telepítési engedély kérése...")
        self.assert_blocked_while("the product ran from the network drive")
        self.display.screenshot(screenshot_name(self, "agent-product-in-use"), window)

        running.kill()
        running.wait()
        self.assert_blocked_while("a process held the executable open through the mount")
        held_open.kill()
        held_open.wait()
        enabled_after = self.press_until_accepted()
        self.assert_installed_with_backup()
        print(f"start button enabled {enabled_after:.1f} s after the last holder let go")

        # The settings window lists the network drive as the product's place.
        self.click_balloon()
        window = self.open_settings_window()
        shot = self.display.screenshot(screenshot_name(self, "settings-window"), window)
        if not ocr.available():
            self.skipTest("tesseract is not installed: the drive list cannot be read")
        shown = ocr.read_text(shot, *DRIVE_LIST)
        # The OCR model takes a lone leading '/' for a letter at times; the rest must be there.
        self.assertIn(self.inst.drive_root[1:], shown, "the drive list shows another drive")


class OrdinaryUserTest(FieldCase):
    ORDINARY_USER = True

    def test_shared_install_as_ordinary_user(self):
        """An ordinary account installs onto a product folder that another account owns and
        shares through a group; the product running under that other account blocks the
        install until it exits."""
        self.prepare_machine()
        self.publish()
        self.serve()
        accounts = self.inst.accounts
        self.inst.start_watcher("rejtve")

        self.wait_settings("ÚjVerzió", "van")
        self.assertEqual(self.inst.settings()["KormalvaKonyvtar"], self.inst.drive_root)
        product = subprocess.Popen([*accounts.as_owner(),
                                    os.path.join(self.inst.product, "Kormalva"), "600"])
        self.addCleanup(kill_pid, product.pid)
        wait_until(lambda: uid_of(product.pid) == accounts.owner and
                   holds(product.pid, os.path.join(self.inst.product, "Kormalva")), 20,
                   "the product to run under the owner account")

        self.click_balloon()
        self.agent_window()
        self.wait_log("Telepítési engedély kérése...")
        for pid in self.inst.watcher_pids() + self.inst.agent_pids():
            self.assertEqual(uid_of(pid), accounts.user, "a program does not run as the user")
        self.assert_blocked_while("another account ran the product")

        product.kill()
        product.wait()
        enabled_after = self.press_until_accepted()
        self.assert_installed_with_backup()
        print(f"start button enabled {enabled_after:.1f} s after the product ended")


if __name__ == "__main__":
    unittest.main()
