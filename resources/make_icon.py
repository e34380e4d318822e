#!/usr/bin/env python3
"""Writes the program's icon: a grey quadtree motif at 32x32 and 16x16 in 16
grey levels and at 32x32 in 256 grey levels, as one .ico file.

Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys

# Grey of each quadrant (top-right, bottom-left, bottom-right); the top-left
# quadrant is split again, down to single pixels, like a quadtree covering.
QUADRANT_GREYS = (224, 150, 80)


def motif(x, y, size):
    """Grey level 0..255 of pixel (x, y) of the motif drawn on size x size."""
    if x == 0 or y == 0 or x == size - 1 or y == size - 1:
        return 0  # dark frame
    x, y, n = x - 1, y - 1, size - 2
    depth = 0
    while n >= 2:
        half = n // 2
        right, below = x >= half, y >= half
        if right or below:
            grey = QUADRANT_GREYS[(1 if right else 0) + (2 if below else 0) - 1]
            # Deeper quadrants are drawn a little darker so the levels read apart.
            return max(0, grey - 24 * depth)
        n = half
        depth += 1
    return 255


def dib_image(size, bits):
    """One icon image: BITMAPINFOHEADER, grey palette, colour rows, mask rows."""
    colours = 1 << bits
    step = 255 // (colours - 1)
    palette = b"".join(struct.pack("<BBBB", i * step, i * step, i * step, 0)
                       for i in range(colours))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0,
                         colours, 0)
    row_bytes = ((size * bits + 31) // 32) * 4
    colour_rows = bytearray()
    for y in reversed(range(size)):  # bitmaps are stored bottom-up
        indices = [(motif(x, y, size) + step // 2) // step for x in range(size)]
        row = bytearray(row_bytes)
        for x, index in enumerate(indices):
            if bits == 8:
                row[x] = index
            else:  # two pixels per byte, the left one in the high nibble
                row[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colour_rows += row
    mask_row_bytes = ((size + 31) // 32) * 4
    mask = bytes(mask_row_bytes * size)  # every pixel opaque
    return header + palette + bytes(colour_rows) + mask


def icon_file(images):
    """images: list of (size, bits, data) in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, data in images:
        colour_count = (1 << bits) if bits < 8 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colour_count, 0, 1, bits,
                           len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    layout = [(32, 4), (16, 4), (32, 8)]
    images = [(size, bits, dib_image(size, bits)) for size, bits in layout]
    with open(sys.argv[1], "wb") as f:
        f.write(icon_file(images))


if __name__ == "__main__":
    main()
