"""The main window, its menu and resources, the About box, and the ways out
of the program."""
import unittest

from harness import GuiTestCase

FILE_MENU = [
    ("&Load Image...", 32771, False),
    ("&Save Image...", 32773, False),
    ("", 0, True),
    ("&Decompress QLN...", 32772, False),
    ("&Compress && Save QLN...", 32774, False),
    ("", 0, True),
    ("E&xit", 105, False),
    ("", 0, True),
    ("&Open...", 32775, False),
    ("Compress with Se&ttings...", 32800, False),
    ("Ca&ncel Work", 32801, False),
]
VIEW_MENU = [
    ("&Fit to Window", 32820, False),
    ("&Actual Size", 32821, False),
    ("Zoom &In\tCtrl++", 32822, False),
    ("Zoom &Out\tCtrl+-", 32823, False),
    ("", 0, True),
    ("&Compare Compressed / Decoded\tTab", 32824, False),
    ("&Difference |a-b| x4\tD", 32825, False),
    ("", 0, True),
    ("Decode at &2x", 32826, False),
    ("Decode at &4x", 32827, False),
]
HELP_MENU = [("&About ...", 104, False)]

# (flags, key, command): Alt+"/", Alt+"?", Q and Escape as virtual keys; then
# the View menu's Ctrl with "+" and "-" (beside the digits, Shift too, and on
# the keypad), Tab and D.
ACCELERATORS = [[0x12, ord("/"), 104], [0x12, ord("?"), 104], [0x03, 0x51, 105],
                [0x03, 0x1B, 105], [0x0B, 0xBB, 32822], [0x0F, 0xBB, 32822],
                [0x0B, 0x6B, 32822], [0x0B, 0xBD, 32823], [0x0B, 0x6D, 32823],
                [0x03, 0x09, 32824], [0x03, 0x44, 32825]]

# (width, height, bits per pixel) of the three icon images, in order.
ICON_IMAGES = [(32, 32, 4), (16, 16, 4), (32, 32, 8)]


class MainWindowTest(GuiTestCase):

    def test_window_resources_and_about_box_then_q_ends_the_program(self):
        main = self.program.main
        with self.subTest("window"):
            self.assertEqual(("Quilloran", "QUILLORAN"), (main["title"], main["class"]))
            self.assertTrue(main["has_menu"], "the class's menu was not attached")
            # The caption and the menu bar sit between the window's top and its client area.
            self.assertGreater(main["client"][1] - main["window"][1], 30)

        with self.subTest("resources"):
            resources = self.session.resources()
            menu = [(popup["text"], [(i["text"], i["id"], i["separator"]) for i in popup["items"]])
                    for popup in resources["menu"]]
            self.assertEqual([("&File", FILE_MENU), ("&View", VIEW_MENU), ("&Help", HELP_MENU)], menu)
            self.assertEqual(ACCELERATORS, resources["accelerators"])
            group = resources["icon_group"]
            self.assertEqual(ICON_IMAGES, [(i["width"], i["height"], i["bits"]) for i in group])
            self.assertEqual(ICON_IMAGES, [tuple(i["image"]) for i in group])
            self.assertEqual({"icon_group": 1033, "menu": 1033, "accelerators": 1033,
                              "dialog": 1033}, resources["languages"])

        # Each way of opening the About box, with a way of closing it.
        for opening, closing in ((("key", "alt+slash"), "Return"),
                                 (("key", "alt+question"), "Escape"),
                                 (("menu", "h", "a"), "Return")):
            with self.subTest(opening=opening, closing=closing):
                if opening[0] == "key":
                    self.program.key(opening[1])
                else:
                    self.program.menu(*opening[1:])
                about = self.program.wait_window("About", "#32770")
                controls = [(c["class"].lower(), c["id"], c["text"]) for c in about["children"]]
                self.assertIn(("static", 0xFFFF, "Quilloran 1.0"), controls)
                self.assertIn(("button", 1, "OK"), controls)
                icons = [c for c in about["children"] if c["id"] == 2]
                self.assertEqual(1, len(icons))
                self.assertEqual(3, icons[0]["style"] & 0xF, "control 2 is not an icon")
                self.assertFalse(self.program.refresh_main()["enabled"], "the box is not modal")
                self.program.key(closing, window=about)
                self.program.wait_window_gone("About")
                self.assertIsNone(self.program.process.poll())
                self.assertTrue(self.program.refresh_main()["enabled"])

        self.program.key("q")
        self.assertEqual(0, self.program.wait_exit(30))

    def test_escape_file_exit_and_closing_the_window_end_with_status_zero(self):
        ways = (
            ("Escape", lambda p: p.key("Escape")),
            ("File > Exit", lambda p: p.menu("f", "x")),
            ("closing the window", lambda p: p.key("alt+F4")),
        )
        for name, leave in ways:
            with self.subTest(name):
                if self.program.process.poll() is not None:
                    self.program = self.start_program()
                leave(self.program)
                self.assertEqual(0, self.program.wait_exit(30), name)


if __name__ == "__main__":
    unittest.main()
