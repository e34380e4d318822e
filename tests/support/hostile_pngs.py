"""Hostile PNG files for the readers' refusal tests: huge claimed sizes,
inflation bombs, truncated and damaged files, files of another kind. Each is
built small (a few megabytes at most) with the standard library only."""
import os
import struct
import zlib

from png_files import GREY, chunk, encode_png, pattern_picture

SIGNATURE = b"\x89PNG\r\n\x1a\n"
MEGABYTE = 1 << 20


def header(width, height, bit_depth=8, color_type=GREY, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0,
                                      interlace))


def deflate_zeros(count, prefix=b""):
    """A zlib stream of `prefix` followed by zeros up to `count` bytes in all
    (about a thousandth of `count` long). The zeros are whole megabytes, each
    compressed once after a full flush: every such piece has the same bytes."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    pieces = [b"\x78\xda", compressor.compress(prefix), compressor.flush(zlib.Z_FULL_FLUSH)]
    zeros, left = bytes(MEGABYTE), count - len(prefix)
    piece = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    pieces += [piece] * (left // MEGABYTE)
    pieces.append(compressor.compress(zeros[:left % MEGABYTE]) + compressor.flush())
    # Zeros leave the checksum's first sum as it is and add it to the second once each.
    checksum = zlib.adler32(prefix)
    low, high = checksum & 0xFFFF, checksum >> 16
    high = (high + (left % 65521) * low) % 65521
    return b"".join(pieces) + struct.pack(">I", (high << 16) | low)


def png_with(width, height, idat, extra_chunks=b"", **kind):
    return (SIGNATURE + header(width, height, **kind) + extra_chunks + chunk(b"IDAT", idat) +
            chunk(b"IEND", b""))


def small_picture():
    """A valid 64 x 64 grey picture."""
    return encode_png(pattern_picture(64, 64))


def ztxt_bomb(inflated):
    """A compressed text chunk whose text inflates to `inflated` bytes."""
    return chunk(b"zTXt", b"Comment\x00\x00" + deflate_zeros(inflated))


# Files that PNG readers must refuse: (name, bytes or None for a folder, a
# fragment of the one-line reason that the readers share, whether only the
# encoder refuses it). Size refusals give the picture's size and then the
# reader's own limit: the encoder's sides, or the pixel limit of the others.
def refused_files():
    good = small_picture()
    bad_crc = bytearray(good)
    bad_crc[29] ^= 0xFF  # the last byte of the header chunk's CRC
    # Rows of a large picture that the encoder accepts, then nothing: the
    # reader must not allocate the whole picture for a file that ends early.
    large_rows = deflate_zeros(4095 * 4096)
    return [
        ("huge claimed size", png_with(60000, 60000, deflate_zeros(300)),
         "the picture is 60000 x 60000 pixels", False),
        ("largest size a header holds", png_with(2**31 - 1, 2**31 - 1, deflate_zeros(300)),
         "the picture is 2147483647 x 2147483647 pixels", False),
        ("a side of 4096", png_with(4096, 16, deflate_zeros(16 * 4097)),
         "the picture is 4096 x 16 pixels", True),
        ("inflation bomb: 1.6 GB of rows", png_with(40000, 40000, deflate_zeros(1600 * MEGABYTE)),
         "the picture is 40000 x 40000 pixels", False),
        ("inflation bomb: a GB after the rows",
         png_with(64, 64, deflate_zeros(1024 * MEGABYTE, b"".join(
             b"\x00" + bytes(range(64)) for _ in range(64)))),
         "the file is not a PNG picture or is damaged (too much picture data after the last "
         "row)", False),
        ("a chunk claiming 1.5 GB", good[:-12] + struct.pack(">I", 0x6000000D) +
         b"tEXtComment\x00after", "the file is not a PNG picture or is damaged (a chunk of "
         "1610612749 bytes, more than the 1048576 a chunk may have)", False),
        ("truncated", good[:len(good) // 2], "the file is not a PNG picture or is damaged", False),
        ("truncated large picture",
         png_with(4095, 4095, large_rows)[:33 + 8 + len(large_rows) // 2],
         "the file is not a PNG picture or is damaged", False),
        ("bad CRC", bytes(bad_crc), "the file is not a PNG picture or is damaged (IHDR: CRC error)",
         False),
        ("not a PNG", b"GIF89a this is no PNG picture at all",
         "the file is not a PNG picture or is damaged (Not a PNG file)", False),
        ("empty file", b"", "the file is not a PNG picture or is damaged", False),
        ("a folder", None, "Is a directory", False),
    ]


def write_cases(folder, cases):
    """Writes each case into `folder` (a folder for None); returns their paths."""
    paths = []
    for index, (_, content, *_rest) in enumerate(cases):
        path = os.path.join(folder, "hostile%02d.png" % index)
        if content is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(content)
        paths.append(path)
    return paths
