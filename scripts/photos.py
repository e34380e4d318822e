#!/usr/bin/python3
"""Turns SciPy's two sample photographs, as shipped in Debian's python3-scipy
package, into 8-bit grey PNG and PGM files for the benchmarks:
  ascent  512 x 512, already grey (a pickled list of rows);
  face   1024 x 768, RGB (bz2-compressed raw bytes), made grey with the
         Rec. 601 luma Y = 0.299 R + 0.587 G + 0.114 B rounded to the nearest
         integer, halves up: (299 R + 587 G + 114 B + 500) div 1000.
  photos.py DATA_DIR OUT_DIR   (DATA_DIR holds ascent.dat and face.dat)
Standard library only."""
import bz2
import io
import os
import pickle
import struct
import sys
import zlib

FACE_WIDTH, FACE_HEIGHT = 1024, 768


class PlainDataUnpickler(pickle.Unpickler):
    """Lists and integers only: the file may name no class or function."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"unexpected object {module}.{name} in ascent.dat")


def load_ascent(path):
    with open(path, "rb") as f:
        rows = PlainDataUnpickler(f).load()
    height, width = len(rows), len(rows[0])
    if (width, height) != (512, 512) or any(len(r) != width for r in rows):
        raise ValueError(f"ascent.dat is not 512 x 512 (got {width} x {height})")
    pixels = bytearray()
    for row in rows:
        if any(not 0 <= v <= 255 for v in row):
            raise ValueError("ascent.dat holds a value outside 0..255")
        pixels.extend(row)
    return width, height, bytes(pixels)


def load_face(path):
    with open(path, "rb") as f:
        rgb = bz2.decompress(f.read())
    if len(rgb) != FACE_WIDTH * FACE_HEIGHT * 3:
        raise ValueError(f"face.dat holds {len(rgb)} bytes, not {FACE_WIDTH} x {FACE_HEIGHT} RGB")
    grey = bytes((299 * rgb[i] + 587 * rgb[i + 1] + 114 * rgb[i + 2] + 500) // 1000
                 for i in range(0, len(rgb), 3))
    return FACE_WIDTH, FACE_HEIGHT, grey


def png_bytes(width, height, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def pgm_bytes(width, height, pixels):
    return b"P5\n%d %d\n255\n" % (width, height) + pixels


def write_atomically(path, data):
    temp = path + ".part"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: photos.py DATA_DIR OUT_DIR")
    data_dir, out_dir = sys.argv[1:]
    for name, loader in (("ascent", load_ascent), ("face", load_face)):
        width, height, pixels = loader(os.path.join(data_dir, name + ".dat"))
        write_atomically(os.path.join(out_dir, name + ".pgm"), pgm_bytes(width, height, pixels))
        write_atomically(os.path.join(out_dir, name + ".png"), png_bytes(width, height, pixels))
        print(f"{name}: {width} x {height} grey")


if __name__ == "__main__":
    main()
