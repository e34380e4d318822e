"""The View menu: a 4095 x 4095 picture fitted to the window, at actual size
with scroll bars, scrolled and zoomed; the compare and difference views after
Compress & Save; zoomed decodes of the current .qln file; colour pictures
shown and saved as their luma; message boxes naming the file and the reason.
Pixels are checked against numpy from the picture and qln's own decodes."""
import os
import subprocess
import sys
import time
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402
from harness import GuiTestCase, HarnessError, unix_to_wine_path, wait_until  # noqa: E402
from png_files import RGB, RGBA, chunk, pattern_picture  # noqa: E402
from test_codec import STATISTICS, natural_picture, run_qln  # noqa: E402
from test_images import unwritable_folder  # noqa: E402
from test_status_open import write_qln  # noqa: E402

STATUS_BAR_CLASS = "msctls_statusbar32"
WS_HSCROLL, WS_VSCROLL = 0x00100000, 0x00200000
SIDE = 4095
LINE = 32  # pixels an arrow key scrolls; a wheel notch scrolls three of them


def large_picture():
    """A smooth gradient with noise, no two rows or columns alike, so that
    any shift or scale of what is shown is seen."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    return ((x * 5 + y * 3) // 7 + rng.integers(0, 24, (SIDE, SIDE))).astype(np.uint8)


def write_grey_png(path, pixels):
    height, width = pixels.shape
    raw = np.hstack([np.zeros((height, 1), np.uint8), pixels]).tobytes()
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 0, 0, 0, 0])
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def as_array(picture):
    return np.array(picture.samples, dtype=np.uint8)


def scaled(pixels, num, den, left, top, width, height):
    """What the view shows at num/den screen pixels per picture pixel, the
    scaled picture's point (left, top) at the view's top-left: each screen
    pixel the picture pixel it falls in (the part inside the view only)."""
    rows, columns = pixels.shape
    shown_w = min(width, -(-columns * num // den) - left)
    shown_h = min(height, -(-rows * num // den) - top)
    xs = np.minimum(columns - 1, (np.arange(shown_w) + left) * den // num)
    ys = np.minimum(rows - 1, (np.arange(shown_h) + top) * den // num)
    return pixels[ys][:, xs]


class ViewTest(GuiTestCase):

    # What the window shows ---------------------------------------------

    def view(self):
        """(x, y, width, height) of the client area above the status bar, and
        the main window's style."""
        main = self.program.refresh_main()
        bars = [c["rect"][3] for c in main["children"] if c["class"].lower() == STATUS_BAR_CLASS]
        x, y, w, h = main["client"]
        return (x, y, w, h - bars[0]), main["style"]

    def capture(self, x, y, width, height):
        data = subprocess.run(
            ["import", "-display", self.session.display.name, "-window", "root", "-crop",
             "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8", "ppm:-"],
            capture_output=True, timeout=60, check=True).stdout
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        w, h = int(fields[1]), int(fields[2])
        return np.frombuffer(data[pos + 1:pos + 1 + w * h * 3], np.uint8).reshape(h, w, 3)

    def wait_shows(self, expected, timeout=60):
        """Waits until the view's top-left shows these grey levels."""
        height, width = expected.shape
        last = [None]
        seen = [None]

        def shows():
            (x, y, w, h), _ = self.view()
            seen[0] = (w, h)
            if w < width or h < height:
                return False
            shot = self.capture(x, y, width, height)
            last[0] = shot
            return np.array_equal(shot, np.repeat(expected[:, :, None], 3, axis=2))
        try:
            wait_until(shows, timeout, "the view to show the expected pixels", interval=0.5)
        except HarnessError:
            if last[0] is None:
                raise HarnessError("the view is %s, the picture %dx%d" % (seen[0], width, height))
            bad = np.argwhere(last[0][:, :, 0] != expected)
            raise HarnessError("%d of %d pixels differ, first (y, x): %s" %
                               (len(bad), expected.size, bad[:5].tolist()))

    def status(self):
        main = self.program.refresh_main()
        return [c["text"] for c in main["children"]
                if c["class"].lower() == STATUS_BAR_CLASS][0]

    def wait_status(self, predicate, what, timeout=60):
        return wait_until(lambda: predicate(self.status()) and self.status(), timeout, what,
                          interval=0.5)

    # Tests -------------------------------------------------------------

    def test_large_picture_fits_then_scrolls_and_zooms_at_actual_size(self):
        pixels = large_picture()
        path = self.path("large.png")
        write_grey_png(path, pixels)
        self.program.load(path)

        with self.subTest("a picture larger than the screen: fitted to a window the screen holds"):
            wait_until(lambda: self.view()[0][2] < SIDE, 120, "the window to fit the screen")
            (x, y, w, h), style = self.view()
            self.assertLessEqual(self.program.refresh_main()["window"][2], 1280)
            self.assertLessEqual(self.program.refresh_main()["window"][3], 1024)
            self.assertEqual(0, style & (WS_HSCROLL | WS_VSCROLL), "scroll bars when fitted")
            num, den = (h, SIDE) if h * SIDE <= w * SIDE else (w, SIDE)
            whole = scaled(pixels, num, den, 0, 0, w, h)
            # Every picture row and column is reached at the view's scale.
            self.assertEqual((min(w, h), min(w, h)), whole.shape)
            self.wait_shows(whole, timeout=120)

        with self.subTest("Actual Size: the top-left at 1:1, with scroll bars"):
            self.program.menu("v", "a")
            wait_until(lambda: self.view()[1] & WS_VSCROLL, 30, "the scroll bars")
            (x, y, w, h), style = self.view()
            self.assertEqual(WS_HSCROLL | WS_VSCROLL, style & (WS_HSCROLL | WS_VSCROLL))
            self.wait_shows(pixels[:h, :w])

        left, top = 0, 0
        with self.subTest("Page Down, the right arrow and the wheel scroll what is shown"):
            self.program.key("Next", "Right", "Right")
            left, top = 2 * LINE, h
            self.wait_shows(scaled(pixels, 1, 1, left, top, w, h))
            self.session.xdotool("mousemove", str(x + w // 2), str(y + h // 2))
            self.session.xdotool("click", "5")
            top += 3 * LINE
            self.wait_shows(scaled(pixels, 1, 1, left, top, w, h))
            self.program.key("End")
            top = SIDE - h
            self.wait_shows(scaled(pixels, 1, 1, left, top, w, h))

        # Each zoom keeps the picture's point at the view's centre where it was.
        scale = (1, 1)
        steps = (("Ctrl++", ("key", "ctrl+KP_Add"), (2, 1)),
                 ("Ctrl+-", ("key", "ctrl+minus"), (1, 1)),
                 ("-", ("key", "minus"), (1, 2)),
                 ("Ctrl+wheel", ("wheel", "4"), (1, 1)),
                 ("+", ("key", "plus"), (2, 1)))
        for name, (kind, key), new in steps:
            with self.subTest("zoom with " + name):
                if kind == "key":
                    self.program.key(key)
                else:
                    self.session.xdotool("keydown", "ctrl", "click", key, "keyup", "ctrl")
                centre_x = (left + w // 2) * scale[1] // scale[0]
                centre_y = (top + h // 2) * scale[1] // scale[0]
                extent = -(-SIDE * new[0] // new[1])
                left = max(0, min(centre_x * new[0] // new[1] - w // 2, extent - w))
                top = max(0, min(centre_y * new[0] // new[1] - h // 2, extent - h))
                scale = new
                self.wait_shows(scaled(pixels, scale[0], scale[1], left, top, w, h))

        with self.subTest("Fit to Window shows the whole picture again"):
            self.program.menu("v", "f")
            wait_until(lambda: not self.view()[1] & WS_VSCROLL, 30, "the scroll bars to go")
            (x, y, w, h), _ = self.view()
            self.wait_shows(scaled(pixels, min(w, h), SIDE, 0, 0, w, h))

    def test_compare_and_difference_views_after_compress(self):
        picture = natural_picture(160, 120)
        original = as_array(picture)
        self.load_and_show("source.png", picture)
        compressed = self.path("source.qln")
        self.program.compress(compressed)
        wait_until(lambda: STATISTICS.search(self.program.stdout()), 120, "the statistics line")
        figures = self.wait_status(lambda s: "ratio" in s, "the figures")
        decoded_png = self.path("decoded.png")
        run_qln("decode", compressed, decoded_png, "--quiet")
        decoded = as_array(png_files.read_png(decoded_png))
        self.assertFalse(np.array_equal(original, decoded), "a lossy file decodes as it was")
        difference = np.minimum(255, 4 * np.abs(original.astype(int) - decoded)).astype(np.uint8)
        name = unix_to_wine_path(compressed)

        views = (("Tab", "Compare: the picture decoded from " + name, decoded),
                 ("Tab", "Compare: the picture that was compressed", original),
                 ("Tab", "Compare: the picture decoded from " + name, decoded),
                 ("d", "Difference |compressed - decoded| x 4 of " + name, difference),
                 ("d", figures, original))
        for key, status, shown in views:
            with self.subTest(key=key, status=status):
                self.program.key(key)
                self.wait_status(lambda s: s.startswith(status), status)
                self.wait_shows(shown)

    def test_decode_at_2x_and_4x_of_the_current_qln_file(self):
        self.program.menu("v", "2")
        self.expect_warning("No .qln file yet")

        self.program.stop()
        compressed, _ = write_qln(self, "small", natural_picture(96, 64))
        self.program = self.start_program(compressed)
        for key, scale in (("2", 2), ("4", 4)):
            with self.subTest(scale=scale):
                zoomed = self.path("zoomed%d.png" % scale)
                run_qln("decode", compressed, zoomed, "--scale", str(scale), "--quiet")
                expected = as_array(png_files.read_png(zoomed))
                self.assertEqual((64 * scale, 96 * scale), expected.shape)
                self.program.menu("v", key)
                self.wait_status(lambda s: s.startswith("%d x %d |" % (96 * scale, 64 * scale))
                                 and s.endswith("decoded at %dx" % scale), "the zoomed size")
                self.wait_shows(expected)
                (_, _, w, h), _ = self.view()
                self.assertEqual((96 * scale, 64 * scale), (w, h), "the window fits the picture")

    def test_colour_pictures_are_shown_and_saved_as_their_luma(self):
        kinds = (("RGB 8-bit", pattern_picture(256, 256, 8, RGB, seed=3)),
                 ("RGBA 8-bit", pattern_picture(140, 40, 8, RGBA, seed=4)),
                 ("RGB 16-bit", pattern_picture(150, 30, 16, RGB, seed=5)))
        for index, (name, picture) in enumerate(kinds):
            with self.subTest(name):
                samples = np.array(picture.samples, dtype=np.int64).reshape(
                    picture.height, picture.width, picture.channels)
                high = samples >> 8 if picture.bit_depth == 16 else samples
                luma = ((299 * high[:, :, 0] + 587 * high[:, :, 1] + 114 * high[:, :, 2] + 500)
                        // 1000)
                source = self.write_png("colour%d.png" % index, picture)
                self.program.load(source)
                self.wait_shows(luma.astype(np.uint8))

                saved_path = self.path("saved%d.png" % index)
                self.program.save(saved_path)
                wait_until(lambda: os.path.exists(saved_path), 20, "the saved file")
                saved = png_files.read_png(saved_path)
                self.assertEqual(picture.format(), saved.format())
                grey = luma * (257 if picture.bit_depth == 16 else 1)
                expected = samples.copy()
                expected[:, :, :3] = grey[:, :, None]  # alpha stays as it was
                self.assertEqual(expected.reshape(picture.height, -1).tolist(), saved.samples)

                if index == 0:
                    # Compressed as qln reads the colour file: the same bytes.
                    ours, theirs = self.path("ours.qln"), self.path("theirs.qln")
                    self.program.compress(ours)
                    wait_until(lambda: STATISTICS.search(self.program.stdout()), 120,
                               "the statistics line")
                    run_qln("encode", source, theirs, "--quiet")
                    with open(ours, "rb") as a, open(theirs, "rb") as b:
                        self.assertEqual(b.read(), a.read())

    def assert_box_names(self, first_line, path):
        """A warning whose first line is the program's own text, then the
        file's name and the system's reason."""
        box = self.program.wait_message_box()
        self.assert_warning(box)
        lines = [line for line in box.text.split("\n") if line]
        self.program.close_message_box(box)
        self.assertEqual(first_line, lines[0])
        self.assertEqual(unix_to_wine_path(path), lines[1])
        self.assertEqual(3, len(lines), "the reason after the name: %r" % box.text)
        return lines[2]

    def test_boxes_name_the_file_and_the_reason(self):
        picture = pattern_picture(120, 80, seed=9)
        self.load_and_show("good.png", picture)

        with self.subTest("Compress & Save into a folder that cannot be written"):
            with unwritable_folder(self.path("locked")) as folder:
                target = os.path.join(folder, "out.qln")
                self.program.compress(target)
                reason = self.assert_box_names("Can't open output file.", target)
                self.assertIn(reason, ("Permission denied", "Operation not permitted"))
                self.assertEqual([], os.listdir(folder))

        with self.subTest("Decompress of a file another program holds"):
            held = self.path("held.qln")
            run_qln("encode", self.path("good.png"), held, "--quiet")
            with self.session.file_held_open(held):
                self.program.decompress(held)
                self.assertEqual("Permission denied",
                                 self.assert_box_names("Can't open input file.", held))

        with self.subTest("Load Image of a file that is no picture"):
            text = self.path("text.png")
            with open(text, "wb") as f:
                f.write(b"this is a text file, not a picture\n" * 20)
            self.program.load(text)
            reason = self.assert_box_names("Could not load the picture from this file.", text)
            self.assertIn("not a PNG picture", reason)
        self.program.wait_client_equals(self.expected_grey_rows(picture))


if __name__ == "__main__":
    unittest.main()
