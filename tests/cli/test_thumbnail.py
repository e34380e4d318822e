"""qln thumbnail and the desktop files: the thumbnail's size for pictures of
every shape against the asked size, its pixels against the reduced decode it
is made from and the full decode, both shrunk by area, on drawn pictures and
photographs (build/photos, or python3-skimage's); refusals; the MIME type's glob and signature against real
files; the thumbnailer entry's command line run as a file manager runs it.

Run with QLN set to the qln executable and QLN_DATA to the project's data
folder, by Debian's python3 (numpy, Pillow)."""
import os
import shlex
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image

QLN = os.environ.get("QLN", "")
DATA = os.environ.get("QLN_DATA", "")
PHOTOS = os.environ.get("QLN_PHOTOS", "")
MIME = "{http://www.freedesktop.org/standards/shared-mime-info}"


def qln(*args, cwd=None):
    return subprocess.run([QLN, *args], capture_output=True, text=True, cwd=cwd, timeout=120)


def picture(width, height):
    y, x = np.mgrid[0:height, 0:width]
    return (128 + 90 * np.sin(x / 7.0) * np.cos(y / 11.0)).clip(0, 255).astype(np.uint8)


def psnr(a, b):
    mse = np.mean((a.astype(float) - b.astype(float)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def shrunk_by_area(pixels, width, height):
    """Every thumbnail pixel the rounded mean of the pixels whose rows and
    columns map into it (row y to y * height // rows, and so on)."""
    rows, columns = pixels.shape
    ty = np.arange(rows) * height // rows
    tx = np.arange(columns) * width // columns
    sums = np.zeros((height, width))
    counts = np.zeros((height, width))
    np.add.at(sums, (ty[:, None], tx[None, :]), pixels)
    np.add.at(counts, (ty[:, None], tx[None, :]), 1)
    return np.floor(sums / counts + 0.5).astype(np.uint8)


class ThumbnailTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qln-thumbnail-")

    def path(self, name):
        return os.path.join(self.dir, name)

    def encode(self, name, width, height, *flags):
        Image.fromarray(picture(width, height)).save(self.path(name + ".png"))
        done = qln("encode", self.path(name + ".png"), self.path(name + ".qln"), "-q", *flags)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = qln("decode", "-q", self.path(name + ".qln"), self.path(name + ".decoded.png"))
        self.assertEqual(done.returncode, 0, done.stderr)
        with Image.open(self.path(name + ".decoded.png")) as decoded:
            return np.asarray(decoded)

    def decode_reduced(self, name, factor):
        out = self.path("%s.r%d.png" % (name, factor))
        done = qln("decode", "-q", self.path(name + ".qln"), out, "--reduce", str(factor))
        self.assertEqual(done.returncode, 0, done.stderr)
        with Image.open(out) as decoded:
            return np.asarray(decoded)

    def thumbnail(self, name, size):
        out = self.path("%s.t%s.png" % (name, size))
        done = qln("thumbnail", self.path(name + ".qln"), out, "--size", size)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with Image.open(out) as thumb:
            self.assertEqual(thumb.mode, "L")
            return np.asarray(thumb)

    def test_size_and_pixels(self):
        # (width, height, flags, --size, expected thumbnail size, the largest
        # reduction whose picture is still at least twice that size)
        cases = [
            (300, 200, ("--format", "2"), "100", (100, 67), 1),
            (200, 300, ("--format", "2"), "30", (20, 30), 4),
            (256, 256, (), "64", (64, 64), 2),
            (640, 480, (), "40", (40, 30), 8),
            (257, 33, ("--format", "2"), "50", (50, 6), 2),
            (128, 96, (), "100", (100, 75), 1),
            (90, 60, ("--format", "2"), "128", (90, 60), 1),  # never enlarged
            (1000, 3, ("--format", "2"), "10", (10, 1), 2),
        ]
        for width, height, flags, size, expected, factor in cases:
            with self.subTest(width=width, height=height, size=size):
                name = "p%dx%d" % (width, height)
                decoded = self.encode(name, width, height, *flags)
                thumb = self.thumbnail(name, size)
                self.assertEqual(thumb.shape, expected[::-1])
                reference = shrunk_by_area(decoded, *expected)
                if factor == 1:
                    np.testing.assert_array_equal(thumb, reference)
                    continue
                # The reduced decode, each pixel standing for the factor x factor
                # pixels it covers, shrunk by area to the exact size...
                reduced = self.decode_reduced(name, factor)
                covering = np.repeat(np.repeat(reduced, factor, 0), factor, 1)[:height, :width]
                np.testing.assert_array_equal(thumb, shrunk_by_area(covering, *expected))
                # ...close to the full decode shrunk: 40 to 58 dB measured here
                # (the reduced decode's own bounds are in the Python module's tests).
                self.assertGreater(psnr(thumb, reference), 37)

    def photographs(self):
        """build/photos' ascent, camera and face (scripts/photos.sh), or else three of the
        photographs python3-skimage installs, saved as PNG (colour ones read as their luma)."""
        photos = [os.path.join(PHOTOS, name + ".png") for name in ("ascent", "camera", "face")]
        if all(os.path.exists(photo) for photo in photos):
            return photos
        import skimage.data
        photos = []
        for name in ("camera", "astronaut", "coffee"):
            photos.append(self.path(name + ".png"))
            Image.fromarray(getattr(skimage.data, name)()).save(photos[-1])
        return photos

    def test_photographs(self):
        # Thumbnails of real photographs in both formats against the full
        # decode shrunk by area to the same size. Measured: 40.6 to 53.5 dB
        # (python3-skimage's three: 40.9 to 51.8 dB) where a reduction is used (format 2's many 2 and 4 pixel blocks
        # lowest), identical where none is. Reducing to just the thumbnail's
        # size instead of twice it gave 33 to 36 dB, as the full decode itself
        # does when shrunk through that grid; rounding domains down instead of
        # interpolating them costs another 3 to 6 dB.
        for photo in self.photographs():
            for flags in ((), ("--format", "2")):
                name = os.path.basename(photo)[:-4] + "".join(flags).replace("-", "")
                done = qln("encode", "-q", photo, self.path(name + ".qln"), *flags)
                self.assertEqual(done.returncode, 0, done.stderr)
                done = qln("decode", "-q", self.path(name + ".qln"), self.path(name + ".png"))
                self.assertEqual(done.returncode, 0, done.stderr)
                with Image.open(self.path(name + ".png")) as decoded:
                    full = np.asarray(decoded)
                for size in ("64", "100", "200"):
                    with self.subTest(photo=name, size=size):
                        longer = max(full.shape)
                        expected = tuple(max(1, (side * int(size) + longer // 2) // longer)
                                         for side in full.shape[::-1])
                        thumb = self.thumbnail(name, size)
                        self.assertEqual(thumb.shape, expected[::-1])
                        self.assertGreater(psnr(thumb, shrunk_by_area(full, *expected)), 37)

    def test_refusals_write_nothing(self):
        self.encode("good", 64, 48, "--format", "2")
        with open(self.path("bad.qln"), "wb") as f:
            f.write(b"\0QLN\r\n\x1a\n" + bytes(30))
        cases = [
            (("good.qln", "out.png", "--size", "0"), "--size may be 1 to 4095"),
            (("missing.qln", "out.png"), "cannot read missing.qln"),
            (("bad.qln", "out.png"), "cannot decode bad.qln"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = qln("thumbnail", *args, cwd=self.dir)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(self.path("out.png")))


class DesktopFilesTest(unittest.TestCase):
    def test_mime_type_matches_qln_files(self):
        root = ET.parse(os.path.join(DATA, "quilloran-qln.xml")).getroot()
        mime = root.find(MIME + "mime-type")
        self.assertEqual(mime.get("type"), "image/x-qln")
        self.assertEqual([g.get("pattern") for g in mime.findall(MIME + "glob")], ["*.qln"])
        match = mime.find(MIME + "magic/" + MIME + "match")
        self.assertEqual((match.get("type"), match.get("offset")), ("string", "0"))
        # The signature as shared-mime-info reads the value's escapes.
        signature = match.get("value").encode().decode("unicode_escape").encode("latin-1")
        with tempfile.TemporaryDirectory() as work:
            Image.fromarray(picture(64, 48)).save(os.path.join(work, "p.png"))
            for flags, matches in [(("--format", "2"), True), ((), False)]:
                out = os.path.join(work, "p%s.qln" % len(flags))
                self.assertEqual(qln("encode", os.path.join(work, "p.png"), out, "-q", *flags).returncode, 0)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(len(signature)) == signature, matches, flags)

    def test_thumbnailer_entry_runs_as_a_file_manager_runs_it(self):
        entry = {}
        with open(os.path.join(DATA, "quilloran.thumbnailer")) as f:
            self.assertEqual(f.readline().strip(), "[Thumbnailer Entry]")
            for line in f:
                key, _, value = line.strip().partition("=")
                entry[key] = value
        self.assertEqual(entry["MimeType"], "image/x-qln;")
        self.assertEqual(entry["TryExec"], "qln")
        with tempfile.TemporaryDirectory() as work:
            Image.fromarray(picture(120, 80)).save(os.path.join(work, "p.png"))
            source = os.path.join(work, "p.qln")
            self.assertEqual(qln("encode", os.path.join(work, "p.png"), source, "-q", "--format", "2").returncode, 0)
            out = os.path.join(work, "thumb.png")
            words = [{"%i": source, "%o": out, "%s": "48"}.get(w, w) for w in shlex.split(entry["Exec"])]
            self.assertEqual(words[0], "qln")
            done = subprocess.run([QLN, *words[1:]], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            with Image.open(out) as thumb:
                self.assertEqual(thumb.size, (48, 32))


if __name__ == "__main__":
    unittest.main()
