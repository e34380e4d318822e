"""Writes the seed corpora of the format-2 fuzz targets: for decode2_fuzzer,
streams the encoder wrote for a few small pictures, each whole (taken as it
is) and as header choices plus payload (the form the target completes with
a fitting checksum); for encode2_fuzzer, a few pictures with settings.
    /usr/bin/python3 tests/fuzz/make_stream2_corpora.py STREAM2_TOOL tests/fuzz
STREAM2_TOOL is build/native/tests/model/stream2_tool."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model"))
from test_model_format2 import picture, ramps, write_pgm  # noqa: E402

# (name, width, height, seed, flat area or "ramps", encoder settings)
STREAMS = [
    # Written before the gradients: bit 3 clear.
    ("1x1", 1, 1, 1, None, ["lambda=100", "gradients=0"]),
    ("7x5", 7, 5, 2, None, ["lambda=10", "gradients=0"]),
    ("20x12_flat", 20, 12, 3, (0, 0, 12, 12), ["lambda=40", "gradients=0"]),
    ("24x24", 24, 24, 4, None, ["lambda=20", "scale_bits=6", "dc=3", "gradients=0"]),
    ("33x17_top8", 33, 17, 5, None, ["lambda=30", "top=3", "gradients=0"]),
    ("40x40_top64_min8", 40, 40, 6, None, ["lambda=15", "top=6", "min=3", "scale_bits=2", "gradients=0"]),
    ("30x26_min4_unrefitted", 30, 26, 7, None, ["lambda=25", "min=2", "refine=0", "gradients=0"]),
    ("28x20_flags_off", 28, 20, 8, None, ["lambda=30", "steps=0", "wide=0", "residual=0", "gradients=0"]),
    ("37x29_residual", 37, 29, 9, None, ["lambda=40", "ratio=0.05", "gradients=0"]),
    # Flat leaves with gradients.
    ("37x29_ramps", 37, 29, 9, "ramps", ["lambda=60"]),
]

# (name, width, height, seed, flat area, setting bytes 2..7): see encode2_fuzzer.cpp.
# Byte 2: effort 1 + b % 3, scale bits 1 + (b / 3) % 7; byte 3: bit 0 a byte
# target, bits 1..3 rectangles, filter, model costs, bits 4..5 refitting
# rounds, bit 6 refitting by a new search, bit 7 the header flags' mean
# steps by size, wide filter and residual off; byte 4: the lambda's
# index or the target's eighths; bytes 5..7: top, smallest block, mean step
# (1: chosen by the encoder; byte 5's (b / 18) % 2 turns the gradients off).
PICTURES = [
    ("1x1_lambda", 1, 1, 1, None, [9, 0x0E, 4, 1, 1, 1]),
    ("16x16_lambda_refit2", 16, 16, 2, None, [10, 0x2E, 3, 1, 1, 1]),
    ("48x48_bytes_refit1", 48, 48, 3, (10, 10, 20, 20), [11, 0x1F, 40, 1, 1, 1]),
    ("30x9_squares_top8_min8", 30, 9, 4, None, [9, 0x0C, 2, 3, 9, 1]),
    ("12x40_bytes_too_few", 12, 40, 5, None, [16, 0x0F, 1, 1, 1, 1]),
    ("21x33_scale6_dc7_research", 21, 33, 6, None, [15, 0x5E, 1, 1, 1, 16]),
    ("36x28_flags_off", 36, 28, 7, None, [10, 0x9E, 3, 1, 1, 1]),
    ("36x28_gradients_off", 36, 28, 8, None, [10, 0x1E, 3, 19, 1, 1]),
]


def stream_seed(stream):
    """Mode byte (zoom 2 when small, 2 iterations), header choices, payload."""
    width = int.from_bytes(stream[9:11], "big")
    height = int.from_bytes(stream[11:13], "big")
    top, smallest = stream[13] >> 4, stream[13] & 15
    choices = bytes([
        0x49,
        ((height >> 8) << 4) | (width >> 8), width & 0xFF, height & 0xFF, 0,
        (smallest << 4) | (top - 2),
        stream[14],
        (stream[15] - 1) | (stream[17] << 4),
        0,
        stream[16] + 1,
    ])
    return choices + stream[22:-4]


def main():
    tool, out = sys.argv[1], sys.argv[2]
    decode_dir = os.path.join(out, "decode2_corpus")
    encode_dir = os.path.join(out, "encode2_corpus")
    os.makedirs(decode_dir, exist_ok=True)
    os.makedirs(encode_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for name, width, height, seed, flat, settings in STREAMS:
            pgm, stream_path = os.path.join(work, "in.pgm"), os.path.join(work, "out.q2")
            rows = ramps(width, height, seed) if flat == "ramps" else picture(width, height, seed, flat)
            write_pgm(pgm, rows)
            subprocess.run([tool, "encode", pgm, stream_path, *settings], check=True)
            with open(stream_path, "rb") as f:
                stream = f.read()
            with open(os.path.join(decode_dir, name + "_whole"), "wb") as f:
                f.write(b"\0" + stream)
            with open(os.path.join(decode_dir, name + "_payload"), "wb") as f:
                f.write(stream_seed(stream))
    for name, width, height, seed, flat, settings in PICTURES:
        rows = picture(width, height, seed, flat)
        with open(os.path.join(encode_dir, name), "wb") as f:
            f.write(bytes([width - 1, height - 1, *settings]) + bytes(v for row in rows for v in row))


if __name__ == "__main__":
    main()
