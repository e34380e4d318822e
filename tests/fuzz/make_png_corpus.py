"""Writes the PNG fuzz target's seed corpus: one small picture of every
colour type and bit depth, interlaced and not, with chunks before and after
the picture data, and a few damaged or hostile files.
    /usr/bin/python3 tests/fuzz/make_png_corpus.py tests/fuzz/png_corpus"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostile_pngs import deflate_zeros, png_with, ztxt_bomb  # noqa: E402
from png_files import (GREY, GREY_ALPHA, PALETTE, RGB, RGBA, chunk, encode_png,  # noqa: E402
                       pattern_picture)

DEPTHS = {GREY: (1, 2, 4, 8, 16), PALETTE: (1, 2, 4, 8), RGB: (8, 16), GREY_ALPHA: (8, 16),
          RGBA: (8, 16)}


def seeds():
    for color_type, depths in DEPTHS.items():
        for depth in depths:
            for interlace in (0, 1):
                picture = pattern_picture(7 + depth, 5 + interlace * 4, depth, color_type,
                                          interlace)
                yield "type%d_depth%d_interlace%d.png" % (color_type, depth, interlace), \
                    encode_png(picture)
    plain = encode_png(pattern_picture(9, 6))
    idat = plain.index(b"IDAT") - 4
    iend = plain.index(b"IEND") - 4
    text = chunk(b"tEXt", b"Title\x00seed") + chunk(b"gAMA", (45455).to_bytes(4, "big"))
    yield "chunks_before_and_after.png", plain[:idat] + text + plain[idat:iend] + \
        chunk(b"tEXt", b"Comment\x00after") + plain[iend:]
    yield "ztxt_bomb.png", plain[:idat] + ztxt_bomb(16 << 20) + plain[idat:]
    yield "data_after_last_row.png", png_with(4, 4, deflate_zeros(1 << 20))
    yield "claims_huge_size.png", png_with(60000, 60000, deflate_zeros(300))
    yield "truncated.png", plain[:len(plain) // 2]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
