#!/usr/bin/python3
"""Makes the large grey pictures the benchmarks time, from the photographs
scripts/photos.sh extracts (none of which is that large; no other source):

  face2048   SciPy's face (1024 x 768) scaled up with Pillow's Lanczos filter
             to 2731 x 2048 (the width rounded to the nearest pixel) and cut
             at its centre (left 341);
  tiles2048  2048 x 2048: a 4 x 4 mosaic of 512 x 512 tiles, the twelve
             512 x 512 photographs (in the order of TILES) and the four
             quarters of face at (0, 0), (512, 0), (0, 256), (512, 256): a
             picture with the detail of the small ones;
  tiles4095  4095 x 4095: an 8 x 8 mosaic of the same sixteen tiles, the
             second sixteen mirrored left to right, the third upside down,
             the fourth both, cut to 4095 pixels each way (the largest side
             the format takes).

Tile i of a mosaic of n x n sits at column (i mod n) * 512, row (i div n) *
512. Written as 8-bit grey PNG and PGM files, NAME.png and NAME.pgm, into the
folder `large` of the photographs' folder (so that PHOTOS_DIR/*.png stays the
photographs themselves); existing files are kept.

  large_photos.py PHOTOS_DIR

Needs Pillow (python3-pil)."""
import os
import sys

from PIL import Image, ImageOps

TILES = ("ascent", "astronaut", "brick", "camera", "coffee", "grass", "gravel", "hopper",
         "hubble", "moon", "motorcycle", "page")
FACE_QUARTERS = ((0, 0), (512, 0), (0, 256), (512, 256))
TILE = 512


def grey(folder, name):
    return Image.open(os.path.join(folder, name + ".png")).convert("L")


def tiles(folder):
    pictures = [grey(folder, name) for name in TILES]
    face = grey(folder, "face")
    pictures += [face.crop((x, y, x + TILE, y + TILE)) for x, y in FACE_QUARTERS]
    for picture in pictures:
        if picture.size != (TILE, TILE):
            raise ValueError(f"a tile is {picture.size}, not {TILE} x {TILE}")
    return pictures


def mosaic(folder, n, side):
    pictures = tiles(folder)
    whole = Image.new("L", (TILE * n, TILE * n))
    for i in range(n * n):
        tile = pictures[i % len(pictures)]
        turn = i // len(pictures)
        if turn % 2:
            tile = ImageOps.mirror(tile)
        if (turn // 2) % 2:
            tile = ImageOps.flip(tile)
        whole.paste(tile, ((i % n) * TILE, (i // n) * TILE))
    return whole.crop((0, 0, side, side))


def face2048(folder):
    face = grey(folder, "face")
    width = round(face.width * 2048 / face.height)
    scaled = face.resize((width, 2048), Image.LANCZOS)
    left = (width - 2048) // 2
    return scaled.crop((left, 0, left + 2048, 2048))


PICTURES = {
    "face2048": face2048,
    "tiles2048": lambda folder: mosaic(folder, 4, 2048),
    "tiles4095": lambda folder: mosaic(folder, 8, 4095),
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: large_photos.py PHOTOS_DIR")
    folder = sys.argv[1]
    large = os.path.join(folder, "large")
    os.makedirs(large, exist_ok=True)
    for name, make in PICTURES.items():
        png = os.path.join(large, name + ".png")
        pgm = os.path.join(large, name + ".pgm")
        if os.path.exists(png) and os.path.exists(pgm):
            continue
        picture = make(folder)
        picture.save(png)
        picture.save(pgm)
        print(f"{name}: {picture.width} x {picture.height} grey", file=sys.stderr)


if __name__ == "__main__":
    main()
