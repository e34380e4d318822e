"""qln as a tool for studying the codec: compare's figures against an
independent computation (numpy and scikit-image), encode --report, how encode
and compare read colour, 16-bit and palette pictures, decode --iterations and
--scale, and the progress bar on a terminal.

Run with QLN set to the qln executable, by Debian's python3 (numpy, skimage)."""
import json
import math
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from skimage.metrics import structural_similarity

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import (GREY, GREY_ALPHA, PALETTE, RGB, RGBA, Picture, read_rows,  # noqa: E402
                       write_png)
from output_dirs import OutputDirTest  # noqa: E402

QLN = os.environ.get("QLN", "")
WORK = None


def run_qln(*args, stdin=b"", env=None):
    done = subprocess.run([QLN, *args], input=stdin, capture_output=True, cwd=WORK, timeout=300,
                          env=env)
    return done.returncode, done.stdout, done.stderr.decode()


def path(name):
    return os.path.join(WORK, name)


def natural(width, height, seed=0):
    """Smooth shading, an edge and a little texture, as uint8 rows."""
    y, x = np.mgrid[0:height, 0:width].astype(float)
    v = 120 + 70 * np.sin(x * 0.21 + y * 0.07 + seed) * np.cos(y * 0.13)
    v += np.where((x - width * 0.6) ** 2 + (y - height * 0.4) ** 2 < (height * 0.3) ** 2, 40, 0)
    v += (x * 37 + y * 91 + seed) % 11 - 5
    return np.clip(v, 0, 255).astype(np.uint8)


def noisy(picture, amount, seed):
    random = np.random.default_rng(seed)
    moved = picture.astype(int) + random.integers(-amount, amount + 1, picture.shape)
    return np.clip(moved, 0, 255).astype(np.uint8)


def write_grey(name, array):
    write_png(path(name), Picture(array.shape[1], array.shape[0], 8, GREY, array.tolist()))


def read_grey(name):
    width, height, depth, color_type, rows = read_rows(path(name))
    assert (depth, color_type) == (8, GREY), (depth, color_type)
    return np.array(rows, dtype=np.uint8).reshape(height, width)


def expected_figures(a, b):
    """MSE, PSNR, SSIM and largest difference computed here, not by qln."""
    difference = a.astype(np.float64) - b.astype(np.float64)
    mse = float(np.mean(difference ** 2))
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    ssim = None
    if min(a.shape) >= 11:
        ssim = float(structural_similarity(a, b, gaussian_weights=True, sigma=1.5,
                                           use_sample_covariance=False, data_range=255))
    return {"mse": mse, "psnr": psnr, "ssim": ssim,
            "max_difference": int(np.max(np.abs(difference)))}


def luma(red, green, blue):
    """Rec. 601 luma of 8-bit samples, rounded half up, in exact integers."""
    return (299 * red.astype(np.int64) + 587 * green.astype(np.int64)
            + 114 * blue.astype(np.int64) + 500) // 1000


def setUpModule():
    global WORK
    if not QLN or not os.access(QLN, os.X_OK):
        raise RuntimeError("set QLN to the qln executable")
    WORK = tempfile.mkdtemp(prefix="qln-tool-")
    OutputDirTest.work_dir = WORK
    original = natural(96, 72)
    write_grey("original.png", original)
    write_grey("noisy.png", noisy(original, 12, 1))
    write_grey("slightly.png", noisy(original, 1, 2))
    write_grey("wider.png", natural(97, 72))
    write_grey("tiny.png", natural(8, 6))
    write_grey("tiny-noisy.png", noisy(natural(8, 6), 30, 3))
    with open(path("text.png"), "w") as f:
        f.write("no picture here\n")


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


