#!/usr/bin/python3
"""Turns the sample photographs shipped in Debian packages into 8-bit grey
PNG and PGM files for the benchmarks.

SciPy's two (python3-scipy), kept at their own size:
  ascent  512 x 512, already grey (a pickled list of rows);
  face   1024 x 768, RGB (bz2-compressed raw bytes).
The others, each cut to 512 x 512 (PHOTOGRAPHS below says where from):
  camera, moon, brick, grass, gravel, page, astronaut, hubble, coffee,
  motorcycle (python3-skimage) and hopper (python-matplotlib-data).
Colour pictures are made grey with the Rec. 601 luma Y = 0.299 R + 0.587 G
+ 0.114 B rounded to the nearest integer, halves up: (299 R + 587 G + 114 B
+ 500) div 1000. A picture at least 512 pixels each way is cut at its
centre (left (width - 512) div 2, top (height - 512) div 2); a smaller one is
first scaled up, grey, with Pillow's Lanczos filter until its shorter side is
512 (the longer side rounded to the nearest pixel), then cut the same way.

  photos.py UNPACKED_DIR OUT_DIR   (the packages unpacked with dpkg-deb -x)
  photos.py --names                the pictures' names, one a line

SciPy's pictures need the standard library only; the others are read with
Pillow (python3-pil)."""
import bz2
import glob
import os
import pickle
import struct
import sys
import zlib

FACE_WIDTH, FACE_HEIGHT = 1024, 768
SIDE = 512
SKIMAGE_DATA = "usr/lib/python3/dist-packages/skimage/data"
MATPLOTLIB_DATA = "usr/share/matplotlib/mpl-data/sample_data"

# name, file inside the unpacked packages, what it shows.
PHOTOGRAPHS = (
    ("camera", f"{SKIMAGE_DATA}/camera.png", "a man with a camera, 512 x 512 grey"),
    ("moon", f"{SKIMAGE_DATA}/moon.png", "the moon's surface, 512 x 512 grey"),
    ("brick", f"{SKIMAGE_DATA}/brick.png", "a brick wall, 512 x 512 grey texture"),
    ("grass", f"{SKIMAGE_DATA}/grass.png", "grass, 512 x 512 grey texture"),
    ("gravel", f"{SKIMAGE_DATA}/gravel.png", "gravel, 512 x 512 grey texture"),
    ("page", f"{SKIMAGE_DATA}/page.png", "a scanned page of text, 384 x 191 grey, scaled up"),
    ("astronaut", f"{SKIMAGE_DATA}/astronaut.png", "a portrait, 512 x 512 RGB"),
    ("hubble", f"{SKIMAGE_DATA}/hubble_deep_field.jpg", "a deep-sky photograph, 1000 x 872 RGB"),
    ("coffee", f"{SKIMAGE_DATA}/coffee.png", "a cup of coffee, 600 x 400 RGB, scaled up"),
    ("motorcycle", f"{SKIMAGE_DATA}/motorcycle_left.png",
     "a motorcycle in a workshop, 741 x 500 RGB, scaled up"),
    ("hopper", f"{MATPLOTLIB_DATA}/grace_hopper.jpg", "a portrait, 512 x 600 RGB"),
)
SCIPY_NAMES = ("ascent", "face")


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
    return FACE_WIDTH, FACE_HEIGHT, luma(rgb, 3)


def luma(pixels, channels):
    """Grey from interleaved R, G, B (and alpha, ignored) bytes."""
    return bytes((299 * pixels[i] + 587 * pixels[i + 1] + 114 * pixels[i + 2] + 500) // 1000
                 for i in range(0, len(pixels), channels))


def load_cropped(path):
    """The picture at PATH, grey, scaled up if it is smaller than SIDE either
    way, and cut to SIDE x SIDE at its centre."""
    from PIL import Image  # only these pictures need it

    with Image.open(path) as picture:
        picture.load()
        if picture.mode == "L":
            grey = picture
        elif picture.mode in ("RGB", "RGBA"):
            grey = Image.frombytes("L", picture.size,
                                   luma(picture.tobytes(), len(picture.mode)))
        else:
            raise ValueError(f"{path}: pictures of mode {picture.mode} are not expected")
    width, height = grey.size
    if min(width, height) < SIDE:
        scale = SIDE / min(width, height)
        width, height = (max(SIDE, round(width * scale)), max(SIDE, round(height * scale)))
        grey = grey.resize((width, height), Image.Resampling.LANCZOS)
    left, top = (width - SIDE) // 2, (height - SIDE) // 2
    grey = grey.crop((left, top, left + SIDE, top + SIDE))
    return SIDE, SIDE, grey.tobytes()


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


def scipy_file(unpacked, name):
    # Newer SciPy releases moved the files from scipy/misc to scipy/datasets.
    found = sorted(glob.glob(os.path.join(unpacked, "**", "scipy", "**", name),
                             recursive=True))
    if not found:
        raise FileNotFoundError(f"{name} not found in the unpacked python3-scipy")
    return found[0]


def main():
    if sys.argv[1:] == ["--names"]:
        print("\n".join(SCIPY_NAMES + tuple(name for name, _, _ in PHOTOGRAPHS)))
        return
    if len(sys.argv) != 3:
        sys.exit("usage: photos.py UNPACKED_DIR OUT_DIR | photos.py --names")
    unpacked, out_dir = sys.argv[1:]
    pictures = [("ascent", lambda: load_ascent(scipy_file(unpacked, "ascent.dat"))),
                ("face", lambda: load_face(scipy_file(unpacked, "face.dat")))]
    pictures += [(name, lambda file=file: load_cropped(os.path.join(unpacked, file)))
                 for name, file, _ in PHOTOGRAPHS]
    for name, load in pictures:
        width, height, pixels = load()
        write_atomically(os.path.join(out_dir, name + ".pgm"), pgm_bytes(width, height, pixels))
        write_atomically(os.path.join(out_dir, name + ".png"), png_bytes(width, height, pixels))
        print(f"{name}: {width} x {height} grey")


if __name__ == "__main__":
    main()
