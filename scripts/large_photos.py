#!/usr/bin/python3
"""Makes the large grey pictures the benchmarks time the quality mode on, from
the photographs scripts/photos.sh extracts (no other source):

  tiles2048  2048 x 2048: a 4 x 4 mosaic of 512 x 512 tiles, the twelve
             512 x 512 photographs (in the order of TILES) and the four
             quarters of face (1024 x 768) at (0, 0), (512, 0), (0, 256),
             (512, 256);
  tiles4095  4095 x 4095: an 8 x 8 mosaic of the same sixteen tiles, the
             second sixteen mirrored left to right, the third upside down,
             the fourth both, cut to 4095 pixels each way (the largest side
             the format takes).

Tile i of a mosaic of n x n sits at column (i mod n) * 512, row (i div n) *
512. Written as 8-bit grey PNG and PGM files, NAME.png and NAME.pgm, into the
photographs' folder; existing files are kept.

  large_photos.py PHOTOS_DIR

Needs Pillow (python3-pil)."""
import os
import sys

from PIL import Image, ImageOps

TILES = ("ascent", "astronaut", "brick", "camera", "coffee", "grass", "gravel", "hopper",
         "hubble", "moon", "motorcycle", "page")
FACE_QUARTERS = ((0, 0), (512, 0), (0, 256), (512, 256))
TILE = 512
PICTURES = (("tiles2048", 4, 2048), ("tiles4095", 8, 4095))


def tiles(folder):
    pictures = [Image.open(os.path.join(folder, name + ".png")).convert("L") for name in TILES]
    face = Image.open(os.path.join(folder, "face.png")).convert("L")
    pictures += [face.crop((x, y, x + TILE, y + TILE)) for x, y in FACE_QUARTERS]
    for picture in pictures:
        if picture.size != (TILE, TILE):
            raise ValueError(f"a tile is {picture.size}, not {TILE} x {TILE}")
    return pictures


def mosaic(pictures, n, side):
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: large_photos.py PHOTOS_DIR")
    folder = sys.argv[1]
    pictures = None
    for name, n, side in PICTURES:
        png = os.path.join(folder, name + ".png")
        pgm = os.path.join(folder, name + ".pgm")
        if os.path.exists(png) and os.path.exists(pgm):
            continue
        pictures = pictures or tiles(folder)
        picture = mosaic(pictures, n, side)
        picture.save(png)
        picture.save(pgm)
        print(f"{name}: {side} x {side} grey", file=sys.stderr)


if __name__ == "__main__":
    main()