class CompareTest(unittest.TestCase):

    def assertFiguresAgree(self, figures, expected, places):
        self.assertAlmostEqual(figures["mse"], expected["mse"], places=places)
        if math.isinf(expected["psnr"]):
            self.assertIsNone(figures["psnr"])
        else:
            self.assertAlmostEqual(figures["psnr"], expected["psnr"], places=places)
        if expected["ssim"] is None:
            self.assertIsNone(figures["ssim"])
        else:
            self.assertAlmostEqual(figures["ssim"], expected["ssim"], places=places)
        self.assertEqual(figures["max_difference"], expected["max_difference"])

    def test_figures_agree_with_numpy_and_scikit_image(self):
        # (first, second): heavy and light damage, identical pictures, and
        # pictures too small for an SSIM window.
        cases = [("original.png", "noisy.png"), ("original.png", "slightly.png"),
                 ("noisy.png", "original.png"), ("original.png", "original.png"),
                 ("tiny.png", "tiny-noisy.png")]
        for first, second in cases:
            with self.subTest(first=first, second=second):
                expected = expected_figures(read_grey(first), read_grey(second))
                rc, stdout, stderr = run_qln("compare", first, second, "--json")
                self.assertEqual((rc, stderr), (0, ""))
                self.assertEqual(stdout.count(b"\n"), 1)
                self.assertFiguresAgree(json.loads(stdout), expected, places=9)

                rc, stdout, stderr = run_qln("compare", first, second)
                self.assertEqual((rc, stderr), (0, ""))
                lines = stdout.decode().splitlines()
                self.assertEqual(len(lines), 4, lines)
                psnr = re.fullmatch(r"PSNR (inf|\d+\.\d{4}) dB", lines[0]).group(1)
                mse = re.fullmatch(r"MSE (\d+\.\d{4})", lines[1]).group(1)
                ssim = re.fullmatch(r"SSIM (n/a|-?\d\.\d{6})", lines[2]).group(1)
                largest = re.fullmatch(r"max difference (\d+)", lines[3]).group(1)
                shown = {"psnr": None if psnr == "inf" else float(psnr), "mse": float(mse),
                         "ssim": None if ssim == "n/a" else float(ssim),
                         "max_difference": int(largest)}
                self.assertFiguresAgree(shown, expected, places=4)

    def test_identical_pictures_read_the_same_whatever_their_format(self):
        # Each picture against the 8-bit grey one that holds the levels qln
        # must read from it: by default luma, the high byte, the palette's
        # luma; with --first-byte byte x of row y.
        random = np.random.default_rng(5)
        height, width = 24, 30
        rgb = random.integers(0, 256, (height, width, 3))
        alpha = random.integers(0, 256, (height, width, 1))
        deep = random.integers(0, 65536, (height, width))
        grey = natural(width, height)
        palette = [(i, (i * 7) % 256, 255 - i) for i in range(256)]
        indices = random.integers(0, 256, (height, width))
        pal_rgb = np.array(palette)[indices]

        def picture(array, depth, color_type, **more):
            return Picture(width, height, depth, color_type, array.reshape(height, -1).tolist(),
                           **more)

        def first_bytes(array, depth):
            row_bytes = array.reshape(height, -1)
            if depth == 16:
                row_bytes = np.stack([row_bytes >> 8, row_bytes & 255], axis=2).reshape(height, -1)
            return row_bytes[:, :width]

        rgba = np.concatenate([rgb, alpha], axis=2)
        deep_rgb = random.integers(0, 65536, (height, width, 3))
        grey_alpha = np.stack([grey, alpha[:, :, 0]], axis=2)
        # (case, picture, the levels read by default, the levels with --first-byte)
        cases = [
            ("RGB", picture(rgb, 8, RGB), luma(rgb[..., 0], rgb[..., 1], rgb[..., 2]),
             first_bytes(rgb, 8)),
            ("RGBA", picture(rgba, 8, RGBA), luma(rgb[..., 0], rgb[..., 1], rgb[..., 2]),
             first_bytes(rgba, 8)),
            ("16-bit grey", picture(deep, 16, GREY), deep >> 8, first_bytes(deep, 16)),
            ("16-bit RGB", picture(deep_rgb, 16, RGB),
             luma(deep_rgb[..., 0] >> 8, deep_rgb[..., 1] >> 8, deep_rgb[..., 2] >> 8),
             first_bytes(deep_rgb, 16)),
            ("grey and alpha", picture(grey_alpha, 8, GREY_ALPHA), grey,
             first_bytes(grey_alpha, 8)),
            ("palette", picture(indices, 8, PALETTE, palette=palette),
             luma(pal_rgb[..., 0], pal_rgb[..., 1], pal_rgb[..., 2]), indices),
            ("8-bit grey", picture(grey, 8, GREY), grey, grey),
        ]
        for case, source, by_default, by_first_byte in cases:
            with self.subTest(case):
                write_png(path("format.png"), source)
                for flags, levels in (([], by_default), (["--first-byte"], by_first_byte)):
                    write_grey("levels.png", np.asarray(levels, dtype=np.uint8))
                    rc, stdout, stderr = run_qln("compare", "format.png", "levels.png", *flags)
                    self.assertEqual((rc, stderr), (0, ""), flags)
                    self.assertEqual(stdout.decode().splitlines()[0], "PSNR inf dB", flags)
                # The two readings differ on every format but 8-bit grey.
                if case != "8-bit grey":
                    self.assertFalse(np.array_equal(np.asarray(by_default),
                                                    np.asarray(by_first_byte)))

    def test_luma_rounds_halves_up(self):
        # 299 * 1 + 587 * 1 + 114 * 0 = 886: 0.886 -> 1; R = G = B: exact.
        # R = 1, G = 0, B = 0 gives 0.299 -> 0; R = 0, G = 0, B = 5 gives 0.57 -> 1.
        rgb = np.array([[[1, 1, 0], [1, 0, 0], [0, 0, 5], [200, 200, 200], [255, 255, 255]]])
        write_png(path("halves.png"), Picture(5, 1, 8, RGB, rgb.reshape(1, -1).tolist()))
        write_grey("halves-grey.png", np.array([[1, 0, 1, 200, 255]], dtype=np.uint8))
        rc, stdout, stderr = run_qln("compare", "halves.png", "halves-grey.png")
        self.assertEqual((rc, stderr), (0, ""))
        self.assertEqual(stdout.decode().splitlines()[0], "PSNR inf dB")

    def test_standard_input_gives_one_of_the_pictures(self):
        with open(path("noisy.png"), "rb") as f:
            data = f.read()
        expected = run_qln("compare", "original.png", "noisy.png")
        self.assertEqual(run_qln("compare", "original.png", "-", stdin=data), expected)

    def test_refusals_exit_2_with_one_line(self):
        # (case, arguments, the line on standard error)
        cases = [
            ("sizes differ", ["original.png", "wider.png"],
             "qln: cannot compare original.png with wider.png: the pictures are 96 x 72 and "
             "97 x 72 pixels"),
            ("missing picture", ["original.png", "absent.png"],
             "qln: cannot read absent.png: No such file or directory"),
            ("not a picture", ["text.png", "original.png"],
             "qln: cannot read text.png: the file is not a PNG picture or is damaged "
             "(Not a PNG file)"),
            ("standard input twice", ["-", "-"],
             "qln: cannot read standard input: it can give only one of the two pictures"),
        ]
        for case, args, line in cases:
            with self.subTest(case):
                self.assertEqual(run_qln("compare", *args), (2, b"", line + "\n"))
        for args in (["compare", "original.png"], ["compare", "a", "b", "c"],
                     ["compare", "original.png", "noisy.png", "--bogus"]):
            with self.subTest(" ".join(args)):
                rc, stdout, stderr = run_qln(*args)
                self.assertEqual((rc, stdout), (2, b""))
                self.assertRegex(stderr, r"\Aqln: [^\n]+\n\Z")


