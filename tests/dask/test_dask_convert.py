"""examples/dask_convert.py on a local cluster of two thread workers: a small folder tree (grey
and colour PNG, a PGM, a colour JPEG, a damaged PNG and a file that is no picture) converted to .qln files that
are qln encode's bytes for the same files and settings, the damaged one named on standard error
without stopping the others; then the .qln files back to pictures with qln decode's pixels.

Run by Debian's python3 (dask, distributed, numpy, Pillow) with PYTHONPATH holding the built
module, QLN the qln executable and QLN_EXAMPLES the examples folder."""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

QLN = os.environ["QLN"]
EXAMPLE = os.path.join(os.environ["QLN_EXAMPLES"], "dask_convert.py")


def natural(height, width, seed):
    y, x = np.mgrid[0:height, 0:width]
    shade = 110 + 60 * np.sin(x * 0.08 + seed) * np.cos(y * 0.05) + 50 * ((x * 3 + y * 2) % 97 < 40)
    noise = np.random.default_rng(seed).integers(-4, 5, (height, width))
    return np.clip(shade + noise, 0, 255).astype(np.uint8)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120)


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(where, name), folder)
                  for where, _, names in os.walk(folder) for name in names)


class DaskConvertTest(unittest.TestCase):
    def test_a_tree_converts_to_qlns_bytes_and_back_with_one_bad_file_reported(self):
        work = tempfile.mkdtemp(prefix="qln-dask-")
        source, packed, unpacked, reference = (os.path.join(work, name) for name in
                                               ("source", "packed", "unpacked", "reference"))
        os.makedirs(os.path.join(source, "sub", "deeper"))
        Image.fromarray(natural(48, 64, 1)).save(os.path.join(source, "a.png"))
        colour = np.stack([natural(40, 56, s) for s in (2, 3, 4)], axis=-1)
        Image.fromarray(colour, "RGB").save(os.path.join(source, "sub", "b.png"))
        Image.fromarray(natural(33, 70, 5)).save(os.path.join(source, "sub", "deeper", "c.pgm"))
        Image.fromarray(colour[::-1], "RGB").save(os.path.join(source, "sub", "d.jpg"), quality=85)
        with open(os.path.join(source, "sub", "bad.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + bytes(40))
        with open(os.path.join(source, "notes.txt"), "w") as f:
            f.write("not a picture\n")
        settings = ("--format", "2", "--effort", "3")

        done = run(sys.executable, EXAMPLE, source, packed, *settings)
        self.assertEqual(done.returncode, 2, done.stderr)
        bad = os.path.join(source, "sub", "bad.png")
        failures = [line for line in done.stderr.splitlines() if line.startswith("dask_convert:")]
        self.assertEqual(len(failures), 1, done.stderr)
        self.assertIn("cannot encode " + bad + ": ", failures[0])
        good = ["a", os.path.join("sub", "b"), os.path.join("sub", "deeper", "c"),
                os.path.join("sub", "d")]
        self.assertEqual(files_under(packed), sorted(name + ".qln" for name in good))
        self.assertEqual(len(done.stdout.splitlines()), len(good), done.stdout)
        for name, extension in zip(good, (".png", ".png", ".pgm", ".jpg")):
            with self.subTest(name=name):
                expected = os.path.join(reference, name + ".qln")
                os.makedirs(os.path.dirname(expected), exist_ok=True)
                encoded = run(QLN, "encode", "-q", os.path.join(source, name + extension), expected,
                              *settings)
                self.assertEqual(encoded.returncode, 0, encoded.stderr)
                with open(expected, "rb") as a, open(os.path.join(packed, name + ".qln"), "rb") as b:
                    self.assertEqual(a.read(), b.read())

        done = run(sys.executable, EXAMPLE, packed, unpacked, "--decode", "-q")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertEqual(files_under(unpacked), sorted(name + ".png" for name in good))
        for name in good:
            with self.subTest(name=name):
                expected = os.path.join(reference, name + ".png")
                decoded = run(QLN, "decode", "-q", os.path.join(packed, name + ".qln"), expected)
                self.assertEqual(decoded.returncode, 0, decoded.stderr)
                with Image.open(expected) as a, Image.open(os.path.join(unpacked, name + ".png")) as b:
                    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


if __name__ == "__main__":
    unittest.main()
