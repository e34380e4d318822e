#!/usr/bin/python3
"""Writes SciPy's ascent (512 x 512 grey) and face (1024 x 768, made grey with
Rec. 601 luma, rounded) as 8-bit PGM files for bench_quality.

    bench/quality_pictures.py SCIPY_MISC_DIR OUT_DIR

SCIPY_MISC_DIR holds ascent.dat and face.dat, as unpacked from Debian's
python3-scipy package (dpkg-deb -x); nothing is installed."""
import bz2
import os
import pickle
import sys


def write_pgm(path, width, height, pixels):
    with open(path, "wb") as out:
        out.write(b"P5\n%d %d\n255\n" % (width, height))
        out.write(bytes(pixels))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(source, "ascent.dat"), "rb") as f:
        rows = pickle.load(f)
    write_pgm(os.path.join(target, "ascent.pgm"), len(rows[0]), len(rows),
              [int(v) for row in rows for v in row])
    with open(os.path.join(source, "face.dat"), "rb") as f:
        rgb = bz2.decompress(f.read())
    width, height = 1024, 768
    grey = bytearray(width * height)
    for i in range(width * height):
        r, g, b = rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]
        grey[i] = int(0.299 * r + 0.587 * g + 0.114 * b + 0.5)
    write_pgm(os.path.join(target, "face.pgm"), width, height, grey)


if __name__ == "__main__":
    main()