class EncodeTest(OutputDirTest):

    def encode(self, source, target, *flags):
        rc, stdout, stderr = run_qln("encode", source, os.path.join(self.out, target), *flags)
        self.assertEqual((rc, stderr), (0, ""), flags)
        with open(os.path.join(self.out, target), "rb") as f:
            return stdout.decode(), f.read()

    def test_report_adds_a_line_with_the_decoded_pictures_figures(self):
        plain_lines, plain = self.encode(path("original.png"), "plain.qln")
        lines, data = self.encode(path("original.png"), "report.qln", "--report")
        self.assertEqual(data, plain)
        plain_lines = plain_lines.replace("plain.qln", "report.qln")
        self.assertTrue(lines.startswith(plain_lines), lines)
        report = lines[len(plain_lines):]
        found = re.fullmatch(r"Report: (\d+) bytes, ratio (\d+\.\d{3}), (\d+\.\d{4}) bits per "
                             r"pixel, PSNR (\d+\.\d{4}) dB, SSIM (\d\.\d{6})\n", report)
        self.assertIsNotNone(found, report)
        size, ratio, bits, psnr, ssim = found.groups()
        pixels = 96 * 72
        self.assertEqual(int(size), len(data))
        self.assertEqual(ratio, "%.3f" % (pixels / len(data)))
        self.assertEqual(bits, "%.4f" % (8 * len(data) / pixels))
        # The figures are those of the program's decode against the input.
        decoded_png = os.path.join(self.out, "decoded.png")
        rc, _, stderr = run_qln("decode", "-q", os.path.join(self.out, "plain.qln"), decoded_png)
        self.assertEqual(rc, 0, stderr)
        expected = expected_figures(read_grey("original.png"), read_grey(decoded_png))
        self.assertAlmostEqual(float(psnr), expected["psnr"], places=4)
        self.assertAlmostEqual(float(ssim), expected["ssim"], places=6)
        self.assertLess(float(ssim), 1.0)

    def test_report_is_kept_by_quiet_and_keeps_off_data_on_standard_output(self):
        _, plain = self.encode(path("original.png"), "plain.qln")
        lines, _ = self.encode(path("original.png"), "report.qln", "--report")
        report = lines[lines.index("Report: "):]
        rc, stdout, stderr = run_qln("encode", "-q", "--report", "original.png",
                                     os.path.join(self.out, "quiet.qln"))
        self.assertEqual((rc, stdout.decode(), stderr), (0, report, ""))
        rc, stdout, stderr = run_qln("encode", "--report", "original.png", "-")
        self.assertEqual((rc, stdout), (0, plain))
        self.assertTrue(stderr.endswith(" bytes written in standard output.\n" + report), stderr)
        rc, stdout, stderr = run_qln("encode", "--report", "-q", "original.png", "-")
        self.assertEqual((rc, stdout, stderr), (0, plain, report))

    def test_colour_and_deep_pictures_encode_as_the_levels_compare_reads(self):
        random = np.random.default_rng(9)
        grey = natural(64, 48, seed=2)
        rgb = np.stack([grey, noisy(grey, 40, 1), noisy(grey, 60, 2)], axis=2)
        deep = grey.astype(np.int64) * 256 + random.integers(0, 256, grey.shape)
        write_png(path("colour.png"), Picture(64, 48, 8, RGB, rgb.reshape(48, -1).tolist()))
        write_png(path("deep.png"), Picture(64, 48, 16, GREY, deep.tolist()))
        write_grey("colour-luma.png", luma(rgb[..., 0], rgb[..., 1], rgb[..., 2]).astype(np.uint8))
        write_grey("colour-first.png", rgb.reshape(48, -1)[:, :64])
        # (picture, flags, the grey picture whose file it must give)
        cases = [("colour.png", [], "colour-luma.png"),
                 ("colour.png", ["--first-byte"], "colour-first.png"),
                 ("deep.png", [], None)]
        write_grey("deep-high.png", (deep >> 8).astype(np.uint8))
        for source, flags, grey_twin in cases:
            with self.subTest(source=source, flags=flags):
                _, data = self.encode(path(source), "colour.qln", "-q", *flags)
                _, twin = self.encode(path(grey_twin or "deep-high.png"), "twin.qln", "-q")
                self.assertEqual(data, twin)
        self.assertNotEqual(self.encode(path("colour.png"), "a.qln", "-q")[1],
                            self.encode(path("colour.png"), "b.qln", "-q", "--first-byte")[1])


