"""qln's command-line conventions and the encoder's settings as options:
help and version, usage errors on one line, options anywhere, "-" for the
standard streams, --quiet, each setting's effect on the header and the
refusal of settings the format or the picture cannot take.

Run with QLN set to the qln executable."""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import write_rows  # noqa: E402

QLN = os.environ.get("QLN", "")
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = None
USAGE_ERROR = re.compile(r"\Aqln: [^\n]+\n\Z")
USAGE_HINT = " (qln --help lists the commands and options)"
SETTINGS = ["--min-depth", "--max-depth", "--tolerance", "--domain-step", "--step-type",
            "--domain-type", "--only-positive", "--subclass-search", "--fullclass-search",
            "--threads"]


def run_qln(*args, stdin=b""):
    done = subprocess.run([QLN, *args], input=stdin, capture_output=True, cwd=WORK, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode()


def natural_picture(width, height):
    return [[max(0, min(255, int(120 + 70 * math.sin(x * 0.21 + y * 0.07) * math.cos(y * 0.13)
                                 + (40 if (x - 70) ** 2 + (y - 50) ** 2 < 900 else 0)
                                 + (x * 37 + y * 91) % 11 - 5)))
             for x in range(width)] for y in range(height)]


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def info_fields(name):
    rc, stdout, stderr = run_qln("info", name)
    if rc != 0:
        raise AssertionError("qln info %s: %s" % (name, stderr))
    return dict(line.split(None, 1) for line in stdout.decode().splitlines()[:7])


def setUpModule():
    global WORK
    if not QLN or not os.access(QLN, os.X_OK):
        raise RuntimeError("set QLN to the qln executable")
    WORK = tempfile.mkdtemp(prefix="qln-conventions-")
    write_rows(os.path.join(WORK, "picture.png"), natural_picture(128, 128))
    rc, _, err = run_qln("encode", "picture.png", "picture.qln")
    if rc != 0:
        raise RuntimeError("cannot encode: " + err)


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


class HelpAndUsageTest(unittest.TestCase):

    def test_help_goes_to_standard_output_and_lists_every_setting_with_its_default(self):
        defaults = {"--min-depth": "4", "--max-depth": "6", "--tolerance": "8",
                    "--domain-step": "1", "--step-type": "0", "--domain-type": "0",
                    "--threads": "0"}
        for args in (["--help"], ["-h"], ["encode", "--help"], ["encode", "-h"]):
            with self.subTest(" ".join(args)):
                rc, stdout, stderr = run_qln(*args)
                self.assertEqual((rc, stderr), (0, ""))
                text = stdout.decode()
                for option in SETTINGS:
                    self.assertIn(option, text)
                for option, value in defaults.items():
                    self.assertRegex(text, r"%s \w+=%s\b" % (re.escape(option), value))
                for switch in ("--only-positive", "--subclass-search", "--fullclass-search"):
                    self.assertRegex(text, re.escape(switch) + r" [^\n]*default off")
        # (command, options its help must list)
        for command, options in (("decode", ["--into", "--iterations", "--scale"]),
                                 ("info", []), ("compare", ["--json", "--first-byte"])):
            with self.subTest(command):
                rc, stdout, stderr = run_qln(command, "--help")
                self.assertEqual((rc, stderr), (0, ""))
                self.assertIn("Usage: qln %s" % command, stdout.decode())
                self.assertNotIn("--min-depth", stdout.decode())
                for option in options:
                    self.assertIn(option, stdout.decode())
        rc, stdout, _ = run_qln("encode", "--help")
        for text in ("--report", "--first-byte", "luma"):
            self.assertIn(text, stdout.decode())
        rc, stdout, _ = run_qln("--help")
        for command in ("info", "encode", "decode", "compare", "--into", "--version"):
            self.assertIn(command, stdout.decode())

    def test_version_is_the_projects(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(quilloran VERSION ([\d.]+)", f.read()).group(1)
        self.assertEqual(run_qln("--version"), (0, ("qln %s\n" % version).encode(), ""))

    def test_usage_errors_are_one_line_with_status_2(self):
        # (arguments, words the line must contain)
        cases = [
            ([], "a command is required"),
            (["compress", "a.png", "b.qln"], "compress"),
            (["--bogus"], "--bogus"),
            (["encode", "picture.png"], "output is required"),
            (["encode", "picture.png", "a.qln", "extra"], "extra"),
            (["encode", "--frobnicate", "picture.png", "a.qln"], "--frobnicate"),
            (["encode", "picture.png", "a.qln", "--min-depth"], "--min-depth"),
            (["encode", "picture.png", "a.qln", "--tolerance", "abc"], "abc"),
            (["encode", "picture.png", "a.qln", "--only-positive=2"], "--only-positive"),
            (["decode", "picture.qln", "a.png", "--into"], "--into"),
            (["info"], "file is required"),
        ]
        for args, words in cases:
            with self.subTest(" ".join(args)):
                rc, stdout, stderr = run_qln(*args)
                self.assertEqual((rc, stdout), (2, b""))
                self.assertRegex(stderr, USAGE_ERROR)
                self.assertIn(words, stderr)
                self.assertFalse(os.path.exists(os.path.join(WORK, "a.qln")))
                self.assertFalse(os.path.exists(os.path.join(WORK, "a.png")))

    def test_a_line_holds_one_command_and_other_commands_names_are_file_names(self):
        # qln sets up only the command named first; a sibling's name after it
        # is an input or an extra argument, never a second command.
        # (arguments, the line on standard error)
        extra = "qln: The following argument was not expected: %s" + USAGE_HINT
        cases = [
            (["decode", "picture.qln", "a.png", "encode"], extra % "encode"),
            (["encode", "picture.png", "a.qln", "info"], extra % "info"),
            (["encode", "decode", "a.qln"], "qln: cannot read decode: No such file or directory"),
            (["decode", "compare", "a.png"], "qln: cannot read compare: No such file or directory"),
            (["info", "thumbnail"], "qln: cannot read thumbnail: No such file or directory"),
            (["compare", "picture.png", "info"], "qln: cannot read info: No such file or directory"),
        ]
        for args, line in cases:
            with self.subTest(" ".join(args)):
                self.assertEqual(run_qln(*args), (2, b"", line + "\n"))
                self.assertFalse(os.path.exists(os.path.join(WORK, "a.qln")))
                self.assertFalse(os.path.exists(os.path.join(WORK, "a.png")))
        # Each command's options are described as qln --help describes them.
        _, whole, _ = run_qln("--help")
        for command in ("info", "encode", "decode", "compare", "thumbnail"):
            with self.subTest(command + " --help"):
                rc, stdout, _ = run_qln(command, "--help")
                self.assertEqual(rc, 0)
                options = [line for line in stdout.decode().splitlines() if line.startswith("  -")]
                self.assertTrue(options)
                for option in options:
                    self.assertIn(option.strip(), whole.decode())


class StreamsAndPlacesTest(unittest.TestCase):

    def tearDown(self):
        for name in ("placed.qln", "quiet.qln", "a.png"):
            if os.path.exists(os.path.join(WORK, name)):
                os.remove(os.path.join(WORK, name))

    def test_options_before_between_or_after_the_file_names(self):
        reference_args = ["encode", "picture.png", "placed.qln", "--max-depth", "7"]
        self.assertEqual(run_qln(*reference_args)[0], 0)
        reference = read("placed.qln")
        for args in (["encode", "--max-depth", "7", "picture.png", "placed.qln"],
                     ["encode", "picture.png", "--max-depth=7", "placed.qln"]):
            with self.subTest(" ".join(args)):
                os.remove(os.path.join(WORK, "placed.qln"))
                self.assertEqual(run_qln(*args)[0], 0)
                self.assertEqual(read("placed.qln"), reference)

    def test_dash_reads_standard_input_and_writes_standard_output(self):
        png, qln = read("picture.png"), read("picture.qln")
        rc, stdout, stderr = run_qln("decode", "picture.qln", "a.png")
        self.assertEqual(rc, 0, stderr)
        decoded, decode_lines = read("a.png"), stdout.decode()

        rc, stdout, stderr = run_qln("encode", "-", "-", stdin=png)
        self.assertEqual((rc, stdout), (0, qln), stderr)
        # The encoder's lines keep off the data: they go to standard error.
        self.assertTrue(stderr.startswith("\nComputing domain sums... "), stderr)
        self.assertTrue(stderr.endswith(" bytes written in standard output.\n"), stderr)

        rc, stdout, stderr = run_qln("decode", "-", "-", stdin=qln)
        self.assertEqual((rc, stdout), (0, decoded), stderr)
        self.assertEqual(stderr, decode_lines)

        rc, stdout, stderr = run_qln("decode", "picture.qln", "-", "--into", "-", stdin=png)
        self.assertEqual((rc, stdout), (0, decoded), stderr)

        rc, stdout, stderr = run_qln("info", "-", stdin=qln)
        self.assertEqual((rc, stderr), (0, ""))
        self.assertEqual(stdout, run_qln("info", "picture.qln")[1])

    def test_quiet_drops_the_progress_and_statistics_lines(self):
        qln = read("picture.qln")
        cases = [(["encode", "-q", "picture.png", "quiet.qln"], b""),
                 (["encode", "--quiet", "-", "-"], qln),
                 (["decode", "--quiet", "picture.qln", "-"], None)]
        for args, data in cases:
            with self.subTest(" ".join(args)):
                rc, stdout, stderr = run_qln(*args, stdin=read("picture.png"))
                self.assertEqual((rc, stderr), (0, ""))
                if data is not None:
                    self.assertEqual(stdout, data)
                else:
                    self.assertTrue(stdout.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(read("quiet.qln"), qln)

    def test_info_adds_size_pixels_and_ratio(self):
        rc, stdout, stderr = run_qln("info", "picture.qln")
        self.assertEqual((rc, stderr), (0, ""))
        size = len(read("picture.qln"))
        lines = stdout.decode().splitlines()
        self.assertIn("file_bytes    %d" % size, lines)
        self.assertIn("pixels        16384", lines)
        self.assertIn("ratio         %f" % (16384 / size), lines)


class EncoderSettingsTest(unittest.TestCase):
    """Every setting reaches the encoder: its header field (qln info) or the
    file's bytes; the defaults spelled out give today's file."""

    def encode(self, name, *flags):
        rc, _, stderr = run_qln("encode", "-q", "picture.png", name, *flags)
        self.assertEqual((rc, stderr), (0, ""), flags)
        rc, _, stderr = run_qln("decode", "-q", name, name + ".png")
        self.assertEqual((rc, stderr), (0, ""), "the decoder takes what the flags made")
        return read(name)

    def test_each_setting_changes_its_field_or_the_file(self):
        default_bytes = read("picture.qln")
        default_header = info_fields("picture.qln")
        explicit = ["--min-depth", "4", "--max-depth", "6", "--tolerance", "8",
                    "--domain-step", "1", "--step-type", "0", "--domain-type", "0",
                    "--only-positive=0", "--subclass-search=false", "--fullclass-search=0",
                    "--threads", "1"]
        self.assertEqual(self.encode("explicit.qln", *explicit), default_bytes)
        self.assertEqual(self.encode("threads.qln", "--threads=2"), default_bytes)
        # (flags, header fields changed (none: header unchanged, bytes differ))
        cases = [
            (["--min-depth", "3"], {"min_depth": "3"}),
            (["--max-depth=7"], {"max_depth": "7"}),
            (["--domain-step", "2"], {"domain_step": "2"}),
            (["--domain-step", "2", "--step-type", "1"], {"domain_step": "2", "step_type": "1"}),
            (["--domain-type", "1"], {"domain_type": "1"}),
            (["--domain-type=2", "--domain-step=4"], {"domain_type": "2", "domain_step": "4"}),
            (["--domain-type", "3"], {"domain_type": "3"}),
            (["--tolerance", "30"], None),
            (["--only-positive"], None),
            (["--subclass-search"], None),
            (["--fullclass-search=1"], None),
        ]
        for flags, fields in cases:
            with self.subTest(" ".join(flags)):
                data = self.encode("flagged.qln", *flags)
                header = info_fields("flagged.qln")
                self.assertEqual(header, dict(default_header, **(fields or {})))
                if fields is None:
                    self.assertNotEqual(data, default_bytes)

    def test_settings_the_format_or_the_picture_cannot_take_are_refused(self):
        too_small = ("qln: cannot encode picture.png: the picture is 128 x 128 pixels; with these "
                     "settings its smaller side must be at least %d (or %s may be %s for this "
                     "picture)")
        # (flags, the line after "qln: cannot encode picture.png: ")
        cases = [
            (["--min-depth", "0"], "--min-depth may be 1 to 15"),
            (["--min-depth=16"], "--min-depth may be 1 to 15"),
            (["--max-depth", "16"], "--max-depth may be 1 to 15"),
            (["--min-depth", "7"], "--min-depth may be 1 to 6 (not above the maximum depth)"),
            (["--domain-step", "0"], "--domain-step may be 1 to 15"),
            (["--domain-step", "16"], "--domain-step may be 1 to 15"),
            (["--step-type", "2"], "--step-type may be 0 to 1"),
            (["--domain-type=4"], "--domain-type may be 0 to 3"),
            (["--tolerance", "-1"], "--tolerance may be a number from 0 up"),
            (["--threads", "-1"], "--threads may be 0 to 1024"),
            # No picture the format can hold has depth 12 ranges.
            (["--min-depth", "12", "--max-depth", "12"], "--min-depth may be 1 to 11"),
            (["--max-depth", "9"], None, 256, "--max-depth", "4 to 8"),
            (["--domain-step", "9"], None, 512, "--domain-step", "1 to 4"),
            (["--min-depth", "8", "--max-depth", "8"], None, 256, "--min-depth", "1 to 7"),
        ]
        for flags, reason, *small in cases:
            with self.subTest(" ".join(flags)):
                rc, stdout, stderr = run_qln("encode", "picture.png", "refused.qln", *flags)
                line = (too_small % tuple(small) if reason is None
                        else "qln: cannot encode picture.png: " + reason)
                self.assertEqual((rc, stdout, stderr), (2, b"", line + "\n"))
                self.assertFalse(os.path.exists(os.path.join(WORK, "refused.qln")))


if __name__ == "__main__":
    unittest.main()
