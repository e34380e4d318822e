"""qln with format-2 files: encode --format 2 and --effort, with and without a target; decode,
--scale, compare and info on what it wrote; the options the format does not take refused;
damaged files refused with their reason.

Run with QLN set to the qln executable (Python standard library only)."""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import read_rows, write_rows  # noqa: E402
from output_dirs import OutputDirTest  # noqa: E402

QLN = os.environ.get("QLN", "")
WORK = None  # shared read-only inputs, made once

STATISTICS = "\n Compression = %f from %d bytes written in %s.\n"


def natural_picture(width, height):
    """Smooth shading with an edge and a little texture, the same on every run."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 120 + 70 * math.sin(x * 0.11 + y * 0.05) * math.cos(y * 0.09)
            v += 50 if (x - width * 0.6) ** 2 + (y - height * 0.4) ** 2 < (height * 0.3) ** 2 else 0
            v += ((x * 37 + y * 91) % 7) - 3
            row.append(max(0, min(255, int(v))))
        rows.append(row)
    return rows


def run_qln(*args):
    done = subprocess.run([QLN, *args], capture_output=True, text=True, cwd=WORK, timeout=120)
    return done.returncode, done.stdout, done.stderr


def psnr(a, b):
    squares = sum((p - q) ** 2 for row_a, row_b in zip(a, b) for p, q in zip(row_a, row_b))
    count = len(a) * len(a[0])
    return math.inf if squares == 0 else 10 * math.log10(255 ** 2 * count / squares)


def setUpModule():
    global WORK
    if not QLN or not os.access(QLN, os.X_OK):
        raise RuntimeError("set QLN to the qln executable")
    WORK = tempfile.mkdtemp(prefix="qln-format2-")
    OutputDirTest.work_dir = WORK
    write_rows(os.path.join(WORK, "picture.png"), natural_picture(72, 50))
    rc, _, err = run_qln("encode", "-q", "picture.png", "picture.qln", "--format", "2",
                         "--effort", "1")
    if rc != 0:
        raise RuntimeError("cannot encode: " + err)


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


class Format2CommandsTest(OutputDirTest):

    def test_encode_decode_compare_end_to_end(self):
        out = os.path.join(self.out, "e.qln")
        rc, stdout, stderr = run_qln("encode", "picture.png", out, "--format=2", "--effort", "1")
        self.assertEqual((rc, stderr), (0, ""))
        size = os.path.getsize(out)
        self.assertEqual(stdout, "\nEncoding Image.....Done." + STATISTICS % (72 * 50 / size, size,
                                                                             out))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), read("picture.qln"))

        decoded = os.path.join(self.out, "d.png")
        rc, stdout, stderr = run_qln("decode", out, decoded)
        self.assertEqual((rc, stderr), (0, ""))
        self.assertTrue(stdout.startswith("\nReading transformations.....Done.\n"), stdout)
        self.assertEqual(stdout.count(" transformations applied."), 10)
        self.assertTrue(stdout.endswith("\n3600 pixels written to output file.\n"), stdout)
        width, height, depth, _, rows = read_rows(decoded)
        self.assertEqual((width, height, depth), (72, 50, 8))
        expected = psnr(natural_picture(72, 50), rows)
        self.assertGreater(expected, 28)

        rc, stdout, stderr = run_qln("compare", "picture.png", decoded, "--json")
        self.assertEqual((rc, stderr), (0, ""))
        self.assertAlmostEqual(float(re.search(r'"psnr": ([\d.]+)', stdout).group(1)), expected,
                               places=9)

        # --report decodes what was written, as decode does.
        rc, stdout, stderr = run_qln("encode", "-q", "picture.png", out, "--format", "2",
                                     "--effort", "1", "--report")
        self.assertEqual((rc, stderr), (0, ""))
        self.assertRegex(stdout, r"^Report: %d bytes, ratio [\d.]+, [\d.]+ bits per pixel, "
                         r"PSNR %.4f dB, SSIM 0\.\d+\n$" % (size, expected))

        # --format 1 is the default: the same bytes as without it.
        first, default = os.path.join(self.out, "1.qln"), os.path.join(self.out, "0.qln")
        self.assertEqual(run_qln("encode", "-q", "picture.png", first, "--format", "1")[0], 0)
        self.assertEqual(run_qln("encode", "-q", "picture.png", default)[0], 0)
        with open(first, "rb") as a, open(default, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_decode_scale_gives_a_picture_that_many_times_larger(self):
        for scale in ("2", "4"):
            with self.subTest(scale=scale):
                out = os.path.join(self.out, "zoom%s.png" % scale)
                rc, _, stderr = run_qln("decode", "-q", "picture.qln", out, "--scale", scale)
                self.assertEqual((rc, stderr), (0, ""))
                self.assertEqual(read_rows(out)[:2], (72 * int(scale), 50 * int(scale)))

    def test_targets_with_format_2(self):
        out = os.path.join(self.out, "t.qln")
        for flags, check in [(("--target-size", "900"), lambda size, db: size <= 900),
                             (("--target-psnr", "30"), lambda size, db: db >= 30)]:
            with self.subTest(flags=flags):
                rc, stdout, stderr = run_qln("encode", "picture.png", out, "--format", "2",
                                             "--effort", "2", *flags)
                self.assertEqual((rc, stderr), (0, ""))
                chosen = re.match(r"\nSettings chosen: format 2, effort 2, mean step \d+, blocks "
                                  r"\d+ to \d+, filter \d+; (\d+) bytes, PSNR ([\d.]+) dB\.\n",
                                  stdout)
                self.assertIsNotNone(chosen, stdout)
                size = os.path.getsize(out)
                self.assertEqual(int(chosen.group(1)), size)
                decoded = os.path.join(self.out, "t.png")
                self.assertEqual(run_qln("decode", "-q", out, decoded)[0], 0)
                db = psnr(natural_picture(72, 50), read_rows(decoded)[4])
                self.assertAlmostEqual(db, float(chosen.group(2)), delta=0.006)
                self.assertTrue(check(size, db), (size, db))

    def test_options_the_format_does_not_take_are_refused(self):
        # (flags, the line after "qln: cannot encode picture.png: ")
        cases = [
            (["--format", "2", "--max-depth", "8"], "--max-depth applies to format 1 only"),
            (["--format", "2", "--max-depth", "6"], "--max-depth applies to format 1 only"),
            (["--format=2", "--only-positive"], "--only-positive applies to format 1 only"),
            (["--format", "2", "--tolerance", "3"], "--tolerance applies to format 1 only"),
            (["--effort", "3"], "--effort applies to format 2 only"),
            (["--format", "1", "--effort", "5"], "--effort applies to format 2 only"),
            (["--format", "3"], "--format may be 1 or 2"),
            (["--format", "2", "--effort", "0"], "--effort may be 1 to 9"),
            (["--format", "2", "--effort", "10", "--target-size", "900"], "--effort may be 1 to 9"),
            (["--format", "2", "--target-size", "20"],
             "No setting fits the picture in 20 bytes: the smallest file is "),
        ]
        for flags, reason in cases:
            with self.subTest(" ".join(flags)):
                out = os.path.join(self.out, "refused.qln")
                rc, stdout, stderr = run_qln("encode", "picture.png", out, *flags)
                self.assertEqual((rc, stdout), (2, ""))
                self.assertTrue(stderr.startswith("qln: cannot encode picture.png: " + reason),
                                stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertNothingWritten()
        # The targets' own rule still comes first.
        rc, _, stderr = run_qln("encode", "picture.png", os.path.join(self.out, "r.qln"),
                                "--format", "2", "--target-size", "900", "--max-depth", "5")
        self.assertEqual(rc, 2)
        self.assertIn("--target-size chooses every setting itself, so --max-depth cannot be given",
                      stderr)
        self.assertNothingWritten()

    def test_info_names_the_format(self):
        rc, stdout, stderr = run_qln("info", "picture.qln")
        self.assertEqual((rc, stderr), (0, ""))
        size = len(read("picture.qln"))
        fields = dict(line.split(None, 1) for line in stdout.splitlines())
        self.assertEqual(stdout.splitlines()[0], "format        2")
        self.assertEqual(fields["width"], "72")
        self.assertEqual(fields["height"], "50")
        self.assertEqual(fields["file_bytes"], str(size))
        self.assertEqual(fields["pixels"], "3600")
        self.assertEqual(fields["ratio"], "%f" % (3600 / size))
        # The fields as the file's header bytes hold them.
        head = read("picture.qln")[:22]
        self.assertEqual(fields["largest_block"], str(1 << (head[13] >> 4)))
        self.assertEqual(fields["smallest_block"], str(1 << (head[13] & 15)))
        self.assertEqual(fields["mean_step"], str(head[14]))
        self.assertEqual(fields["scale_bits"], str(head[15]))
        self.assertEqual(fields["filter"], str(head[16]))
        self.assertNotIn("min_depth", fields)
        self.assertNotIn("top_exponent", fields)

        first = os.path.join(self.out, "first.qln")
        self.assertEqual(run_qln("encode", "-q", "picture.png", first)[0], 0)
        rc, stdout, stderr = run_qln("info", first)
        self.assertEqual((rc, stderr), (0, ""))
        self.assertEqual(stdout.splitlines()[0], "min_depth     4")
        self.assertEqual(stdout.splitlines()[-1], "format        1")

    def test_damaged_files_are_refused_with_their_reason(self):
        good = read("picture.qln")
        cases = [
            ("flipped.qln", good[:30] + bytes([good[30] ^ 4]) + good[31:],
             "its checksum does not match (the file is damaged)"),
            ("cut.qln", good[:-3],
             "the file is shorter than its header says (it may have been cut off)"),
            ("version.qln", good[:8] + b"\x07" + good[9:],
             "its format version 7 is not one this decoder reads"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                path = os.path.join(self.out, name)
                with open(path, "wb") as f:
                    f.write(data)
                out = os.path.join(self.out, "out.png")
                rc, stdout, stderr = run_qln("decode", path, out)
                self.assertEqual((rc, stdout), (2, ""))
                self.assertEqual(stderr, "qln: cannot decode %s: not a valid compressed picture: "
                                 "%s\n" % (path, reason))
                self.assertFalse(os.path.exists(out))
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
