"""What a user sees, photographed under Xvfb with a real tray host: the tray icon, the offer
balloon (then clicked), the agent's window and the watcher's expanded settings window. Each
picture is kept in the build tree and must not be blank."""

import os
import unittest

from harness.case import E2ECase, screenshot_name
from harness.display import distinct_colours
from harness.processes import wait_until


class VisualTest(E2ECase):
    # The watcher's window opens its settings area downwards from where it was centred.
    SCREEN = "1280x1024x24"

    def assert_not_blank(self, path, at_least):
        colours = distinct_colours(path)
        self.assertGreaterEqual(colours, at_least, f"{path} looks blank ({colours} colours)")

    def test_tray_balloon_agent_and_settings_windows(self):
        self.prepare_machine()
        self.publish()
        self.serve()
        self.inst.start_watcher("rejtve")

        panel = wait_until(lambda: (p := self.display.tray_panel()) and p["width"] > 2 and p,
                           60, "the tray icon in the tray host")
        tray = screenshot_name(self, "tray-icon")
        # The tray host shows the icon's place before the icon is painted into it.
        wait_until(lambda: distinct_colours(self.display.screenshot(tray, panel)) >= 3, 30,
                   "the tray icon to be painted")
        self.assert_not_blank(tray, 3)

        balloon_shot = screenshot_name(self, "balloon")
        balloon = self.click_balloon(shot=balloon_shot)
        self.display.run("convert", balloon_shot, "-crop",
                         f"{balloon['width']}x{balloon['height']}+{balloon['x']}+{balloon['y']}",
                         "+repage", balloon_shot)
        self.assert_not_blank(balloon_shot, 16)

        agent = self.agent_window()
        self.wait_log("Telepítési engedély kérése...")
        agent_shot = self.display.screenshot(screenshot_name(self, "agent-window"), agent)
        self.assert_not_blank(agent_shot, 16)

        # The agent brings its window to the front at every poll: end it, so that it does
        # not cover the watcher's window.
        self.kill_agents()
        self.inst.wait_agents_gone(10)
        expanded = self.open_settings_window()
        settings_shot = self.display.screenshot(screenshot_name(self, "settings-window"),
                                                expanded)
        self.assert_not_blank(settings_shot, 16)
        self.display.screenshot(screenshot_name(self, "desktop"))
        print("screenshots in", os.path.dirname(settings_shot))


if __name__ == "__main__":
    unittest.main()
