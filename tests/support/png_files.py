"""PNG files for the tests, with the standard library only: writes the kinds
of picture the tests load (grey, RGB, 16-bit, 1/2/4-bit, palette,
interlaced) and reads back what the program and qln saved."""
import struct
import zlib

GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}

# Adam7 passes: (first column, first row, column step, row step).
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


class Picture:
    """samples[y] holds width * channels sample values of row y."""

    def __init__(self, width, height, bit_depth, color_type, samples, interlace=0, palette=None):
        self.width, self.height = width, height
        self.bit_depth, self.color_type, self.interlace = bit_depth, color_type, interlace
        self.samples = [list(row) for row in samples]
        self.palette = palette

    @property
    def channels(self):
        return CHANNELS[self.color_type]

    def stored_rows(self):
        """Each row as the file stores it once de-interlaced: the bytes the
        program holds for an 8- or 16-bit picture."""
        return [pack_row(row, self.bit_depth) for row in self.samples]

    def format(self):
        return (self.width, self.height, self.bit_depth, self.color_type, self.interlace)


def pack_row(values, bit_depth):
    if bit_depth == 8:
        return bytes(values)
    if bit_depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    out = bytearray((len(values) * bit_depth + 7) // 8)
    per_byte = 8 // bit_depth
    for i, v in enumerate(values):
        out[i // per_byte] |= v << (8 - bit_depth * (i % per_byte + 1))
    return bytes(out)


def unpack_row(data, count, bit_depth):
    if bit_depth == 8:
        return list(data[:count])
    if bit_depth == 16:
        return [struct.unpack_from(">H", data, 2 * i)[0] for i in range(count)]
    per_byte = 8 // bit_depth
    mask = (1 << bit_depth) - 1
    return [(data[i // per_byte] >> (8 - bit_depth * (i % per_byte + 1))) & mask
            for i in range(count)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def _pass_rectangles(picture):
    if not picture.interlace:
        return [(0, 0, 1, 1)]
    return list(ADAM7)


def encode_png(picture):
    """The bytes of a PNG file holding the picture (filter type None)."""
    ch = picture.channels
    raw = bytearray()
    for x0, y0, dx, dy in _pass_rectangles(picture):
        columns = range(x0, picture.width, dx)
        if not columns:
            continue
        for y in range(y0, picture.height, dy):
            row = picture.samples[y]
            values = [row[x * ch + c] for x in columns for c in range(ch)]
            raw += b"\x00" + pack_row(values, picture.bit_depth)
    ihdr = struct.pack(">IIBBBBB", picture.width, picture.height, picture.bit_depth,
                       picture.color_type, 0, 0, picture.interlace)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if picture.palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(rgb) for rgb in picture.palette))
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    return out


def write_png(path, picture):
    with open(path, "wb") as f:
        f.write(encode_png(picture))


def _unfilter(filter_type, line, previous, bpp):
    out = bytearray(line)
    for i in range(len(out)):
        a = out[i - bpp] if i >= bpp else 0
        b = previous[i] if previous else 0
        c = previous[i - bpp] if previous and i >= bpp else 0
        if filter_type == 1:
            out[i] = (out[i] + a) & 255
        elif filter_type == 2:
            out[i] = (out[i] + b) & 255
        elif filter_type == 3:
            out[i] = (out[i] + (a + b) // 2) & 255
        elif filter_type == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            out[i] = (out[i] + predictor) & 255
        elif filter_type != 0:
            raise ValueError("bad filter type %d" % filter_type)
    return bytes(out)


def decode_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header, palette = 8, b"", None, None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack_from(">I", data, pos + 8 + length)
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in %r" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, color_type, _, _, interlace = header
    ch = CHANNELS[color_type]
    raw = zlib.decompress(idat)
    bpp = max(1, ch * depth // 8)
    samples = [[0] * (width * ch) for _ in range(height)]
    offset = 0
    for x0, y0, dx, dy in (ADAM7 if interlace else ((0, 0, 1, 1),)):
        columns = list(range(x0, width, dx))
        if not columns:
            continue
        line_bytes = (len(columns) * ch * depth + 7) // 8
        previous = None
        for y in range(y0, height, dy):
            filter_type = raw[offset]
            line = _unfilter(filter_type, raw[offset + 1:offset + 1 + line_bytes], previous, bpp)
            offset += 1 + line_bytes
            previous = line
            values = unpack_row(line, len(columns) * ch, depth)
            for i, x in enumerate(columns):
                samples[y][x * ch:(x + 1) * ch] = values[i * ch:(i + 1) * ch]
    return Picture(width, height, depth, color_type, samples, interlace, palette)


def read_png(path):
    with open(path, "rb") as f:
        return decode_png(f.read())


def pattern_picture(width, height, bit_depth=8, color_type=GREY, interlace=0, seed=1):
    """A picture whose samples vary in both directions and over the whole
    range of the depth, so that swapped rows, columns or bytes show."""
    ch = CHANNELS[color_type]
    top = (1 << bit_depth) - 1
    if color_type == PALETTE:
        top = min(top, 255)
    samples = []
    state = seed * 2654435761 % 2**32
    for y in range(height):
        row = []
        for x in range(width):
            for c in range(ch):
                state = (state * 1103515245 + 12345) % 2**31
                smooth = (x * 7 + y * 3 + c * 50) % (top + 1)
                row.append(smooth if (x + y) % 5 else (state >> 8) % (top + 1))
        samples.append(row)
    palette = None
    if color_type == PALETTE:
        palette = [(i, 255 - i, (i * 3) % 256) for i in range(1 << bit_depth)]
    return Picture(width, height, bit_depth, color_type, samples, interlace, palette)


def write_rows(path, rows, color_type=GREY):
    """An 8-bit, non-interlaced picture from rows of sample values (three per
    pixel for RGB)."""
    width = len(rows[0]) // CHANNELS[color_type]
    write_png(path, Picture(width, len(rows), 8, color_type, rows))


def read_rows(path):
    """(width, height, bit_depth, color_type, rows of sample values) of a PNG file."""
    picture = read_png(path)
    return (picture.width, picture.height, picture.bit_depth, picture.color_type,
            picture.samples)
