"""qln encode and qln decode run as a user runs them: exact standard output,
exit status, the files written, and refusals that leave no file behind.

Run with QLN set to the qln executable; unittest arguments select classes."""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import GREY, RGB, read_rows, write_rows  # noqa: E402
from output_dirs import OutputDirTest  # noqa: E402

QLN = os.environ.get("QLN", "")
WORK = None  # shared read-only inputs, made once

ENCODE_WARNING = "\nWarning: so many quadtree partitions yield absurd ranges."
ENCODE_BOX = "qln: warning for %s: Reduce maximum number of quadtree partitions\n"
NOT_VALID = "not a valid compressed picture"


def natural_picture(width, height):
    """Smooth shading with edges and a little texture, the same on every run."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 120 + 70 * math.sin(x * 0.21 + y * 0.07) * math.cos(y * 0.13)
            v += 40 if (x - width * 0.6) ** 2 + (y - height * 0.4) ** 2 < (height * 0.3) ** 2 else 0
            v += ((x * 37 + y * 91) % 11) - 5
            row.append(max(0, min(255, int(v))))
        rows.append(row)
    return rows


def pack_fields(fields):
    """A .qln stream from (width, value) fields: each field least significant
    bit first, bytes filled from their most significant bit, last byte padded."""
    bits = [(value >> i) & 1 for width, value in fields for i in range(width)]
    bits += [0] * (-len(bits) % 8)
    return bytes(sum(bit << (7 - i) for i, bit in enumerate(bits[n:n + 8]))
                 for n in range(0, len(bits), 8))


def header_fields(height, width, min_depth=4, max_depth=6, step=1, step_type=0, domain_type=0):
    return [(4, min_depth), (4, max_depth), (4, step), (1, step_type), (2, domain_type),
            (12, height), (12, width)]


def run_qln(*args, cwd=None):
    done = subprocess.run([QLN, *args], capture_output=True, text=True, cwd=cwd, timeout=120)
    return done.returncode, done.stdout, done.stderr


def decode_lines(records, pixels):
    return ("\nReading transformations.....Done." +
            "".join("\n%d transformations applied." % records for _ in range(10)) +
            "\nPostprocessing Image." +
            "\n%d pixels written to output file.\n" % pixels)


def setUpModule():
    global WORK
    if not QLN or not os.access(QLN, os.X_OK):
        raise RuntimeError("set QLN to the qln executable")
    WORK = tempfile.mkdtemp(prefix="qln-cli-")
    OutputDirTest.work_dir = WORK
    write_rows(os.path.join(WORK, "flat256.png"), [[100] * 256 for _ in range(256)])
    for width, height in ((64, 40), (64, 64)):
        write_rows(os.path.join(WORK, "natural%dx%d.png" % (width, height)),
                  natural_picture(width, height))
    write_rows(os.path.join(WORK, "small31x40.png"), natural_picture(31, 40))
    with open(os.path.join(WORK, "text.png"), "w") as f:
        f.write("this is not a picture\n")
    # The file the decode tests read: 64 columns, 40 rows.
    rc, _, err = run_qln("encode", os.path.join(WORK, "natural64x40.png"),
                         os.path.join(WORK, "natural64x40.qln"))
    if rc != 0:
        raise RuntimeError("cannot encode the decode tests' input: " + err)


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


class EncodeCommandTest(OutputDirTest):

    def test_flat_256_picture_gives_the_421_byte_file_and_its_statistics_line(self):
        out = os.path.join(self.out, "flat.qln")
        rc, stdout, stderr = run_qln("encode", os.path.join(WORK, "flat256.png"), out)
        self.assertEqual(rc, 0, stderr)
        self.assertEqual(stdout, "\nComputing domain sums... Done.\nEncoding Image.....Done."
                         "\n Compression = 155.667458 from 421 bytes written in %s.\n" % out)
        self.assertEqual(stderr, "")
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 421)
        self.assertEqual(data[:4], bytes([0x26, 0x80, 0x01, 0x00]))
        self.assertIn(data[4], (0x10, 0x11))

    def test_small_pictures_add_the_warnings_and_the_ratio_matches_the_file(self):
        # (picture, pixels, stdout warning line, warning box on standard error)
        cases = [("natural64x64.png", 64 * 64, True, False),
                 ("natural64x40.png", 64 * 40, True, True)]
        for name, pixels, line, box in cases:
            with self.subTest(picture=name):
                out = os.path.join(self.out, name + ".qln")
                rc, stdout, stderr = run_qln("encode", os.path.join(WORK, name), out)
                self.assertEqual(rc, 0, stderr)
                size = os.path.getsize(out)
                self.assertEqual(stdout, "\nComputing domain sums... " +
                                 (ENCODE_WARNING if line else "") +
                                 "Done.\nEncoding Image.....Done." +
                                 "\n Compression = %f from %d bytes written in %s.\n"
                                 % (pixels / size, size, out))
                self.assertEqual(stderr, ENCODE_BOX % os.path.join(WORK, name) if box else "")

    def test_encoding_twice_gives_identical_files(self):
        picture = os.path.join(WORK, "natural64x64.png")
        first, second = os.path.join(self.out, "a.qln"), os.path.join(self.out, "b.qln")
        self.assertEqual(run_qln("encode", picture, first)[0], 0)
        self.assertEqual(run_qln("encode", picture, second)[0], 0)
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_refusals_exit_2_with_a_message_and_leave_no_file(self):
        # (case, input, output inside the test's directory, the line on standard
        # error: {i} stands for the input, {o} for the output)
        cases = [
            ("missing input", "absent.png", "out.qln",
             "qln: cannot read {i}: No such file or directory"),
            ("not a PNG", "text.png", "out.qln",
             "qln: cannot read {i}: the file is not a PNG picture or is damaged "
             "(Not a PNG file)"),
            ("smaller side under 32", "small31x40.png", "out.qln",
             "qln: cannot encode {i}: the picture is 31 x 40 pixels; with these settings its "
             "smaller side must be at least 32 (or --max-depth may be 4 to 5 for this picture)"),
            ("output directory missing", "natural64x40.png",
             os.path.join("no-such-dir", "out.qln"),
             "qln: cannot write {o}: No such file or directory"),
        ]
        for case, source, target, message in cases:
            with self.subTest(case=case):
                source, target = os.path.join(WORK, source), os.path.join(self.out, target)
                rc, stdout, stderr = run_qln("encode", source, target)
                self.assertEqual(rc, 2)
                self.assertEqual(stderr, message.format(i=source, o=target) + "\n")
                self.assertNotIn("Compression =", stdout)
                self.assertNothingWritten()


class DecodeCommandTest(OutputDirTest):
    QLN_FILE = None

    @classmethod
    def setUpClass(cls):
        cls.QLN_FILE = os.path.join(WORK, "natural64x40.qln")
        rc, stdout, stderr = run_qln("decode", cls.QLN_FILE, os.path.join(WORK, "plain.png"))
        if rc != 0:
            raise RuntimeError("plain decode failed: " + stderr)
        cls.plain_stdout = stdout
        cls.plain = read_rows(os.path.join(WORK, "plain.png"))

    def records_in_plain_decode(self):
        first = self.plain_stdout.split("\n")[2]
        return int(first.split(" ")[0])

    def test_decode_writes_a_grey_picture_of_the_files_size_and_the_progress_lines(self):
        width, height, depth, color_type, rows = self.plain
        self.assertEqual((width, height, depth, color_type), (64, 40, 8, GREY))
        records = self.records_in_plain_decode()
        self.assertEqual(self.plain_stdout, decode_lines(records, 64 * 40))
        # The decoded picture is a close copy of the one encoded, the right way up.
        source = natural_picture(64, 40)
        error = sum(abs(a - b) for r, s in zip(rows, source) for a, b in zip(r, s)) / (64 * 40)
        self.assertLess(error, 8.0)

    def test_flat_file_decodes_to_its_grey_level_everywhere(self):
        qln = os.path.join(self.out, "flat.qln")
        self.assertEqual(run_qln("encode", os.path.join(WORK, "flat256.png"), qln)[0], 0)
        png = os.path.join(self.out, "flat.png")
        rc, stdout, stderr = run_qln("decode", qln, png)
        self.assertEqual(rc, 0, stderr)
        self.assertEqual(stdout, decode_lines(256, 65536))
        width, height, _, color_type, rows = read_rows(png)
        self.assertEqual((width, height, color_type), (256, 256, GREY))
        self.assertEqual({v for row in rows for v in row}, {100})

    def test_into_base_decodes_the_shared_part_and_keeps_the_rest(self):
        plain = self.plain[4]

        def base_pixel(x, y, channel):
            return (x * 7 + y * 13 + channel * 50) % 256

        # (case, width, height, colour type); the file's picture is 64 x 40.
        cases = [("same size", 64, 40, GREY), ("smaller", 40, 24, GREY),
                 ("larger", 80, 50, GREY), ("wider, shorter", 90, 30, GREY),
                 ("RGB, same size", 64, 40, RGB), ("RGB, larger", 70, 45, RGB)]
        for case, width, height, color_type in cases:
            with self.subTest(case=case):
                channels = 3 if color_type == RGB else 1
                base_rows = [[base_pixel(i // channels, y, i % channels)
                              for i in range(width * channels)] for y in range(height)]
                base = os.path.join(self.out, "base.png")
                write_rows(base, base_rows, color_type)
                out = os.path.join(self.out, "result.png")
                rc, stdout, stderr = run_qln("decode", self.QLN_FILE, out, "--into", base)
                self.assertEqual(rc, 0, stderr)
                shared_w, shared_h = min(width, 64), min(height, 40)
                self.assertEqual(stdout,
                                 decode_lines(self.records_in_plain_decode(), shared_w * shared_h))
                got_w, got_h, depth, got_type, rows = read_rows(out)
                self.assertEqual((got_w, got_h, depth, got_type), (width, height, 8, color_type))
                # The codec sees byte x of row y as pixel (x, y), whatever the format.
                for y in range(height):
                    for i in range(width * channels):
                        want = plain[y][i] if (i < shared_w and y < shared_h) else base_rows[y][i]
                        if rows[y][i] != want:
                            self.fail("byte %d of row %d is %d, expected %d"
                                      % (i, y, rows[y][i], want))
                os.remove(out)

    def test_refusals_exit_2_with_a_message_and_leave_no_file(self):
        with open(self.QLN_FILE, "rb") as f:
            good = f.read()
        inputs = {
            "truncated.qln": good[:len(good) // 2],
            "short-header.qln": good[:3],
            "depth0.qln": pack_fields(header_fields(256, 256, min_depth=0)),
            # 192 x 320: 12 x 20 domains at depth 4, so index 250 is outside the grid.
            "bad-index.qln": pack_fields(header_fields(192, 320) +
                                         [(1, 0), (5, 0), (7, 0), (3, 0), (8, 250)] +
                                         [(8, 0)] * 8),
        }
        for name, data in inputs.items():
            with open(os.path.join(WORK, name), "wb") as f:
                f.write(data)
        reading = "\nReading transformations....."
        # (case, arguments after the output path's directory, stdout, text on standard error)
        cases = [
            ("missing .qln", ["absent.qln", "out.png"], "", "No such file or directory"),
            ("PNG given as .qln", ["natural64x40.png", "out.png"], "",
             "not a .qln file: it is a PNG picture"),
            ("file ends inside the header", ["short-header.qln", "out.png"], "", NOT_VALID),
            ("header outside the format", ["depth0.qln", "out.png"], "", NOT_VALID),
            ("file ends before the last block", ["truncated.qln", "out.png"], reading, NOT_VALID),
            ("domain outside the grid", ["bad-index.qln", "out.png"], reading, NOT_VALID),
            ("missing base", ["natural64x40.qln", "out.png", "--into", "absent.png"], "",
             "absent.png"),
            ("base not a PNG", ["natural64x40.qln", "out.png", "--into", "text.png"], "",
             "not a PNG"),
            ("output directory missing",
             ["natural64x40.qln", os.path.join("no-such-dir", "out.png")], None, "cannot write"),
        ]
        for case, args, stdout_want, message in cases:
            with self.subTest(case=case):
                args = [os.path.join(WORK, args[0]), os.path.join(self.out, args[1])] + \
                    [os.path.join(WORK, a) if a.endswith(".png") else a for a in args[2:]]
                rc, stdout, stderr = run_qln("decode", *args)
                self.assertEqual(rc, 2)
                self.assertIn(message, stderr)
                self.assertRegex(stderr, r"\Aqln: cannot (read|decode|write) [^\n]+: [^\n]+\n\Z")
                if stdout_want is not None:
                    self.assertEqual(stdout, stdout_want)
                self.assertNothingWritten()


if __name__ == "__main__":
    unittest.main()
