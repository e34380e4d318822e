"""The benchmarks still run on Google Benchmark and give their figures and checks.

Each benchmark program runs briefly on a small picture of the test's own: its
exit status, the benchmarks it lists and their counters (bytes that match the
files, ratios to the reference, peak memory, PSNR) are checked, and so are
its failures on a file the decoder refuses. Nothing is timed against a
target. Run by Debian's python3 (numpy, Pillow) with the build's bench folder.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

BENCH = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("QLN_BENCH_DIR", "")
SIDE = 128
SUFFIXES = {"": 1.0, "k": 1e3, "M": 1e6, "G": 1e9, "m": 1e-3, "u": 1e-6, "n": 1e-9}


def picture(side=SIDE):
    """Shading, a disc and fine texture, as a photograph has at every scale."""
    y, x = np.mgrid[0:side, 0:side].astype(np.float64) * (SIDE / side)
    grey = 60 + 120 * x / SIDE + 30 * np.sin(x * 0.7) * np.sin(y * 0.45)
    disc = (x - 80) ** 2 + (y - 50) ** 2 < 400
    grey[disc] = 220 - y[disc]
    return np.clip(grey, 0, 255).astype(np.uint8)


def run(program, *arguments):
    return subprocess.run([os.path.join(BENCH, program), *arguments], capture_output=True,
                          text=True, timeout=120)


def benchmarks(output):
    """Console rows by name (without Google Benchmark's suffixes such as
    /min_time:... and /real_time): their counters as numbers."""
    rows = {}
    for line in output.splitlines():
        fields = line.split()
        if len(fields) < 2 or "/" not in fields[0] or fields[1][0] not in "0123456789":
            continue
        name = re.sub(r"/(min_time:[^/]*|iterations:\d+|real_time|manual_time|process_time)",
                      "", fields[0])
        counters = {}
        for key, value, suffix in re.findall(r"(\w+)=(-?[\d.]+(?:e[-+]?\d+)?)([kMGmun]?)\b", line):
            counters[key] = float(value) * SUFFIXES[suffix]
        rows[name] = counters
    return rows


class BenchmarkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.png = os.path.join(cls.work.name, "small.png")
        cls.pgm = os.path.join(cls.work.name, "small.pgm")
        Image.fromarray(picture(), "L").save(cls.png)
        Image.fromarray(picture(), "L").save(cls.pgm)
        cls.kept = os.path.join(cls.work.name, "kept")
        os.mkdir(cls.kept)
        cls.encode = run("bench_encode", "--seconds", "0.01", "--settings", "default,step2",
                         "--keep", cls.kept, cls.png)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_encode_times_each_method_and_keeps_the_files(self):
        self.assertEqual(self.encode.returncode, 0, self.encode.stdout + self.encode.stderr)
        rows = benchmarks(self.encode.stdout)
        for setting in ("default", "step2"):
            with self.subTest(setting=setting):
                path = os.path.join(self.kept, f"small.{setting}.qln")
                size = os.path.getsize(path)
                prefix = f"encode/small/{setting}"
                for method in ("reference", "fast_1T", "fast_NT"):
                    # Printed with four digits: 8.824k for 8824.
                    self.assertAlmostEqual(rows[f"{prefix}/{method}"]["bytes"], size,
                                           delta=size * 1e-3)
                for method in ("fast_1T", "fast_NT"):
                    self.assertGreater(rows[f"{prefix}/{method}"]["ref_x"], 0)
                self.assertGreater(rows[f"{prefix}/fast_NT"]["peak_MiB"], 0)
                self.assertNotIn("MISMATCH", self.encode.stdout)

    def test_a_reference_past_its_limit_is_marked_and_left_uncompared(self):
        # The reference search at domain step 4 takes about ten times the
        # limit on 512 x 512 pixels.
        large = os.path.join(self.work.name, "large.png")
        Image.fromarray(picture(512), "L").save(large)
        result = run("bench_encode", "--seconds", "0.01", "--settings", "step4",
                     "--reference-limit", "0.02", "--no-memory", large)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rows = benchmarks(result.stdout)
        self.assertEqual(rows["encode/large/step4/reference"]["over_limit"], 1)
        self.assertNotIn("peak_MiB", rows["encode/large/step4/fast_NT"])
        self.assertIn("passed its time limit", result.stdout)

    def test_decode_compares_both_iterations_and_writes_the_png(self):
        files = [os.path.join(self.kept, f"small.{s}.qln") for s in ("default", "step2")]
        result = run("bench_decode", "--seconds", "0.01", *files)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rows = benchmarks(result.stdout)
        for setting in ("default", "step2"):
            with self.subTest(setting=setting):
                for method in ("fast_kept", "fast_fresh"):
                    self.assertGreater(rows[f"decode/small.{setting}/{method}"]["ref_x"], 0)
                self.assertGreater(rows[f"decode/small.{setting}/fast_fresh"]["peak_MiB"], 0)
                self.assertGreater(rows[f"png_write/small.{setting}"]["PNG_bytes"], 0)

    def test_decode_fails_on_a_file_the_decoder_refuses(self):
        with open(os.path.join(self.kept, "small.default.qln"), "rb") as kept:
            whole = kept.read()
        cut = os.path.join(self.work.name, "cut.qln")
        with open(cut, "wb") as out:
            out.write(whole[: len(whole) // 2])
        result = run("bench_decode", "--seconds", "0.01", "--no-memory", cut)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("cut: a decode failed", result.stdout)

    def test_quality_reaches_the_size_and_decodes_to_its_psnr(self):
        result = run("bench_quality", "--no-jpeg", "--threads", "2", "--ablation", "--header",
                     "4,5,1,0,0", self.pgm)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rows = benchmarks(result.stdout)
        default_size = os.path.getsize(os.path.join(self.kept, "small.default.qln"))
        sized = rows["quality/small/at_size"]
        self.assertLessEqual(sized["bytes"], default_size * 1.0005)
        self.assertGreater(sized["PSNR"], 0)
        self.assertIn("size_pct", rows["quality/small/at_psnr"])
        self.assertIn("quality/small/header:d4-5_s1_t0_g0", rows)
        techniques = [name for name in rows if name.startswith("quality/small/technique:")]
        self.assertEqual(len(techniques), 10)
        for name in techniques:
            self.assertAlmostEqual(rows[name]["dB"], rows[name]["PSNR"] - sized["PSNR"], delta=0.01)
        self.assertIn("every file decodes to the reported PSNR: yes", result.stdout)

    def test_format2_encodes_at_each_effort_and_decodes_against_format1(self):
        result = run("bench_format2", "--bpp", "0.5", "--efforts", "3", "--no-ablation",
                     "--threads", "2", self.png)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rows = benchmarks(result.stdout)
        budget = 0.5 * SIDE * SIDE / 8
        for name in ("format2/small/bpp0.50/full", "format2/small/bpp0.50/effort:3"):
            self.assertLessEqual(rows[name]["bytes"], budget * 1.0005)
        self.assertGreater(rows["decode/small/format2"]["f1_x"], 0)
        self.assertIn("decode time, format 2 / format 1:", result.stdout)


if __name__ == "__main__":
    unittest.main()
