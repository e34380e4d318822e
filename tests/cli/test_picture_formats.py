"""The pictures qln reads besides PNG (JPEG, TIFF, PNM, WebP), told by their
first bytes, and the PGM files qln decode writes.

Every picture is made here with Pillow (cjpeg for a progressive JPEG); a
lossless file must give the same .qln bytes as a PNG of the same pixels, a
JPEG the same as a PNG of Pillow's decoding of it (both through Debian's
libjpeg-turbo, with its default method). Run with QLN set to the qln
executable, by Debian's python3 (numpy, Pillow)."""
import io
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image

QLN = os.environ.get("QLN", "")
# Under the sanitizers time and memory are theirs: only the refusals count there.
SANITIZED = os.environ.get("QLN_SANITIZED", "0") not in ("", "0", "OFF", "FALSE")
WORK = None
NOT_A_PICTURE = "not a picture qln reads (PNG, JPEG, TIFF, PNM or WebP)"


def run_qln(*args, stdin=b""):
    done = subprocess.run([QLN, *args], input=stdin, capture_output=True, cwd=WORK, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode()


def path(name):
    return os.path.join(WORK, name)


def encoded(name, *options):
    """The .qln bytes qln encode writes to standard output for a picture."""
    rc, stdout, stderr = run_qln("encode", "-q", path(name), "-", *options)
    if rc != 0:
        raise AssertionError("qln encode %s: %s" % (name, stderr))
    return stdout


def scene(width=64, height=48, seed=0):
    """A colour picture with smooth shading, an edge and texture, as (h, w, 3) uint8."""
    y, x = np.mgrid[0:height, 0:width].astype(float)
    channels = []
    for c in range(3):
        v = 110 + 80 * np.sin(x * (0.15 + 0.04 * c) + y * 0.08 + seed) * np.cos(y * 0.11 - c)
        v += np.where((x - width * 0.55) ** 2 + (y - height * 0.45) ** 2 < (height * 0.3) ** 2,
                      50 - 30 * c, 0)
        v += (x * 37 + y * 91 + c * 13) % 17 - 8
        channels.append(v)
    return np.clip(np.stack(channels, axis=2), 0, 255).astype(np.uint8)


def pictures():
    """The Pillow pictures the tables save, by name."""
    rgb = scene()
    grey = (rgb.astype(int).sum(axis=2) // 3).astype(np.uint8)
    alpha = np.fromfunction(lambda y, x: (x * 4 + y * 5) % 256, grey.shape).astype(np.uint8)
    deep = grey.astype(np.uint16) * 257 + np.fromfunction(
        lambda y, x: (x * 97 + y * 31) % 256, grey.shape).astype(np.uint16)
    palette = Image.fromarray(rgb).quantize(colors=32)
    return {
        "grey": Image.fromarray(grey, "L"),
        "rgb": Image.fromarray(rgb, "RGB"),
        "rgba": Image.fromarray(np.dstack([rgb, alpha]), "RGBA"),
        "grey16": Image.fromarray(deep, "I;16"),
        "palette": palette,
        "bilevel": Image.fromarray(grey).point(lambda v: 255 if v > 120 else 0).convert("1"),
    }


def save(image, name, fmt, **options):
    image.save(path(name), fmt, **options)
    return name


def setUpModule():
    global WORK
    if not QLN:
        raise unittest.SkipTest("QLN is not set")
    WORK = tempfile.mkdtemp(prefix="qln-formats-")


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


class ReadFormatsTest(unittest.TestCase):

    def test_lossless_files_encode_as_a_png_of_the_same_pixels(self):
        made = pictures()
        # (case, picture, format, Pillow's options, whether --first-byte must agree too:
        # the rows are held as a PNG of them holds them, which palettes and bilevel
        # pictures read through libtiff's RGBA raster are not)
        cases = [
            ("PGM (P5)", "grey", "PPM", {}, True),
            ("PPM (P6)", "rgb", "PPM", {}, True),
            ("16-bit PGM", "grey16", "PPM", {}, True),
            ("grey TIFF", "grey", "TIFF", {}, True),
            ("RGB TIFF, LZW", "rgb", "TIFF", {"compression": "tiff_lzw"}, True),
            ("RGBA TIFF, deflate", "rgba", "TIFF", {"compression": "tiff_adobe_deflate"}, True),
            ("16-bit grey TIFF", "grey16", "TIFF", {}, True),
            ("palette TIFF", "palette", "TIFF", {}, False),
            ("bilevel TIFF, CCITT G4", "bilevel", "TIFF", {"compression": "group4"}, False),
            ("lossless WebP", "rgb", "WEBP", {"lossless": True}, True),
            ("lossless WebP with alpha", "rgba", "WEBP", {"lossless": True, "exact": True}, True),
        ]
        for index, (case, picture, fmt, options, first_byte_too) in enumerate(cases):
            with self.subTest(case):
                image = made[picture]
                # Pillow writes a 16-bit PGM from its 32-bit integer mode.
                written = image.convert("I") if (fmt, picture) == ("PPM", "grey16") else image
                name = save(written, "lossless%02d.%s" % (index, fmt.lower()), fmt, **options)
                reference = save(image, "lossless%02d-reference.png" % index, "PNG")
                self.assertEqual(encoded(name), encoded(reference))
                if first_byte_too:
                    self.assertEqual(encoded(name, "--first-byte"),
                                     encoded(reference, "--first-byte"))

    def test_lossy_files_encode_as_their_decoded_pixels(self):
        made = pictures()
        progressive = path("progressive.jpg")
        with open(path("scene.ppm"), "wb") as f:
            made["rgb"].save(f, "PPM")
        subprocess.run(["cjpeg", "-progressive", "-quality", "80", "-outfile", progressive,
                        path("scene.ppm")], check=True)
        # (case, file name, how it is made)
        cases = [
            ("grey JPEG", "grey.jpg", lambda n: save(made["grey"], n, "JPEG", quality=85)),
            ("colour JPEG, 4:2:0", "rgb.jpg", lambda n: save(made["rgb"], n, "JPEG", quality=75)),
            ("colour JPEG, 4:4:4", "rgb444.jpg",
             lambda n: save(made["rgb"], n, "JPEG", quality=90, subsampling=0)),
            ("progressive JPEG from cjpeg", "progressive.jpg", lambda n: n),
            ("lossy WebP", "rgb.webp", lambda n: save(made["rgb"], n, "WEBP", quality=70)),
        ]
        for case, name, make in cases:
            with self.subTest(case):
                make(name)
                decoded = Image.open(path(name))
                decoded.load()
                reference = save(decoded, name + "-decoded.png", "PNG")
                self.assertEqual(encoded(name), encoded(reference))
                # Lossy: the file is not simply the original's pixels again.
                self.assertNotEqual(encoded(name), encoded(save(made["rgb"], "o.png", "PNG")))

    def test_the_first_bytes_tell_the_format_not_the_name(self):
        made = pictures()
        save(made["rgb"], "right.jpg", "JPEG", quality=80)
        save(made["rgb"], "right.tif", "TIFF")
        save(made["rgb"], "right.ppm", "PPM")
        save(made["rgb"], "right.webp", "WEBP", lossless=True)
        for right, wrong in (("right.jpg", "photo.png"), ("right.tif", "photo.jpg"),
                             ("right.ppm", "photo"), ("right.webp", "photo.tif")):
            with self.subTest(right + " as " + wrong):
                shutil.copyfile(path(right), path(wrong))
                self.assertEqual(encoded(wrong), encoded(right))
                # Standard input, a pipe: the first bytes are read and handed on.
                with open(path(right), "rb") as f:
                    rc, stdout, stderr = run_qln("encode", "-q", "-", "-", stdin=f.read())
                self.assertEqual((rc, stderr), (0, ""))
                self.assertEqual(stdout, encoded(right))

    def test_compare_reads_every_format(self):
        made = pictures()
        save(made["rgb"], "a.png", "PNG")
        save(made["rgb"], "a.tif", "TIFF", compression="tiff_lzw")
        save(made["rgb"], "a.webp", "WEBP", lossless=True)
        save(made["rgb"], "a.ppm", "PPM")
        save(made["rgb"], "a.jpg", "JPEG", quality=60)
        # Wide enough for libtiff's RGBA reading to take its rows in several bands.
        wide = Image.fromarray(scene(2000, 300)).quantize(colors=64)
        save(wide, "wide.png", "PNG")
        save(wide, "wide.tif", "TIFF", compression="tiff_lzw")
        for other in ("a.tif", "a.webp", "a.ppm", "wide.tif"):
            with self.subTest(other):
                reference = "wide.png" if other.startswith("wide") else "a.png"
                self.assertEqual(run_qln("compare", reference, other),
                                 (0, b"PSNR inf dB\nMSE 0.0000\nSSIM 1.000000\nmax difference 0\n", ""))
        rc, stdout, stderr = run_qln("compare", "a.png", "a.jpg")
        self.assertEqual((rc, stderr), (0, ""))
        self.assertNotIn(b"PSNR inf", stdout)

    def test_pnm_maximum_values_other_than_255_are_scaled(self):
        # (maximum value, samples) -> grey levels scaled to 8 bits, or to 16 and then
        # their high byte; written by hand, as Pillow writes only 255 and 65535.
        values = np.fromfunction(lambda y, x: (x * 5 + y * 3) % 16, (40, 48)).astype(int)
        for maximum, samples, expected in (
                (15, values, (values * 255 + 7) // 15),
                (1000, values * 66, ((values * 66 * 65535 + 500) // 1000) >> 8)):
            with self.subTest(maximum=maximum):
                data = samples.astype(">u2" if maximum > 255 else "u1").tobytes()
                with open(path("scaled.pgm"), "wb") as f:
                    f.write(b"P5\n# a comment\n48 40\n%d\n" % maximum + data)
                Image.fromarray(expected.astype(np.uint8), "L").save(path("scaled.png"))
                self.assertEqual(run_qln("compare", "scaled.pgm", "scaled.png")[1].split(b"\n")[0],
                                 b"PSNR inf dB")


def jpeg_claiming(width, height):
    """A small JPEG whose frame header claims another size."""
    out = io.BytesIO()
    Image.new("L", (16, 16), 90).save(out, "JPEG")
    data = bytearray(out.getvalue())
    frame = data.index(b"\xff\xc0")
    data[frame + 5:frame + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def tiff_claiming(width, height):
    """A little-endian TIFF whose directory claims a size, with four bytes of pixels."""
    entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 1),
               (273, 4, 8), (277, 3, 1), (278, 4, height), (279, 4, 4)]
    directory = struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        directory += struct.pack("<HHI", tag, kind, 1) + (
            struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    return b"II*\x00" + struct.pack("<I", 12) + b"\x00" * 4 + directory + b"\x00" * 4


class RefusedFilesTest(unittest.TestCase):

    def test_damaged_and_unread_files_are_refused_with_one_line(self):
        made = pictures()
        files = {}
        for name, fmt, options in (("good.jpg", "JPEG", {}), ("good.tif", "TIFF", {}),
                                   ("good.webp", "WEBP", {"quality": 80}),
                                   ("good.pgm", "PPM", {})):
            out = io.BytesIO()
            made["grey"].save(out, fmt, **options)
            files[name] = out.getvalue()
        cmyk = io.BytesIO()
        made["rgb"].convert("CMYK").save(cmyk, "JPEG")
        animated = io.BytesIO()
        made["rgb"].save(animated, "WEBP", save_all=True,
                         append_images=[made["grey"].convert("RGB")], duration=100)
        header = len(b"P5\n64 48\n255\n")
        # (case, file name, bytes, the reason encode and compare give)
        cases = [
            ("truncated JPEG", "cut.jpg", files["good.jpg"][:len(files["good.jpg"]) // 2],
             "the file is not a JPEG picture or is damaged (Premature end of JPEG file)"),
            ("truncated TIFF", "cut.tif", files["good.tif"][:2000],
             "the file is not a TIFF picture or is damaged"),
            ("truncated WebP", "cut.webp", files["good.webp"][:len(files["good.webp"]) // 2],
             "the file is not a WebP picture or is damaged"),
            ("truncated PGM", "cut.pgm", files["good.pgm"][:header + 64 * 20 + 10],
             "the file is not a PNM picture or is damaged (the file ends inside row 21 of 48)"),
            ("PGM sample over its maximum", "over.pgm", b"P5 2 1 100\n" + bytes([50, 101]),
             "the file is not a PNM picture or is damaged (a sample of 101, over the maximum "
             "value 100)"),
            ("PGM without a height", "short.pgm", b"P5 64\n",
             "the file is not a PNM picture or is damaged (no height in the header)"),
            ("PBM", "bits.pbm", b"P4\n8 1\n\xaa",
             "a PNM picture of kind P4, which qln does not read (it reads P5 and P6)"),
            ("CMYK JPEG", "cmyk.jpg", cmyk.getvalue(), "a CMYK JPEG picture, which qln does not read"),
            ("animated WebP", "moving.webp", animated.getvalue(),
             "an animated WebP picture, which qln does not read"),
            ("text named .jpg", "text.jpg", b"GIF89a this is no picture\n", NOT_A_PICTURE),
            ("empty file named .webp", "empty.webp", b"", NOT_A_PICTURE),
            ("JPEG claiming 60000 x 60000", "huge.jpg", jpeg_claiming(60000, 60000),
             "the picture is 60000 x 60000 pixels; a picture may have at most 256000000 pixels"),
            ("TIFF claiming 100000 x 100000", "huge.tif", tiff_claiming(100000, 100000),
             "the picture is 100000 x 100000 pixels; a picture may have at most 256000000 pixels"),
            ("PGM claiming 4000000000 x 2", "huge.pgm", b"P5\n4000000000 2\n255\n\x00",
             "the picture is 4000000000 x 2 pixels; a picture may have at most 256000000 pixels"),
        ]
        for case, name, data, reason in cases:
            with self.subTest(case):
                with open(path(name), "wb") as f:
                    f.write(data)
                rc, stdout, stderr = run_qln("compare", name, name)
                self.assertEqual((rc, stdout), (2, b""))
                self.assertTrue(stderr.startswith("qln: cannot read %s: %s" % (name, reason)),
                                stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)
                rc, stdout, stderr = run_qln("encode", name, "out.qln")
                self.assertEqual(rc, 2)
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertFalse(os.path.exists(path("out.qln")))

    def test_short_files_claiming_large_pictures_are_refused_cheaply(self):
        # 16000 x 16000 is within compare's limit: memory grows with the rows the
        # file holds, and damaged compressed data is not decoded on to the last row.
        # (case, file name, bytes, the reason)
        cases = [
            ("JPEG", "claim.jpg", jpeg_claiming(16000, 16000),
             "the file is not a JPEG picture or is damaged (Corrupt JPEG data: premature end of "
             "data segment)"),
            ("TIFF", "claim.tif", tiff_claiming(16000, 16000),
             "the file is not a TIFF picture or is damaged"),
            ("PGM", "claim.pgm", b"P5 16000 16000 255\n" + bytes(100),
             "the file is not a PNM picture or is damaged (the file ends inside row 1 of 16000)"),
        ]
        for case, name, data, reason in cases:
            with self.subTest(case):
                with open(path(name), "wb") as f:
                    f.write(data)
                usage = path("usage")
                done = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", usage, QLN,
                                       "compare", name, name], cwd=WORK, capture_output=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.decode().startswith(
                    "qln: cannot read %s: %s" % (name, reason)), done.stderr)
                with open(usage) as f:
                    peak_kb, user, system = f.read().split()[-3:]
                if not SANITIZED:
                    self.assertLess(int(peak_kb), 64 * 1024)
                    self.assertLess(float(user) + float(system), 1.0)

    def test_encode_refuses_a_size_from_the_header_with_the_encoders_reason(self):
        for name, data in (("huge.jpg", jpeg_claiming(5000, 40)),
                           ("huge.tif", tiff_claiming(5000, 40)),
                           ("huge.pgm", b"P5 5000 40 255\n")):
            with self.subTest(name):
                with open(path(name), "wb") as f:
                    f.write(data)
                rc, _, stderr = run_qln("encode", name, "out.qln")
                self.assertEqual(rc, 2)
                self.assertTrue(stderr.startswith(
                    "qln: cannot encode %s: the picture is 5000 x 40 pixels" % name), stderr)


class DecodeToPgmTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        Image.fromarray(scene(64, 48, seed=2)).save(path("decode-me.png"))
        rc, _, stderr = run_qln("encode", "-q", "decode-me.png", "decode-me.qln")
        if rc != 0:
            raise RuntimeError(stderr)

    def read_pgm(self, name):
        with open(path(name), "rb") as f:
            data = f.read()
        magic, width, height, maximum, pixels = data.split(maxsplit=4)
        self.assertEqual((magic, maximum), (b"P5", b"255"))
        width, height = int(width), int(height)
        self.assertEqual(len(pixels), width * height)
        return np.frombuffer(pixels, np.uint8).reshape(height, width)

    def test_a_pgm_name_gets_the_pngs_pixels(self):
        for options, size in (([], (48, 64)), (["--scale", "2"], (96, 128))):
            with self.subTest(options=options):
                for name in ("out.png", "out.pgm", "OUT.PGM"):
                    rc, _, stderr = run_qln("decode", "-q", "decode-me.qln", name, *options)
                    self.assertEqual((rc, stderr), (0, ""))
                png = np.asarray(Image.open(path("out.png")))
                self.assertEqual(png.shape, size)
                np.testing.assert_array_equal(self.read_pgm("out.pgm"), png)
                np.testing.assert_array_equal(self.read_pgm("OUT.PGM"), png)
                # Pillow reads it as the same picture, and so does qln.
                np.testing.assert_array_equal(np.asarray(Image.open(path("out.pgm"))), png)
                self.assertEqual(run_qln("compare", "out.pgm", "out.png")[1].split(b"\n")[0],
                                 b"PSNR inf dB")

    def test_standard_output_and_other_names_stay_png(self):
        rc, stdout, _ = run_qln("decode", "-q", "decode-me.qln", "-")
        self.assertEqual(rc, 0)
        self.assertTrue(stdout.startswith(b"\x89PNG\r\n\x1a\n"))
        for name in ("out.bin", "out"):
            with self.subTest(name):
                self.assertEqual(run_qln("decode", "-q", "decode-me.qln", name)[0], 0)
                with open(path(name), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_name_of_a_format_qln_cannot_write_is_refused_before_any_work(self):
        for name in ("out.jpg", "out.JPEG", "dir.d/out.tif", "out.webp", "out.ppm"):
            with self.subTest(name):
                extension = name.rsplit(".", 1)[1].lower()
                # The input is not even read: a missing one gives the same line.
                for source in ("decode-me.qln", "absent.qln"):
                    self.assertEqual(
                        run_qln("decode", source, name),
                        (2, b"", "qln: cannot write %s: qln writes PNG pictures (PGM for a name "
                                 "ending in .pgm), not .%s\n" % (name, extension)))
                self.assertFalse(os.path.exists(path(name)))


if __name__ == "__main__":
    unittest.main()
