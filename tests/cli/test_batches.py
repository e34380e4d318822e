"""qln encode and qln decode over several files with -o DIR: every good file
written whole into the folder, byte for byte as one file at a time writes it,
whatever --jobs says; a bad file named on standard error and written nowhere;
the refusals made before any work.

Run with QLN set to the qln executable."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import write_rows  # noqa: E402

QLN = os.environ.get("QLN", "")
WORK = None
NAMES = ("a", "b", "c")
# One file of each batch that is no picture and no .qln file.
BAD = "bad.png"
JOBS = ((), ("--jobs", "1"), ("--jobs", "3"))


def picture(width, height, seed):
    return [[(x * (3 + seed) + y * 5 + (x * y) % (11 + seed)) % 256 for x in range(width)]
            for y in range(height)]


def run_qln(*args):
    done = subprocess.run([QLN, *args], capture_output=True, cwd=WORK, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def read(path):
    with open(os.path.join(WORK, path), "rb") as f:
        return f.read()


def fresh_folder(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return name


def setUpModule():
    global WORK
    if not QLN or not os.access(QLN, os.X_OK):
        raise RuntimeError("set QLN to the qln executable")
    WORK = tempfile.mkdtemp(prefix="qln-batches-")
    for seed, name in enumerate(NAMES):
        write_rows(os.path.join(WORK, name + ".png"), picture(64, 64, seed))
        # The references: one file at a time, as qln has always written them.
        for args in (["encode", name + ".png", name + ".qln"],
                     ["decode", name + ".qln", name + ".decoded.png"]):
            rc, _, stderr = run_qln(*args)
            if rc != 0:
                raise RuntimeError("qln %s failed: %s" % (" ".join(args), stderr))
    with open(os.path.join(WORK, BAD), "w") as f:
        f.write("these are words, not a picture\n")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class BatchTest(unittest.TestCase):
    # (command, the inputs' extension, the outputs', the single-file output named NAME)
    COMMANDS = (("encode", ".png", ".qln", "%s.qln"),
                ("decode", ".qln", ".png", "%s.decoded.png"))

    def test_good_files_written_as_alone_and_the_bad_one_named(self):
        for command, given, written, reference in self.COMMANDS:
            for jobs in JOBS:
                with self.subTest(command=command, jobs=jobs):
                    out = fresh_folder("out")
                    inputs = [n + given for n in NAMES[:2]] + [BAD, NAMES[2] + given]
                    rc, stdout, stderr = run_qln(command, *inputs, "-o", out, *jobs)
                    self.assertEqual(rc, 2, stderr)
                    lines = stderr.splitlines()
                    self.assertEqual(len(lines), 1, stderr)
                    self.assertRegex(lines[0], r"^qln: cannot \w+ %s: \S" % BAD)
                    # Nothing at all for the bad file, not even a file begun.
                    self.assertEqual(sorted(os.listdir(os.path.join(WORK, out))),
                                     sorted(n + written for n in NAMES))
                    for name in NAMES:
                        self.assertEqual(read(os.path.join(out, name + written)),
                                         read(reference % name), name)
                    announced = sorted(stdout.splitlines())
                    self.assertEqual(len(announced), len(NAMES), stdout)
                    for line, name in zip(announced, NAMES):
                        self.assertTrue(line.startswith("%s%s -> %s/%s%s" %
                                                        (name, given, out, name, written)), line)
                    if command == "encode":
                        self.assertIn("(%d bytes)" % len(read("a.qln")), stdout)

    def test_every_file_good_exits_0(self):
        for command, given, written, reference in self.COMMANDS:
            with self.subTest(command=command):
                out = fresh_folder("out")
                rc, stdout, stderr = run_qln(command, *[n + given for n in NAMES],
                                             "--output-dir", out + "/", "--jobs", "2")
                self.assertEqual((rc, stderr), (0, ""))
                self.assertEqual(len(stdout.splitlines()), len(NAMES), stdout)
                for name in NAMES:
                    self.assertEqual(read(os.path.join(out, name + written)),
                                     read(reference % name))

    def test_one_input_with_o(self):
        for command, given, written, reference in self.COMMANDS:
            for option in (["-o", "out"], ["--output-dir=out"]):
                with self.subTest(command=command, option=option):
                    fresh_folder("out")
                    rc, stdout, stderr = run_qln(command, "b" + given, *option, "-q")
                    self.assertEqual((rc, stdout, stderr), (0, "", ""))
                    self.assertEqual(os.listdir(os.path.join(WORK, "out")), ["b" + written])
                    self.assertEqual(read(os.path.join("out", "b" + written)),
                                     read(reference % "b"))

    def test_refused_before_any_work(self):
        fresh_folder("sub")
        shutil.copy(os.path.join(WORK, "a.png"), os.path.join(WORK, "sub", "a.png"))
        # (arguments after the command's inputs, words the one line must contain)
        cases = [
            (["encode", "a.png", "b.png", "-o", "missing"], "cannot write into missing"),
            (["decode", "a.qln", "b.qln", "-o", "missing"], "cannot write into missing"),
            (["encode", "a.png", "b.png", "-o", "a.qln"], "cannot write into a.qln"),
            (["encode", "a.png", "b.png", "sub/a.png", "-o", "out"], "a.png and sub/a.png"),
            (["decode", "a.qln", "a.qln", "-o", "out"], "a.qln and a.qln"),
            (["encode", "a.png", "-", "-o", "out"], "standard input"),
            (["decode", "a.qln", "b.qln", "-o", "out", "--into", "-"], "--into -"),
            (["decode", "a.qln", "b.qln", "-o", "out", "--iterations", "0"], "--iterations"),
            (["encode", "a.png", "x.qln", "--jobs", "2"], "--jobs"),
            (["encode", "a.png", "b.png", "-o", "out", "--jobs", "-1"], "--jobs"),
        ]
        for args, words in cases:
            with self.subTest(" ".join(args)):
                fresh_folder("out")
                before = sorted(os.listdir(WORK))
                rc, stdout, stderr = run_qln(*args)
                self.assertEqual((rc, stdout), (2, ""), stderr)
                self.assertRegex(stderr, r"^qln: [^\n]+\n$")
                self.assertIn(words, stderr)
                self.assertEqual(os.listdir(os.path.join(WORK, "out")), [])
                self.assertEqual(sorted(os.listdir(WORK)), before)


if __name__ == "__main__":
    unittest.main()
