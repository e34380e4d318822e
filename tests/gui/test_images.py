"""Load Image and Save Image through the real dialogs: what the window
shows, what is written, and what survives failures."""
import contextlib
import os
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402
from harness import GuiTestCase, wait_until
from png_files import GREY, PALETTE, chunk, pattern_picture
from hostile_pngs import deflate_zeros, png_with


@contextlib.contextmanager
def unwritable_folder(path):
    """A folder in which no file can be created, not even by the superuser
    (who ignores permission bits): immutable while the block runs."""
    os.mkdir(path)
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i", path], check=True)
        undo = ["chattr", "-i", path]
    else:
        os.chmod(path, 0o555)
        undo = ["chmod", "755", path]
    try:
        yield path
    finally:
        subprocess.run(undo, check=True)


def large_grey_png(side):
    """The bytes of a side x side 8-bit grey PNG whose pixel (x, y) is
    (x + 3 y) % 256, and that formula's top-left rows for a given size."""
    period = bytes(range(256)) * (side // 256 + 2)
    raw = b"".join(b"\x00" + period[(3 * y) % 256:(3 * y) % 256 + side] for y in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, GREY, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1))
            + chunk(b"IEND", b""))

    def top_left(width, height):
        return [[(x + 3 * y) % 256 for x in range(width)] for y in range(height)]
    return data, top_left


PNG_FILTER = "Portable Network Graphics (*.png)"


