#!/usr/bin/env python3
"""The C++ codec against an independent model of the format on small pictures:
qln encode must write the model's bytes, qln decode must give the model's pixels."""
import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402
import qln_model  # noqa: E402

QLN = os.environ.get("QLN", "qln")


def natural_picture(height, width, seed):
    """Smooth shading, a few soft blobs and edges and mild noise, deterministic."""
    state = seed * 2654435761 & 0xFFFFFFFF

    def noise():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return (state >> 16) % 9 - 4

    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 90 + 60 * math.sin(x / 9.0 + seed) * math.cos(y / 13.0)
            v += 50 * math.exp(-((x - width * 0.3) ** 2 + (y - height * 0.6) ** 2) / 80.0)
            if x + 2 * y > width + seed:
                v += 40
            row.append(max(0, min(255, int(v + noise()))))
        rows.append(row)
    return rows


class ModelAgreementTest(unittest.TestCase):
    # (rows, columns): plain, smaller side 32..63, odd sides with squares
    # deeper than the deepest depth, and full-size grids of wider domain indexes.
    SIZES = [(64, 64, 1), (100, 64, 2), (48, 40, 3), (33, 70, 4), (129, 130, 5), (256, 256, 7),
             (200, 300, 8)]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_qln(self, *args):
        done = subprocess.run([QLN, *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def check_picture(self, rows):
        height, width = len(rows), len(rows[0])
        png_files.write_rows(self.path("in.png"), rows)
        self.run_qln("encode", self.path("in.png"), self.path("out.qln"))
        with open(self.path("out.qln"), "rb") as f:
            written = f.read()
        expected = qln_model.encode(rows, height, width)
        self.assertEqual(len(written), len(expected))
        self.assertEqual(written, expected)

        self.run_qln("decode", self.path("out.qln"), self.path("decoded.png"))
        decoded, _ = qln_model.decode(expected, height, width)
        width_read, height_read, depth, color_type, got = png_files.read_rows(self.path("decoded.png"))
        self.assertEqual((width_read, height_read, depth, color_type), (width, height, 8, png_files.GREY))
        self.assertEqual(got, decoded)

    def test_natural_pictures(self):
        for height, width, seed in self.SIZES:
            with self.subTest(size=(height, width)):
                self.check_picture(natural_picture(height, width, seed))

    def test_zoomed_decodes_and_other_iteration_counts(self):
        # (rows, columns, seed, scale, iterations)
        cases = [(64, 64, 1, 2, 10), (48, 40, 3, 4, 10), (33, 70, 4, 2, 3), (40, 36, 6, 8, 1)]
        for height, width, seed, scale, iterations in cases:
            with self.subTest(size=(height, width), scale=scale, iterations=iterations):
                rows = natural_picture(height, width, seed)
                png_files.write_rows(self.path("in.png"), rows)
                self.run_qln("encode", "-q", self.path("in.png"), self.path("out.qln"))
                with open(self.path("out.qln"), "rb") as f:
                    data = f.read()
                self.run_qln("decode", "-q", self.path("out.qln"), self.path("decoded.png"),
                             "--scale", str(scale), "--iterations", str(iterations))
                expected, _ = qln_model.decode(data, height * scale, width * scale, scale=scale,
                                               iterations=iterations)
                _, _, _, _, got = png_files.read_rows(self.path("decoded.png"))
                self.assertEqual(got, expected)

    def test_flat_and_extreme_pictures(self):
        cases = {
            "flat": [[77] * 64 for _ in range(64)],
            "black and white checks": [[255 * ((x // 3 + y // 5) % 2) for x in range(64)]
                                       for y in range(64)],
            # Many equal sums, spreads and errors: every tie rule decides something.
            "two levels in rings": [[0 if (x * x + y * y) % 7 < 3 else 255 for x in range(64)]
                                    for y in range(64)],
        }
        for name, rows in cases.items():
            with self.subTest(picture=name):
                self.check_picture(rows)


if __name__ == "__main__":
    unittest.main()
