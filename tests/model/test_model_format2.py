#!/usr/bin/env python3
"""The C++ format-2 encoder and decoder against the model's reader of
docs/format-2.md: streams the encoder writes must decode to the same pixels
in both, and both must refuse the same damaged streams."""
import hashlib
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qln_model2  # noqa: E402

TOOL = os.environ.get("QLN_STREAM2_TOOL", "stream2_tool")
# A file the encoder wrote before the header's flags had a meaning: a 64 x 48
# picture(64, 48, 21, (30, 6, 20, 30)) in 300 bytes, flags 0, filter 4.
FLAGS0_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "format2_flags0.qln")
# The SHA-256 of its pictures' pixels, rows top to bottom, as the decoder of
# that time gave them: (zoom, iterations, digest).
FLAGS0_PICTURES = [
    (1, 10, "fe4ba193035e6f5e3a0f9992efb4ba1d4e62fa40d592ac891d3a79545ba983be"),
    (2, 10, "c2aeb46e5e0a3807d10bdc6c948f2c44dd0ab7ae62a4448800e3ea7bec2f6143"),
]


def picture(width, height, seed, flat=None):
    """Smooth shading under a texture of stripes and noise, deterministic; `flat`,
    a rectangle (x, y, w, h), is one grey level."""
    state = seed * 2654435761 & 0xFFFFFFFF

    def noise():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return (state >> 16) % 13 - 6

    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 60 + 90 * (x + y) / max(1, width + height) + 30 * math.sin(x / 5.0 + seed)
            v += 25 * math.sin((x - 2 * y) / 2.3) if (x // 8 + y // 8 + seed) % 2 else 0
            v += 60 * math.exp(-((x - width * 0.6) ** 2 + (y - height * 0.3) ** 2) / 40.0)
            if flat and flat[0] <= x < flat[0] + flat[2] and flat[1] <= y < flat[1] + flat[3]:
                v = 201
            else:
                v += noise()
            row.append(max(0, min(255, int(v))))
        rows.append(row)
    return rows


def terraces(width, height, seed):
    """The picture of `seed` with flat terraces 32 pixels square down its
    left 64 columns and 32 x 16 along its top 32 rows: leaves of every size
    whose means differ from their neighbours'."""
    rows = picture(width, height, seed)
    for y in range(height):
        for x in range(width):
            if x < 64:
                rows[y][x] = 40 + 53 * ((x // 32 + y // 32) % 4)
            elif y < 32:
                rows[y][x] = 30 + 37 * ((x // 32 + y // 16) % 5) + 11 * ((x // 16) % 3)
    return rows


def ramps(width, height, seed):
    """Tiles of 16 x 16 pixels, each a plane of its own slope across and down
    (some falling), with a little noise: what flat leaves with gradients code."""
    rows = picture(width, height, seed)
    for y in range(height):
        for x in range(width):
            tx, ty = x // 16, y // 16
            sx = (tx * 7 + ty * 3 + seed) % 9 - 4
            sy = (tx * 5 + ty * 11 + seed) % 7 - 3
            base = 60 + 40 * ((tx + 2 * ty) % 4)
            noise = (rows[y][x] - 128) // 16
            rows[y][x] = max(0, min(255, base + sx * (x % 16) + sy * (y % 16) + noise))
    return rows


def write_pgm(path, rows):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (len(rows[0]), len(rows)))
        f.write(bytes(v for row in rows for v in row))


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    head = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", data)
    assert head, data[:20]
    width, height = int(head.group(1)), int(head.group(2))
    pixels = data[head.end():]
    assert len(pixels) == width * height
    return [list(pixels[y * width:(y + 1) * width]) for y in range(height)]


def with_checksum(body):
    """A header and payload with the checksum that makes them a whole stream."""
    return body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


class Format2AgreementTest(unittest.TestCase):
    # (name, width, height, seed, flat area or "terraces", encoder settings)
    PICTURES = [
        ("1x1", 1, 1, 1, None, ["lambda=100"]),
        ("5x9", 5, 9, 2, None, ["lambda=20"]),
        ("31x17", 31, 17, 3, None, ["lambda=60", "effort=3"]),
        ("40x33 to a size", 40, 33, 4, None, ["bytes=220"]),
        ("64x64", 64, 64, 5, None, ["lambda=40", "effort=2"]),
        ("48x40 with a flat area", 48, 40, 6, (4, 8, 30, 24), ["lambda=150"]),
        ("36x20 at high quality", 36, 20, 7, None, ["lambda=2", "effort=4"]),
        # The header's other block sizes, mean steps and scale precisions.
        ("128x64 in blocks of 64 down to 8", 128, 64, 8, (0, 32, 64, 32),
         ["lambda=30", "top=6", "min=3", "dc=5", "scale_bits=6"]),
        ("29x22 with coarse scales", 29, 22, 9, None, ["lambda=10", "scale_bits=2", "dc=1"]),
        ("24x40 in squares of 8 only", 24, 40, 10, None, ["lambda=25", "top=3", "min=3", "squares=1"]),
        ("27x14 down to 4, not refitted", 27, 14, 11, None, ["lambda=15", "min=2", "refine=0"]),
        # The header's flags off: one mean step, the narrow filter thresholds,
        # no residual, no gradients.
        ("44x30 with flags off", 44, 30, 12, (20, 4, 16, 16),
         ["lambda=50", "steps=0", "wide=0", "residual=0", "gradients=0"]),
        ("26x34 with one mean step", 26, 34, 13, None, ["lambda=35", "steps=0", "dc=4"]),
        # Leaves of every size class, their means coded in steps by size.
        ("128x96 in terraces", 128, 96, 14, "terraces", ["lambda=100", "top=6", "dc=7"]),
        # A residual on most blocks, those at the odd right and bottom edges
        # among them, its levels far along the zigzag.
        ("53x37 with a large residual", 53, 37, 15, None, ["lambda=60", "ratio=0.02"]),
        # Flat leaves with gradients, at odd sides and every zoom.
        ("53x37 in ramps", 53, 37, 15, "ramps", ["lambda=60"]),
        ("70x45 in ramps, blocks from 8", 70, 45, 16, "ramps", ["lambda=200", "min=3", "dc=9"]),
    ]
    # (zoom, iterations) for every picture; zoom 2 costs the model four times as much.
    DECODES = [(1, 10), (2, 10), (1, 3), (2, 1)]
    # And the larger zooms on a few pictures.
    MORE_DECODES = {"5x9": [(8, 2)], "31x17": [(4, 10)], "48x40 with a flat area": [(4, 3)],
                    "53x37 with a large residual": [(4, 2)], "53x37 in ramps": [(4, 3), (8, 1)]}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.streams = {}
        for name, width, height, seed, flat, settings in cls.PICTURES:
            if flat == "terraces":
                rows = terraces(width, height, seed)
            elif flat == "ramps":
                rows = ramps(width, height, seed)
            else:
                rows = picture(width, height, seed, flat)
            path = os.path.join(cls.dir.name, "in.pgm")
            write_pgm(path, rows)
            out = os.path.join(cls.dir.name, "out.q2")
            done = subprocess.run([TOOL, "encode", path, out, *settings], capture_output=True,
                                  text=True, timeout=120)
            if done.returncode != 0:
                raise AssertionError("encoding %s: %s" % (name, done.stderr))
            with open(out, "rb") as f:
                cls.streams[name] = (rows, f.read())

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def cpp_decode(self, data, zoom, iterations):
        """The C++ decoder's picture, or None when it refuses the stream."""
        stream = os.path.join(self.dir.name, "case.q2")
        out = os.path.join(self.dir.name, "case.pgm")
        with open(stream, "wb") as f:
            f.write(data)
        done = subprocess.run([TOOL, "decode", stream, out, str(zoom), str(iterations)],
                              capture_output=True, text=True, timeout=120)
        if done.returncode == 1 and "refused" in done.stderr:
            return None
        self.assertEqual(done.returncode, 0, done.stderr)
        return read_pgm(out)

    def model_decode(self, data, zoom, iterations):
        try:
            return qln_model2.decode(data, zoom, iterations)
        except qln_model2.StreamError:
            return None

    def test_encoded_pictures_decode_alike(self):
        for name, (rows, data) in self.streams.items():
            stream = qln_model2.parse(data)
            self.assertEqual((stream.header.width, stream.header.height), (len(rows[0]), len(rows)))
            for zoom, iterations in self.DECODES + self.MORE_DECODES.get(name, []):
                with self.subTest(picture=name, zoom=zoom, iterations=iterations):
                    expected = qln_model2.render(stream, zoom, iterations)
                    self.assertEqual(len(expected), zoom * len(rows))
                    self.assertEqual(len(expected[0]), zoom * len(rows[0]))
                    self.assertEqual(self.cpp_decode(data, zoom, iterations), expected)

    def test_streams_use_every_kind_of_record(self):
        # The agreement above means little unless the streams hold what the
        # format has: flat and mapped leaves, halves of squares, transposing
        # orientations, domains away from home, and the edge filter.
        leaves = []
        filters = set()
        flags = set()
        # The size classes of leaves whose means are coded off their
        # prediction, in mean steps by size.
        stepped_groups = set()
        # The residuals' corrections, at the pictures' last column and row.
        corrected = []
        edge_corrected = []
        for _, data in self.streams.values():
            stream = qln_model2.parse(data)
            leaves += stream.leaves
            filters.add(stream.header.filter)
            flags.add(stream.header.flags)
            if stream.header.flags & qln_model2.MEAN_STEPS_BY_SIZE:
                stepped_groups |= {min(4, (lf.a + lf.b - 2) // 2) for lf in stream.leaves
                                   if lf.residual != 0}
            if stream.corrections is not None:
                w, h = stream.header.width, stream.header.height
                corrected += stream.corrections
                edge_corrected += stream.corrections[w - 1::w] + stream.corrections[(h - 1) * w:]
        mapped = [lf for lf in leaves if lf.scale != 0]
        self.assertTrue(mapped and len(mapped) < len(leaves))
        self.assertTrue(any(lf.a != lf.b for lf in leaves))
        self.assertTrue(any(lf.scale < 0 for lf in mapped) and any(lf.scale > 0 for lf in mapped))
        self.assertTrue(any(lf.orientation & 4 for lf in mapped))
        self.assertTrue(any(lf.orientation & 3 for lf in mapped))
        self.assertTrue(filters - {0})
        # Each flag bit both set and clear.
        for bit in (qln_model2.MEAN_STEPS_BY_SIZE, qln_model2.WIDE_FILTER, qln_model2.RESIDUAL,
                    qln_model2.GRADIENTS):
            self.assertEqual({f & bit for f in flags}, {0, bit}, flags)
        # Gradients rising and falling, across and down, alone and together.
        sloped = [lf for lf in leaves if lf.rise_x or lf.rise_y]
        self.assertTrue(all(lf.scale == 0 for lf in sloped))
        for rise in (lambda lf: lf.rise_x, lambda lf: lf.rise_y):
            self.assertTrue(any(rise(lf) > 0 for lf in sloped) and any(rise(lf) < 0 for lf in sloped))
            self.assertTrue(any(rise(lf) == 0 for lf in sloped))
        self.assertEqual(stepped_groups, set(range(5)))
        self.assertTrue(any(v > 0 for v in corrected) and any(v < 0 for v in corrected))
        self.assertTrue(any(edge_corrected))

    def test_flag_bits_change_the_pixels_alike(self):
        # One partition read under every setting of the flags, with and
        # without the filter: both readers agree; the mean steps change every
        # picture, the wide thresholds only a filtered one. The gradients'
        # bit is kept as written: it changes what the payload says.
        _, data = self.streams["48x40 with a flat area"]
        body = bytearray(data[:-4])
        pictures = {}
        for filter_strength in (0, 6):
            for flags in range(4):
                body[16] = filter_strength
                body[17] = flags | (data[17] & qln_model2.GRADIENTS)
                stream = with_checksum(bytes(body))
                with self.subTest(filter=filter_strength, flags=flags):
                    picture_read = self.model_decode(stream, 1, 10)
                    self.assertIsNotNone(picture_read)
                    self.assertEqual(self.cpp_decode(stream, 1, 10), picture_read)
                    pictures[filter_strength, flags] = picture_read
        self.assertNotEqual(pictures[0, 0], pictures[0, 1])
        self.assertEqual(pictures[0, 0], pictures[0, 2])
        self.assertNotEqual(pictures[6, 0], pictures[6, 1])
        self.assertNotEqual(pictures[6, 0], pictures[6, 2])
        self.assertNotEqual(pictures[6, 1], pictures[6, 3])

    def test_files_from_before_the_flags_decode_as_they_did(self):
        with open(FLAGS0_FILE, "rb") as f:
            data = f.read()
        self.assertEqual((len(data), data[16], data[17]), (300, 4, 0))
        for zoom, iterations, digest in FLAGS0_PICTURES:
            with self.subTest(zoom=zoom):
                decoded = self.cpp_decode(data, zoom, iterations)
                self.assertEqual(self.model_decode(data, zoom, iterations), decoded)
                pixels = bytes(v for row in decoded for v in row)
                self.assertEqual(hashlib.sha256(pixels).hexdigest(), digest)

    def test_refused_headers_and_checksums(self):
        _, data = self.streams["31x17"]
        body = data[:-4]

        def field(offset, value, size=1):
            changed = bytearray(body)
            changed[offset:offset + size] = value.to_bytes(size, "big")
            return with_checksum(bytes(changed))

        payload = len(body) - 22
        flipped = bytearray(data)
        flipped[22 + payload // 2] ^= 0x10
        cases = {
            "payload byte flipped": bytes(flipped),
            "checksum byte flipped": data[:-1] + bytes([data[-1] ^ 1]),
            "one byte short": data[:-1],
            "one byte more": data + b"\0",
            "signature": field(3, 0x4D),
            "version 1": field(8, 1),
            "version 3": field(8, 3),
            "width 0": field(9, 0, 2),
            "height 4096": field(11, 4096, 2),
            "largest block 2^7": field(13, 0x72),
            "largest block 2^2": field(13, 0x22),
            "smallest block 2^0": field(13, 0x50),
            "smallest above largest": field(13, 0x45),
            "dc step 0": field(14, 0),
            "dc step 65": field(14, 65),
            "scale bits 1": field(15, 1),
            "scale bits 7": field(15, 7),
            "filter 16": field(16, 16),
            "flag bit 4": field(17, 0x10),
            "flag bit 7": field(17, 0x80),
            "every flag": field(17, 0xFF),
            "payload size one more": field(18, payload + 1, 4),
            "payload size one less": field(18, payload - 1, 4),
        }
        self.assertIsNotNone(self.cpp_decode(data, 1, 1))
        for name, damaged in cases.items():
            with self.subTest(damage=name):
                with self.assertRaises(qln_model2.StreamError):
                    qln_model2.parse(damaged)
                self.assertIsNone(self.cpp_decode(damaged, 1, 1))

    def test_damaged_payloads_with_good_checksums(self):
        # A checksum that fits says nothing about the payload: both readers
        # must refuse the same streams and decode the others alike. Cut
        # payloads test where reading past the end becomes a refusal.
        verdicts = []
        for name in ("31x17", "24x40 in squares of 8 only", "128x64 in blocks of 64 down to 8",
                     "53x37 with a large residual"):
            _, data = self.streams[name]
            header, payload = bytearray(data[:22]), data[22:-4]
            variants = {}
            for cut in sorted({0, 1, 2, 3, 4, 5, len(payload) // 2} |
                              set(range(max(0, len(payload) - 6), len(payload)))):
                header[18:22] = struct.pack(">I", cut)
                variants["cut to %d" % cut] = with_checksum(bytes(header) + payload[:cut])
            header[18:22] = struct.pack(">I", len(payload))
            for i, position in enumerate(range(0, len(payload), max(1, len(payload) // 12))):
                changed = bytearray(payload)
                changed[position] ^= (0x01, 0x80, 0xFF, 0x24)[i % 4]
                variants["byte %d" % position] = with_checksum(bytes(header) + bytes(changed))
            for variant, damaged in variants.items():
                with self.subTest(picture=name, variant=variant):
                    expected = self.model_decode(damaged, 1, 2)
                    self.assertEqual(self.cpp_decode(damaged, 1, 2), expected)
                    verdicts.append(expected is None)
        # Neither all taken nor all refused, or the comparison shows little.
        self.assertEqual(set(verdicts), {True, False})


if __name__ == "__main__":
    unittest.main()
