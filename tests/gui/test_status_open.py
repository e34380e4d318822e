"""The status bar's figures, and pictures opened by File > Open, from the
command line and by dropping files on the window, checked against what the
command-line tool says of the same files."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402
import test_codec  # noqa: E402
from harness import GuiTestCase, unix_to_wine_path, wait_until  # noqa: E402
from test_codec import natural_picture, run_qln  # noqa: E402

STATUS_BAR_CLASS = "msctls_statusbar32"


def write_qln(test, name, picture, *settings):
    """The picture as a PNG and as a .qln file written by qln encode, and the
    file as qln decode decodes it; returns (qln path, decoded picture)."""
    source = test.write_png(name + ".png", picture)
    compressed = test.path(name + ".qln")
    run_qln("encode", source, compressed, "--quiet", *settings)
    decoded = test.path(name + "-decoded.png")
    run_qln("decode", compressed, decoded, "--quiet")
    return compressed, png_files.read_png(decoded)


class StatusAndOpenTest(GuiTestCase):

    def status_bar(self):
        bars = [c for c in self.program.refresh_main()["children"]
                if c["class"].lower() == STATUS_BAR_CLASS]
        self.assertEqual(1, len(bars), "the main window has no status bar")
        return bars[0]

    def wait_status(self, expected, timeout=60):
        last = []

        def shows():
            last[:] = [self.status_bar()["text"]]
            return last[0] == expected
        try:
            wait_until(shows, timeout, "the status bar text", interval=0.5)
        except AssertionError:
            self.assertEqual(expected, last[0] if last else None)

    def assert_shows(self, rows):
        """The picture fills the client area above the status bar, which runs
        along the window's bottom edge, and shows these grey rows."""
        width, height = len(rows[0]), len(rows)

        def geometry():
            main = self.program.refresh_main()
            bar = self.status_bar()["rect"]
            x, y = main["client"][:2]
            return (main["client"][2:], main["window"][2:], bar[:3],
                    ([width, height + bar[3]], [width + 8, height + 46 + bar[3]],
                     [x, y + height, width]))
        seen = []
        try:
            wait_until(lambda: seen.append(geometry()) or seen[-1][:3] == seen[-1][3], 60,
                       "the window to fit the picture", interval=0.5)
        except AssertionError:
            pass
        client, window, bar, expected = seen[-1]
        self.assertEqual(expected, (client, window, bar), "client, window, status bar")
        self.program.wait_client_equals(rows, timeout=60)

    def test_status_bar_gives_the_size_and_the_figures_of_compress_and_decompress(self):
        picture = natural_picture(144, 96)
        source = self.load_and_show("source.png", picture)
        self.wait_status("144 x 96")
        self.assert_shows(self.expected_grey_rows(picture))

        compressed = self.path("source.qln")
        self.program.compress(compressed)
        statistics = wait_until(lambda: test_codec.STATISTICS.search(self.program.stdout()),
                                120, "the statistics line")
        with self.subTest("Compress & Save: the file's figures, as qln compare gives them"):
            decoded = self.path("decoded.png")
            run_qln("decode", compressed, decoded, "--quiet")
            compared = run_qln("compare", source, decoded)
            psnr = re.search(r"^PSNR (\S+) dB$", compared, re.M).group(1)
            ssim = re.search(r"^SSIM (\S+)$", compared, re.M).group(1)
            size = os.path.getsize(compressed)
            pixels = picture.width * picture.height
            self.wait_status("144 x 96 | %d bytes, ratio %.3f, %.4f bits per pixel, "
                             "PSNR %s dB, SSIM %s"
                             % (size, pixels / size, 8 * size / pixels, psnr, ssim))
            # The figures add nothing to what the program prints.
            self.assertTrue(self.program.stdout().endswith(statistics.group(0)))

        cases = (
            ("the same size", natural_picture(144, 96), "decoded 144 x 96"),
            ("smaller", natural_picture(64, 48),
             "decoded 64 x 48 into the top-left of the 144 x 96 picture"),
            ("larger", natural_picture(160, 128),
             "decoded 160 x 128; its top-left 144 x 96 went into the 144 x 96 picture"),
        )
        for index, (name, other, words) in enumerate(cases):
            with self.subTest("Decompress of a file of " + name):
                other_qln, _ = write_qln(self, "other%d" % index, other)
                self.program.decompress(other_qln)
                self.wait_status("144 x 96 | %d bytes, %s" % (os.path.getsize(other_qln), words))

    def test_a_qln_file_named_on_the_command_line_opens_as_its_picture(self):
        cases = (
            ("format 1", natural_picture(136, 72), ()),
            ("format 2", natural_picture(150, 90), ("--format", "2")),
        )
        for index, (name, picture, settings) in enumerate(cases):
            with self.subTest(name):
                compressed, decoded = write_qln(self, "named%d" % index, picture, *settings)
                self.program.stop()
                self.program = self.start_program(unix_to_wine_path(compressed))
                self.assert_shows(decoded.samples)
                self.wait_status("%d x %d | %d bytes, decoded %d x %d"
                                 % (picture.width, picture.height, os.path.getsize(compressed),
                                    picture.width, picture.height))
                self.assertEqual([], [w["title"] for w in self.program.dialogs()])

    def test_open_and_dropped_files_replace_the_picture(self):
        grey = png_files.pattern_picture(140, 60, seed=5)
        format2, format2_decoded = write_qln(self, "dropped", natural_picture(128, 80),
                                             "--format", "2")
        format1, format1_decoded = write_qln(self, "opened", natural_picture(152, 64))

        with self.subTest("a dropped PNG"):
            self.session.drop_file(self.write_png("dropped.png", grey))
            self.assert_shows(self.expected_grey_rows(grey))
            self.wait_status("140 x 60")

        with self.subTest("a dropped format-2 file"):
            self.session.drop_file(format2)
            self.assert_shows(format2_decoded.samples)
            self.wait_status("128 x 80 | %d bytes, decoded 128 x 80" % os.path.getsize(format2))

        with self.subTest("a dropped file that is neither is refused"):
            text = self.path("notes.txt")
            with open(text, "w") as f:
                f.write("neither a picture nor a compressed one\n" * 10)
            self.session.drop_file(text)
            self.expect_warning("Could not open this file")
            self.assert_shows(format2_decoded.samples)

        with self.subTest("File > Open of a format-1 file"):
            self.program.menu("f", "o")
            self.program.answer_file_dialog("Open", format1)
            self.assert_shows(format1_decoded.samples)
            self.wait_status("152 x 64 | %d bytes, decoded 152 x 64" % os.path.getsize(format1))
            saved = self.path("saved.png")
            self.program.save(saved)
            wait_until(lambda: os.path.exists(saved), 20, "the saved file")
            self.assertEqual(format1_decoded.samples, png_files.read_png(saved).samples)

    def test_warnings_are_modal_to_the_main_window(self):
        # Without a picture, Compress & Save warns as Save Image does.
        for keys, text in ((("f", "c"), "No image loaded"), (("f", "s"), "No image loaded"),
                           (("f", "d"), "load an image first")):
            with self.subTest(keys=keys):
                self.program.menu(*keys)
                box = self.program.wait_message_box()
                self.assert_warning(box)
                self.assertEqual(text, box.text)
                self.assertFalse(self.program.refresh_main()["enabled"],
                                 "the main window takes input beside the warning")
                self.program.close_message_box(box)
                self.assertTrue(self.program.refresh_main()["enabled"])
        self.assert_no_dialog()


if __name__ == "__main__":
    unittest.main()