class ImageCommandsTest(GuiTestCase):

    def assert_saved_equals(self, path, picture):
        wait_until(lambda: os.path.exists(path), 20, "the saved file " + path)
        saved = png_files.read_png(path)
        self.assertEqual(picture.format(), saved.format(), "width, height, depth, colour, interlace")
        self.assertEqual(picture.samples, saved.samples)
        if picture.palette is not None:
            self.assertEqual(picture.palette, saved.palette)

    def assert_window_fits(self, picture):
        """The picture fills the client area above the status bar."""
        main = self.program.refresh_main()
        bar = [c["rect"][3] for c in main["children"]
               if c["class"].lower() == "msctls_statusbar32"]
        self.assertEqual(1, len(bar), "the main window has no status bar")
        self.assertEqual([picture.width + 8, picture.height + 46 + bar[0]], main["window"][2:])
        self.assertEqual([picture.width, picture.height + bar[0]], main["client"][2:])

    def test_commands_without_a_picture(self):
        self.program.menu("f", "s")
        self.expect_warning("No image loaded")
        self.program.menu("f", "d")
        self.expect_warning("load an image first")
        self.program.menu("f", "c")
        self.expect_warning("No image loaded")
        self.assert_no_dialog()
        self.assertIsNone(self.program.process.poll())

    def test_grey_picture_is_shown_kept_on_cancel_and_saved_unchanged(self):
        picture = pattern_picture(300, 200)
        self.load_and_show("grey.png", picture)
        self.assert_window_fits(picture)

        self.program.menu("f", "l")
        self.program.cancel_file_dialog("Open")
        self.program.wait_client_equals(self.expected_grey_rows(picture))
        self.assert_window_fits(picture)

        saved = self.path("saved.png")
        dialog = self.program.save(saved)
        self.assert_fresh_dialog(dialog, PNG_FILTER)
        self.assert_saved_equals(saved, picture)

        # The next command's dialog remembers none of the names typed before.
        self.program.menu("f", "l")
        self.assert_fresh_dialog(self.program.wait_window("Open"), PNG_FILTER)
        self.program.cancel_file_dialog("Open")

    def test_every_kind_of_png_is_shown_by_its_bytes_and_saved_in_its_own_format(self):
        # Widths above the smallest window the system allows; pictures wider
        # and higher than wide both occur. Colour pictures are held as their
        # luma instead (test_view.py).
        kinds = (
            ("grey 8-bit interlaced", pattern_picture(126, 40, 8, GREY, interlace=1, seed=2)),
            ("grey 16-bit", pattern_picture(140, 30, 16, GREY, seed=4)),
            ("grey 2-bit, higher than wide", pattern_picture(121, 150, 2, GREY, seed=6)),
            ("grey 1-bit interlaced", pattern_picture(123, 20, 1, GREY, interlace=1, seed=7)),
            ("palette 4-bit", pattern_picture(127, 25, 4, PALETTE, seed=8)),
        )
        for index, (name, picture) in enumerate(kinds):
            with self.subTest(name):
                self.load_and_show("in%d.png" % index, picture)
                self.assert_window_fits(picture)
                saved = self.path("out%d.png" % index)
                self.program.save(saved)
                self.assert_saved_equals(saved, picture)

    def test_failed_loads_and_saves_keep_the_picture_and_the_old_file(self):
        picture = pattern_picture(120, 80, seed=9)
        good = self.load_and_show("good.png", picture)
        with open(good, "rb") as f:
            good_bytes = f.read()

        damaged = (
            ("not a PNG", b"this is a text file, not a picture\n" * 20),
            ("truncated", good_bytes[:len(good_bytes) // 2]),
            ("damaged data", good_bytes[:60] + bytes(b ^ 0x5A for b in good_bytes[60:200])
             + good_bytes[200:]),
        )
        for name, content in damaged:
            with self.subTest("load: " + name):
                path = self.path(name.replace(" ", "_") + ".png")
                with open(path, "wb") as f:
                    f.write(content)
                self.program.load(path)
                self.expect_warning("load")
                self.assert_picture_held()
                self.assert_window_fits(picture)

        with self.subTest("save over a file that cannot be replaced"):
            old = self.path("old.png")
            old_bytes = b"the old file, which a failed save must leave alone\n"
            with open(old, "wb") as f:
                f.write(old_bytes)
            with self.session.file_held_open(old):
                self.program.save(old, replace=True)
                self.expect_warning("save")
            self.assert_picture_held()
            with open(old, "rb") as f:
                self.assertEqual(old_bytes, f.read())
            leftovers = [n for n in os.listdir(self.workdir) if n.endswith(".part")]
            self.assertEqual([], leftovers)

        # A read-only file (no write bits: the system shows it as read-only)
        # is refused by Save Image and by Compress & Save, and kept as it was.
        for command, words in (("save", ("save", "Permission denied")),
                               ("compress", ("Can't open output file.",))):
            with self.subTest("%s over a read-only file" % command):
                locked = self.path("locked-%s.bin" % command)
                old_bytes = b"a read-only file, which no save may replace\n"
                with open(locked, "wb") as f:
                    f.write(old_bytes)
                os.chmod(locked, 0o444)
                getattr(self.program, command)(locked, replace=True)
                self.expect_warning(*words)
                self.assert_picture_held()
                with open(locked, "rb") as f:
                    self.assertEqual(old_bytes, f.read())
                self.assertEqual(0o444, os.stat(locked).st_mode & 0o777)
                leftovers = [n for n in os.listdir(self.workdir) if n.endswith(".part")]
                self.assertEqual([], leftovers)

        with self.subTest("the picture is still held"):
            saved = self.path("after.png")
            self.program.save(saved)
            self.assert_saved_equals(saved, picture)

    def test_limits_large_pictures_and_unwritable_folders(self):
        picture = pattern_picture(150, 90, seed=11)
        self.load_and_show("small.png", picture)

        with self.subTest("a picture over the pixel limit is refused from its header"):
            huge = self.path("huge.png")
            with open(huge, "wb") as f:
                f.write(png_with(20000, 20000, deflate_zeros(1 << 20)))
            self.program.load(huge)
            self.expect_warning("load", "20000 x 20000 pixels", "256000000 pixels")
            self.assert_picture_held()
            self.assert_window_fits(picture)
            self.program.wait_client_equals(self.expected_grey_rows(picture))

        with self.subTest("Save Image to a folder that cannot be written"):
            with unwritable_folder(self.path("locked")) as folder:
                self.program.save(os.path.join(folder, "out.png"))
                self.expect_warning("save")
                self.assertEqual([], os.listdir(folder))
            self.assert_picture_held()
            self.program.wait_client_equals(self.expected_grey_rows(picture))

        with self.subTest("the largest picture the codec takes loads and paints"):
            data, top_left = large_grey_png(4095)
            large = self.path("large.png")
            with open(large, "wb") as f:
                f.write(data)
            self.program.load(large)
            # The window may be no larger than the screen, the picture fitted
            # to it: at actual size its top-left is checked.
            wait_until(lambda: self.program.refresh_main()["window"][2] <= 1280, 120,
                       "the window to fit the screen")
            self.program.menu("v", "a")
            self.program.wait_client_equals(top_left(600, 400), timeout=120)
            self.assert_picture_held()
            self.assertEqual([], [w["title"] for w in self.program.dialogs()])


if __name__ == "__main__":
    unittest.main()
