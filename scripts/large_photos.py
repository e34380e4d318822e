#!/usr/bin/python3
"""Makes 2048 x 2048 grey photographs for the benchmarks from the ones
scripts/photos.sh extracts, none of which is that large:
  face2048    SciPy's face (1024 x 768) scaled up with Pillow's Lanczos filter
              to 2731 x 2048 (the width rounded to the nearest pixel) and cut
              at its centre (left 341);
  mosaic2048  sixteen 512 x 512 photographs side by side, four rows of four:
              the twelve of that size in the order of photos.py --names, then
              face's four corners cut 512 x 512 (top left, top right, bottom
              left, bottom right): a picture with the detail of the small ones.
Each is written as NAME.png (photos.py's PNG: one IDAT, no filter, zlib level
9) and NAME.pgm into OUT_DIR.

  large_photos.py PHOTOS_DIR OUT_DIR NAME...   (PHOTOS_DIR: scripts/photos.sh's)
  large_photos.py --names                      the pictures' names, one a line"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photos  # noqa: E402  (its PNG and PGM writers)

SIDE = 2048
TILE = 512


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    # photos.py's header: "P5\nWIDTH HEIGHT\n255\n", then the pixels.
    magic, size, maximum, pixels = data.split(b"\n", 3)
    width, height = (int(side) for side in size.split())
    if magic != b"P5" or maximum != b"255" or len(pixels) != width * height:
        raise ValueError(f"{path}: not photos.py's 8-bit P5 picture")
    return width, height, pixels


def grey_image(photos_dir, name):
    from PIL import Image
    width, height, pixels = read_pgm(os.path.join(photos_dir, name + ".pgm"))
    return Image.frombytes("L", (width, height), pixels)


def face2048(photos_dir):
    from PIL import Image
    face = grey_image(photos_dir, "face")
    width = round(face.width * SIDE / face.height)
    scaled = face.resize((width, SIDE), Image.LANCZOS)
    left = (width - SIDE) // 2
    return scaled.crop((left, 0, left + SIDE, SIDE))


def mosaic2048(photos_dir):
    from PIL import Image
    names = [name for name in photos.SCIPY_NAMES + tuple(n for n, _, _ in photos.PHOTOGRAPHS)
             if name != "face"]
    tiles = [grey_image(photos_dir, name) for name in names]
    face = grey_image(photos_dir, "face")
    right, bottom = face.width - TILE, face.height - TILE
    tiles += [face.crop((x, y, x + TILE, y + TILE))
              for y in (0, bottom) for x in (0, right)]
    if len(tiles) != 16 or any(tile.size != (TILE, TILE) for tile in tiles):
        raise ValueError("the mosaic needs sixteen 512 x 512 pictures")
    mosaic = Image.new("L", (SIDE, SIDE))
    for i, tile in enumerate(tiles):
        mosaic.paste(tile, ((i % 4) * TILE, (i // 4) * TILE))
    return mosaic


MAKERS = {"face2048": face2048, "mosaic2048": mosaic2048}


def main():
    if sys.argv[1:] == ["--names"]:
        print("\n".join(MAKERS))
        return
    if len(sys.argv) < 4 or any(name not in MAKERS for name in sys.argv[3:]):
        sys.exit("usage: large_photos.py PHOTOS_DIR OUT_DIR NAME... (NAME: "
                 + ", ".join(MAKERS) + ") | large_photos.py --names")
    photos_dir, out_dir = sys.argv[1:3]
    os.makedirs(out_dir, exist_ok=True)
    for name in sys.argv[3:]:
        picture = MAKERS[name](photos_dir)
        pixels = picture.tobytes()
        photos.write_atomically(os.path.join(out_dir, name + ".pgm"),
                                photos.pgm_bytes(SIDE, SIDE, pixels))
        photos.write_atomically(os.path.join(out_dir, name + ".png"),
                                photos.png_bytes(SIDE, SIDE, pixels))
        print(f"{name}: {SIDE} x {SIDE} grey")


if __name__ == "__main__":
    main()