class QualityTest(OutputDirTest):
    """The targets of the quality mode: met as printed, or refused."""

    def encode(self, *flags):
        target = os.path.join(self.out, "target.qln")
        rc, stdout, stderr = run_qln("encode", path("original.png"), target, *flags)
        return rc, stdout.decode(), stderr, target

    def decoded_psnr(self, target):
        rc, _, stderr = run_qln("decode", target, os.path.join(self.out, "decoded.png"), "-q")
        self.assertEqual((rc, stderr), (0, ""))
        original = read_grey("original.png").astype(float)
        decoded = read_grey(os.path.join(self.out, "decoded.png")).astype(float)
        mse = np.mean((original - decoded) ** 2)
        return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)

    def test_targets_are_met_as_the_chosen_settings_say(self):
        pixels = 96 * 72
        for flags, most_bytes, least_psnr in [
                (("--target-size", "900"), 900, None),
                (("--target-ratio", "12"), pixels // 12, None),
                (("--target-psnr", "27.5"), None, 27.5)]:
            with self.subTest(flags=flags):
                rc, stdout, stderr, target = self.encode(*flags, "--threads", "2")
                self.assertEqual((rc, stderr), (0, ""))
                chosen = re.search(r"Settings chosen: (.*); (\d+) bytes, PSNR (\d+\.\d\d) dB\.",
                                   stdout)
                self.assertIsNotNone(chosen, stdout)
                size = os.path.getsize(target)
                self.assertEqual(int(chosen.group(2)), size)
                psnr = self.decoded_psnr(target)
                self.assertAlmostEqual(psnr, float(chosen.group(3)), delta=0.006)
                if most_bytes is not None:
                    self.assertLessEqual(size, most_bytes)
                if least_psnr is not None:
                    self.assertGreaterEqual(psnr, least_psnr)

    def test_targets_that_cannot_be_met_or_combined_are_refused(self):
        for flags, message in [
                (("--target-size", "10"), "No setting fits the picture in 10 bytes"),
                (("--target-psnr", "99"), "No setting reaches 99.00 dB"),
                (("--target-size", "0"), "--target-size may be 1 byte or more"),
                (("--target-ratio", "-2"), "--target-ratio may be a number above 0"),
                (("--target-size", "900", "--max-depth", "5"),
                 "--target-size chooses every setting itself, so --max-depth cannot be given"),
                (("--target-size", "900", "--target-psnr", "30"),
                 "--target-size and --target-psnr cannot be used together")]:
            with self.subTest(flags=flags):
                rc, stdout, stderr, _ = self.encode(*flags)
                self.assertEqual(rc, 2)
                self.assertIn(message, stderr)
                self.assertTrue(stderr.startswith("qln: ") and stderr.count("\n") == 1, stderr)
                self.assertNothingWritten()


class DecodeTest(OutputDirTest):
    QLN_FILE = None

    @classmethod
    def setUpClass(cls):
        cls.QLN_FILE = path("original.qln")
        rc, _, err = run_qln("encode", "-q", "original.png", cls.QLN_FILE)
        if rc != 0:
            raise RuntimeError("cannot encode: " + err)
        rc, cls.plain_lines, err = run_qln("decode", cls.QLN_FILE, path("plain.png"))
        if rc != 0:
            raise RuntimeError("cannot decode: " + err)

    def decode(self, *flags):
        out = os.path.join(self.out, "out.png")
        rc, stdout, stderr = run_qln("decode", self.QLN_FILE, out, *flags)
        self.assertEqual((rc, stderr), (0, ""), flags)
        picture = read_grey(out)
        os.remove(out)
        return stdout.decode(), picture

    def test_iterations_set_how_many_times_the_maps_are_applied(self):
        plain = read_grey("plain.png")
        records = self.plain_lines.decode().split("\n")[2].split()[0]
        for flags in (["--iterations", "10"], ["--scale=1"]):
            lines, picture = self.decode(*flags)
            self.assertEqual(lines, self.plain_lines.decode(), flags)
            np.testing.assert_array_equal(picture, plain, flags)
        original = read_grey("original.png")
        errors = {}
        for iterations in (1, 2, 5, 100):
            with self.subTest(iterations=iterations):
                lines, picture = self.decode("--iterations=%d" % iterations)
                self.assertEqual(lines.count("\n%s transformations applied." % records),
                                 iterations)
                self.assertEqual(lines, self.plain_lines.decode().replace(
                    "\n%s transformations applied." % records * 10,
                    "\n%s transformations applied." % records * iterations))
                errors[iterations] = expected_figures(original, picture)["mse"]
        # From grey 128 the picture comes closer with every early iteration.
        self.assertGreater(errors[1], errors[2])
        self.assertGreater(errors[2], errors[5])

    def test_scale_decodes_a_picture_k_times_as_large(self):
        plain = read_grey("plain.png").astype(np.float64)
        height, width = plain.shape
        plain_lines = self.plain_lines.decode()
        for k in (2, 4, 8):
            with self.subTest(scale=k):
                lines, picture = self.decode("--scale", str(k))
                self.assertEqual(picture.shape, (height * k, width * k))
                # The same records and iterations, K x K times the pixels.
                self.assertEqual(lines, plain_lines.replace(
                    "\n%d pixels written" % (width * height),
                    "\n%d pixels written" % (width * height * k * k)))
                # The maps do not depend on the grid: the K x K means come
                # close to the picture decoded at the file's size.
                means = picture.reshape(height, k, width, k).mean(axis=(1, 3))
                mse = ((means - plain) ** 2).mean()
                self.assertGreater(10 * math.log10(255 ** 2 / mse), 28)
        # --into keeps the base picture's size and receives the top-left part.
        _, whole = self.decode("--scale", "2")
        lines, into = self.decode("--scale", "2", "--into", "original.png")
        np.testing.assert_array_equal(into, whole[:height, :width])

    def test_refused_iterations_and_scales_leave_no_file(self):
        refused = "qln: cannot decode %s: " % self.QLN_FILE
        # (flags, the reason after "qln: cannot decode IN: ")
        cases = [
            (["--iterations", "0"], "--iterations may be 1 to 100"),
            (["--iterations=101"], "--iterations may be 1 to 100"),
            (["--scale", "3"], "--scale may be 1, 2, 4 or 8"),
            (["--scale", "0"], "--scale may be 1, 2, 4 or 8"),
            (["--scale", "16"], "--scale may be 1, 2, 4 or 8"),
            (["--scale", "2", "--iterations", "0"], "--iterations may be 1 to 100"),
        ]
        for flags, reason in cases:
            with self.subTest(" ".join(flags)):
                rc, stdout, stderr = run_qln("decode", self.QLN_FILE,
                                             os.path.join(self.out, "out.png"), *flags)
                self.assertEqual((rc, stdout, stderr), (2, b"", refused + reason + "\n"))
                self.assertNothingWritten()
        for flags in (["--iterations", "many"], ["--scale"]):
            with self.subTest(" ".join(flags)):
                rc, stdout, stderr = run_qln("decode", self.QLN_FILE,
                                             os.path.join(self.out, "out.png"), *flags)
                self.assertEqual((rc, stdout), (2, b""))
                self.assertRegex(stderr, r"\Aqln: [^\n]+\n\Z")
                self.assertNothingWritten()


def run_on_terminal(args, env_term="xterm", delay_ms="0"):
    """Runs qln with standard error on a pseudo-terminal and standard output on
    a pipe: (exit status, standard output, what the terminal received).
    delay_ms is the bar's quiet start (QLN_PROGRESS_DELAY_MS), None the usual
    second."""
    controller, terminal = pty.openpty()
    env = dict(os.environ, TERM=env_term)
    env.pop("QLN_PROGRESS_DELAY_MS", None)
    if delay_ms is not None:
        env["QLN_PROGRESS_DELAY_MS"] = delay_ms
    process = subprocess.Popen([QLN, *args], stdout=subprocess.PIPE, stderr=terminal,
                               stdin=subprocess.DEVNULL, cwd=WORK, env=env)
    os.close(terminal)
    received = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        received += chunk
    stdout = process.stdout.read()
    process.stdout.close()
    process.wait(timeout=300)
    os.close(controller)
    return process.returncode, stdout, received


class ProgressTest(OutputDirTest):
    """The bar of every long command, on short runs: QLN_PROGRESS_DELAY_MS=0
    lets the bar draw from the start, so that what a run of minutes shows is
    seen in a fraction of a second under any build."""

    BAR = r"\x1b7\x1b\[\?7l \[[#.]{24}\] +\d+%% %s\x1b\[\?7h\x1b8"

    @classmethod
    def setUpClass(cls):
        write_grey("picture.png", noisy(natural(192, 128, seed=4), 40, 1))
        write_grey("other.png", noisy(natural(192, 128, seed=4), 12, 2))
        rc, _, stderr = run_qln("encode", "-q", "picture.png", "picture.qln")
        assert rc == 0, stderr

    def commands(self):
        """(what, arguments, the bar's word, file written or None)."""
        out = self.out
        return [
            ("encode", ["encode", "picture.png", os.path.join(out, "plain.qln"), "--max-depth",
                        "6", "--threads", "1"], "encoding", os.path.join(out, "plain.qln")),
            ("quality mode", ["encode", "picture.png", os.path.join(out, "quality.qln"),
                              "--target-ratio", "12", "--threads", "1"],
             "encoding", os.path.join(out, "quality.qln")),
            ("quiet decode", ["decode", "-q", "picture.qln", os.path.join(out, "large.png"),
                              "--scale", "2", "--iterations", "12"],
             "decoding", os.path.join(out, "large.png")),
            ("compare", ["compare", "picture.png", "other.png"], "comparing", None),
        ]

    @staticmethod
    def read(name):
        if name is None:
            return None
        with open(name, "rb") as f:
            return f.read()

    def test_a_bar_is_drawn_on_a_terminal_then_erased(self):
        for what, args, label, written in self.commands():
            with self.subTest(what):
                rc, stdout, terminal = run_on_terminal(args)
                self.assertEqual(rc, 0, terminal)
                text = terminal.decode()
                # Drawn with the cursor saved and restored, erased at the end.
                self.assertRegex(text, self.BAR % label)
                self.assertTrue(text.endswith("\x1b[K"), text[-80:])
                self.assertNotIn("\n", text)
                if what == "quality mode":
                    self.assertIn(b"Settings chosen: ", stdout)

    def test_the_bar_changes_neither_standard_output_nor_the_file(self):
        for what, args, label, written in self.commands():
            with self.subTest(what):
                rc, bar_stdout, terminal = run_on_terminal(args)
                self.assertEqual(rc, 0, terminal)
                bar_file = self.read(written)
                rc, plain_stdout, stderr = run_qln(*args)
                self.assertEqual((rc, stderr), (0, ""))
                self.assertEqual(bar_stdout, plain_stdout)
                self.assertEqual(self.read(written), bar_file)

    def test_no_bar_for_a_dumb_terminal_or_a_short_run(self):
        encode = self.commands()[0][1]
        cases = [
            ("TERM=dumb", encode, "dumb", "0"),
            ("TERM empty", encode, "", "0"),
            # Work done within the usual second shows nothing; a picture this
            # small is encoded in milliseconds even under the sanitizers.
            ("short run", ["encode", "tiny.png", os.path.join(self.out, "tiny.qln")],
             "xterm", None),
            # A delay that is not a number of milliseconds leaves the usual one.
            ("unreadable delay", ["encode", "tiny.png", os.path.join(self.out, "tiny.qln")],
             "xterm", "-5"),
        ]
        write_grey("tiny.png", natural(64, 64))
        for what, args, term, delay in cases:
            with self.subTest(what):
                rc, _, terminal = run_on_terminal(args, env_term=term, delay_ms=delay)
                self.assertEqual((rc, terminal), (0, b""))


if __name__ == "__main__":
    unittest.main()
