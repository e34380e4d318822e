"""Compress & Save and Decompress in the program: the file it writes, the
lines it prints, the picture it shows and saves, compared with what the
command-line tool of the same source writes for the same input."""
import math
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402
from harness import GuiTestCase, HarnessError, ROOT, unix_to_wine_path, wait_until

QLN_FILTER = "Quilloran (*.qln)"
STATISTICS = re.compile(r"\n Compression = \d+\.\d{6} from (\d+) bytes written in (.*)\.\n")


def qln_tool():
    path = os.environ.get("QLN_CLI", os.path.join(ROOT, "build", "native", "qln"))
    if not os.path.exists(path):
        raise HarnessError("the command-line tool is not built: " + path)
    return path


def run_qln(*args):
    result = subprocess.run([qln_tool(), *args], capture_output=True, timeout=120)
    if result.returncode != 0:
        raise HarnessError("qln %s failed: %s" % (" ".join(args), result.stderr.decode()))
    return result.stdout.decode()


def natural_picture(width, height):
    """Smooth shading, a few shapes with edges and a little texture: the kind
    of picture the codec is made for, so that many kinds of block occur."""
    samples = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 60 + 90 * x / width + 40 * math.sin(y / 9.0)
            if (x - width * 0.3) ** 2 + (y - height * 0.4) ** 2 < (height * 0.25) ** 2:
                v = 220 - 0.5 * y
            if width * 0.6 < x < width * 0.85 and height * 0.2 < y < height * 0.8:
                v = 30 + (x * 13 + y * 7) % 23
            row.append(max(0, min(255, int(v))))
        samples.append(row)
    return png_files.Picture(width, height, 8, png_files.GREY, samples)


class CodecCommandsTest(GuiTestCase):

    def test_compress_then_decompress_shows_and_saves_the_decoded_picture(self):
        picture = natural_picture(160, 120)
        source = self.load_and_show("source.png", picture)

        compressed = self.path("source.qln")
        self.assert_fresh_dialog(self.program.compress(compressed), QLN_FILTER)
        statistics = wait_until(lambda: STATISTICS.search(self.program.stdout()), 120,
                                "the statistics line on standard output")
        wait_until(lambda: os.path.exists(compressed), 20, "the compressed file")
        with self.subTest("compressed file"):
            self.assertEqual(unix_to_wine_path(compressed).lower(), statistics.group(2).lower())
            self.assertEqual(os.path.getsize(compressed), int(statistics.group(1)))
            reference = self.path("reference.qln")
            run_qln("encode", source, reference)
            with open(compressed, "rb") as mine, open(reference, "rb") as theirs:
                self.assertTrue(mine.read() == theirs.read(),
                                "the program's file differs from qln encode's")
        self.assertIsNone(self.program.process.poll())

        decoded_reference = self.path("decoded-reference.png")
        run_qln("decode", compressed, decoded_reference, "--into", source)
        decoded = png_files.read_png(decoded_reference)
        self.assertNotEqual(picture.samples, decoded.samples,
                            "the decoded picture cannot be told from the source")

        printed_before = len(self.program.stdout())
        self.assert_fresh_dialog(self.program.decompress(compressed), QLN_FILTER)
        self.program.wait_client_equals(decoded.samples, timeout=120)
        with self.subTest("decoder's lines"):
            lines = self.program.stdout()[printed_before:]
            self.assertTrue(lines.startswith("\nReading transformations.....Done."), lines[:80])
            self.assertEqual(10, lines.count(" transformations applied."))
            self.assertIn("\nPostprocessing Image.", lines)
            self.assertTrue(lines.endswith("\n%d pixels written to output file.\n"
                                           % (picture.width * picture.height)), lines[-80:])

        with self.subTest("Save Image after Decompress"):
            saved = self.path("decoded.png")
            self.program.save(saved)
            wait_until(lambda: os.path.exists(saved), 20, "the saved file")
            written = png_files.read_png(saved)
            self.assertEqual(picture.format(), written.format())
            self.assertEqual(decoded.samples, written.samples)

        with self.subTest("a damaged compressed file is refused and changes nothing"):
            damaged = self.path("damaged.qln")
            with open(compressed, "rb") as f:
                content = f.read()
            with open(damaged, "wb") as f:
                f.write(content[:len(content) // 3])
            self.program.decompress(damaged)
            self.expect_warning("not a valid")
            self.program.wait_client_equals(decoded.samples)

        with self.subTest("a picture too small to compress is refused and no file is made"):
            small = png_files.pattern_picture(130, 24, seed=11)
            self.load_and_show("small.png", small)
            refused = self.path("small.qln")
            self.program.compress(refused)
            self.expect_warning("cannot be compressed", "32")
            self.assertFalse(os.path.exists(refused))


if __name__ == "__main__":
    unittest.main()
