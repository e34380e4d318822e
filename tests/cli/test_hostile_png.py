"""Hostile PNG files given to every qln command that reads a picture: each is
refused at once, within a second and 64 MB, with exit status 2, one line on
standard error and nothing written. Files whose only harm is in chunks the
reader may drop load within the same bounds, silently.

Run with QLN set to the qln executable."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostile_pngs import refused_files, write_cases, ztxt_bomb  # noqa: E402
from png_files import chunk, encode_png, pattern_picture  # noqa: E402

QLN = os.path.abspath(os.environ.get("QLN", ""))
TIME = "/usr/bin/time"
# A qln built with sanitizers is slower and larger: its bounds are not checked.
SANITIZED = os.environ.get("QLN_SANITIZED", "0") == "1"
SECONDS = 1.0
PEAK_KB = 64 * 1024

# The commands that read a PNG picture: (name, the arguments that give it the
# picture, an output path and a good 64 x 64 picture, whether it refuses what
# the encoder cannot encode). A new reader joins this table; every case below
# then runs through it too.
READERS = [
    ("encode", lambda picture, output, good: ["encode", picture, output], True),
    ("compare", lambda picture, output, good: ["compare", picture, good], False),
    ("compare, second", lambda picture, output, good: ["compare", good, picture], False),
]


def run_measured(args, cwd):
    """(exit status, stdout, stderr, processor seconds, peak resident kilobytes)
    of qln. Both are measured by /usr/bin/time: a child of this (large) Python
    process would report the parent's peak as well, and the processor time
    (user and system) does not grow with the load others put on the machine."""
    with tempfile.TemporaryDirectory() as scratch:
        usage = os.path.join(scratch, "usage")
        done = subprocess.run([TIME, "-f", "%M %U %S", "-o", usage, QLN, *args], cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(usage) as f:
            peak_kb, user, system = f.read().split()[-3:]
    return (done.returncode, done.stdout, done.stderr.decode(), float(user) + float(system),
            int(peak_kb))


def folder_state(folder):
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            state[name] = ("dir", tuple(sorted(os.listdir(path))))
        else:
            with open(path, "rb") as f:
                state[name] = ("file", f.read())
    return state


class HostilePngTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not QLN or not os.access(QLN, os.X_OK):
            raise RuntimeError("set QLN to the qln executable")
        if not os.access(TIME, os.X_OK):
            raise RuntimeError("needs %s (Debian package time)" % TIME)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qln-hostile-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])
        self.good = os.path.join(self.folder, "good.png")
        with open(self.good, "wb") as f:
            f.write(encode_png(pattern_picture(64, 64)))

    def assert_within_bounds(self, seconds, peak_kb):
        if SANITIZED:
            return
        self.assertLess(seconds, SECONDS, "took %.2f s of processor time" % seconds)
        self.assertLess(peak_kb, PEAK_KB, "peak memory %d kB" % peak_kb)

    def test_hostile_files_are_refused_at_once_and_nothing_is_written(self):
        cases = refused_files()
        paths = write_cases(self.folder, cases)
        before = folder_state(self.folder)
        for command, arguments, encodes in READERS:
            for (name, _, reason, encoder_only), path in zip(cases, paths):
                if encoder_only and not encodes:
                    continue
                with self.subTest(command=command, case=name):
                    output = os.path.join(self.folder, "out")
                    status, stdout, stderr, seconds, peak_kb = run_measured(
                        arguments(path, output, self.good), self.folder)
                    written = folder_state(self.folder)
                    if os.path.isfile(output):
                        os.remove(output)
                    self.assertEqual(written, before, "something was written")
                    self.assertEqual(status, 2, stderr)
                    lines = stderr.splitlines()
                    self.assertEqual(len(lines), 1, stderr)
                    self.assertTrue(lines[0].startswith("qln: cannot "), lines[0])
                    self.assertIn(path + ": " + reason, lines[0])
                    self.assertEqual(stdout, b"")
                    self.assert_within_bounds(seconds, peak_kb)

    def test_chunk_bombs_are_dropped_and_the_picture_loads_silently(self):
        picture = pattern_picture(64, 64)
        plain = encode_png(picture)
        # Before the picture data, where every reader meets them first.
        start = plain.index(b"IDAT") - 4
        text = chunk(b"tEXt", b"Comment\x00" + b"x" * 1000)
        cases = [
            ("a text that inflates to half a gigabyte", ztxt_bomb(1 << 29)),
            ("ten thousand text chunks", text * 10000),
        ]
        for command, arguments, _ in READERS:
            for name, chunks in cases:
                with self.subTest(command=command, case=name):
                    path = os.path.join(self.folder, "bomb.png")
                    with open(path, "wb") as f:
                        f.write(plain[:start] + chunks + plain[start:])
                    output = os.path.join(self.folder, "out")
                    status, _, stderr, seconds, peak_kb = run_measured(
                        arguments(path, output, self.good), self.folder)
                    self.assertEqual((status, stderr), (0, ""))
                    self.assert_within_bounds(seconds, peak_kb)
                    if os.path.exists(output):
                        os.remove(output)


if __name__ == "__main__":
    unittest.main()
