#!/usr/bin/env python3
"""Independent reader of the second .qln stream format, written from
docs/format-2.md alone, for differential testing of the C++ decoder.

parse(data) checks the header and the checksum and reads the partition into
a list of leaves, and the residual section (flag bit 2) into its corrections;
render(stream, zoom, iterations) decodes the picture.
Anything the format refuses raises StreamError."""
import struct
import zlib

SIGNATURE = bytes([0x00, 0x51, 0x4C, 0x4E, 0x0D, 0x0A, 0x1A, 0x0A])
HEADER_BYTES = 22
CHECKSUM_BYTES = 4


class StreamError(ValueError):
    """A stream the format does not allow."""


MEAN_STEPS_BY_SIZE = 0x01
WIDE_FILTER = 0x02
RESIDUAL = 0x04
GRADIENTS = 0x08
# The steepest rise of a flat leaf's gradient across or down its block, and
# its rises' step in the leaf's mean steps.
MAX_GRADIENT_RISE = 512
GRADIENT_STEP_MEAN_STEPS = 4
# With MEAN_STEPS_BY_SIZE, leaf group g's mean step is dc_step times these eighths.
MEAN_STEP_EIGHTHS = (20, 13, 8, 5, 3)


class Header:
    def __init__(self, width, height, top_log2, min_log2, dc_step, scale_bits, filter, flags,
                 payload_size):
        self.width = width
        self.height = height
        self.top_log2 = top_log2
        self.min_log2 = min_log2
        self.dc_step = dc_step
        self.scale_bits = scale_bits
        self.filter = filter
        self.flags = flags
        self.payload_size = payload_size
        top = 1 << top_log2
        self.padded_width = -(-width // top) * top
        self.padded_height = -(-height // top) * top


class Leaf:
    """A block of 2^a x 2^b pixels at (x, y); scale 0 for a flat one."""

    def __init__(self, x, y, a, b, dc):
        self.x, self.y, self.a, self.b = x, y, a, b
        self.dc = dc
        self.residual = 0  # the mean's coded residual, in the leaf's mean steps
        self.scale = 0
        self.orientation = 0
        self.domain_x = self.domain_y = 0
        self.rise_x = self.rise_y = 0  # a flat leaf's gradient, in grey levels


def ramp(rise, i, side):
    """What a gradient adds to column (row) i of a block side pixels wide (high)."""
    return (rise * (2 * i + 1 - side) + side) // (2 * side)


class Stream:
    def __init__(self, header, leaves, corrections=None):
        self.header = header
        self.leaves = leaves
        # With RESIDUAL: width x height corrections, row-major; else None.
        self.corrections = corrections


def read_header(data):
    """The header of a whole stream, after every check of the header table."""
    if len(data) < HEADER_BYTES + CHECKSUM_BYTES:
        raise StreamError("shorter than a header and a checksum")
    if data[:8] != SIGNATURE:
        raise StreamError("signature")
    version, width, height, blocks, dc_step, scale_bits, filter, flags, size = \
        struct.unpack(">BHHBBBBBI", data[8:HEADER_BYTES])
    top_log2, min_log2 = blocks >> 4, blocks & 15
    checks = [
        (version == 2, "version"),
        (1 <= width <= 4095, "width"),
        (1 <= height <= 4095, "height"),
        (3 <= top_log2 <= 6, "largest block"),
        (1 <= min_log2 <= top_log2, "smallest block"),
        (1 <= dc_step <= 64, "dc step"),
        (2 <= scale_bits <= 6, "scale bits"),
        (0 <= filter <= 15, "filter"),
        (flags & ~(MEAN_STEPS_BY_SIZE | WIDE_FILTER | RESIDUAL | GRADIENTS) == 0, "flags"),
        (len(data) == 26 + size, "length"),
    ]
    for ok, what in checks:
        if not ok:
            raise StreamError(what)
    stored = struct.unpack(">I", data[HEADER_BYTES + size:])[0]
    if zlib.crc32(data[:HEADER_BYTES + size]) & 0xFFFFFFFF != stored:
        raise StreamError("checksum")
    return Header(width, height, top_log2, min_log2, dc_step, scale_bits, filter, flags, size)


class RangeDecoder:
    """Binary decoder with adaptive 12-bit probabilities of a 0, one per key."""

    def __init__(self, payload):
        self.payload = payload
        self.read = 0
        self.range = 0xFFFFFFFF
        self.code = 0
        for _ in range(4):
            self.code = (self.code << 8) | self.next_byte()
        self.p0 = {}

    def next_byte(self):
        b = self.payload[self.read] if self.read < len(self.payload) else 0
        self.read += 1
        return b

    def bit(self, key):
        p0 = self.p0.get(key, 2048)
        bound = (self.range >> 12) * p0
        if self.code < bound:
            self.range = bound
            bit = 0
            p0 += (4096 - p0) >> 4
        else:
            self.code -= bound
            self.range -= bound
            bit = 1
            p0 -= p0 >> 4
        self.p0[key] = p0
        while self.range < (1 << 24):
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.code = ((self.code << 8) | self.next_byte()) & 0xFFFFFFFF
        return bit

    def plain(self, count):
        value = 0
        for _ in range(count):
            self.range >>= 1
            bit = 0
            if self.code >= self.range:
                self.code -= self.range
                bit = 1
            value = 2 * value + bit
            while self.range < (1 << 24):
                self.range = (self.range << 8) & 0xFFFFFFFF
                self.code = ((self.code << 8) | self.next_byte()) & 0xFFFFFFFF
        return value

    def golomb(self, name):
        c = 0
        while c < 12 and self.bit((name, "prefix", c)) == 1:
            c += 1
        v = 1
        for j in range(c - 1, -1, -1):
            v = 2 * v + self.bit((name, "suffix", c, j))
        return v - 1

    def signed(self, name):
        if self.bit((name, "zero")) == 1:
            return 0
        negative = self.bit((name, "sign"))
        m = self.golomb((name, "magnitude")) + 1
        return -m if negative else m


def clamp(v, low, high):
    return low if v < low else high if v > high else v


def parse(data):
    """Header, checksum and partition of a whole stream."""
    header = read_header(data)
    payload = data[HEADER_BYTES:HEADER_BYTES + header.payload_size]
    rd = RangeDecoder(payload)
    pw, ph = header.padded_width, header.padded_height
    hw, hh = pw // 2, ph // 2
    columns = pw // 2
    # Per 2 x 2 cell: None until a leaf covers it, then (dc, area log2, flat,
    # has a gradient).
    cells = [None] * (columns * (ph // 2))
    leaves = []

    def cell(cx, cy):
        return cells[cy * columns + cx]

    def neighbours(x, y):
        found = []
        if x > 0:
            found.append(cell(x // 2 - 1, y // 2))
        if y > 0:
            found.append(cell(x // 2, y // 2 - 1))
        return [c for c in found if c is not None]

    def leaf(x, y, a, b):
        w, h = 1 << a, 1 << b
        g = min(4, (a + b - 2) // 2)
        edge = []
        if y > 0:
            edge += [cell(cx, y // 2 - 1) for cx in range(x // 2, (x + w) // 2)]
        if x > 0:
            edge += [cell(x // 2 - 1, cy) for cy in range(y // 2, (y + h) // 2)]
        means = [c[0] for c in edge if c is not None]
        prediction = (sum(means) + len(means) // 2) // len(means) if means else 128
        r = rd.signed(("dc", g))
        step = header.dc_step
        if header.flags & MEAN_STEPS_BY_SIZE:
            step = max(1, (step * MEAN_STEP_EIGHTHS[g] + 4) >> 3)
        out = Leaf(x, y, a, b, clamp(prediction + r * step, 0, 255))
        out.residual = r
        n = sum(1 for c in neighbours(x, y) if c[2])
        if rd.bit(("flat", g, n)) == 1:
            if header.flags & GRADIENTS:
                n = sum(1 for c in neighbours(x, y) if c[3])
                if rd.bit(("gradient", g, n)) == 1:
                    gx = rd.signed(("gradient_x", g))
                    gy = rd.signed(("gradient_y", g))
                    rise_step = GRADIENT_STEP_MEAN_STEPS * step
                    if max(abs(gx), abs(gy)) * rise_step > MAX_GRADIENT_RISE:
                        raise StreamError("gradient too steep")
                    out.rise_x, out.rise_y = gx * rise_step, gy * rise_step
        else:
            negative = rd.bit(("scale_sign", g))
            m = rd.golomb(("scale_magnitude", g)) + 1
            if m > 1 << header.scale_bits:
                raise StreamError("scale")
            out.scale = -m if negative else m
            node = 1
            for _ in range(3):
                node = 2 * node + rd.bit(("orientation", g, node))
            out.orientation = node - 8
            dw, dh = (h, w) if out.orientation & 4 else (w, h)
            if dw > hw or dh > hh:
                raise StreamError("domain larger than the half-size picture")
            home_x = clamp((2 * x + w) // 4 - dw // 2, 0, hw - dw)
            home_y = clamp((2 * y + h) // 4 - dh // 2, 0, hh - dh)
            out.domain_x = home_x + rd.signed(("offset_x", g))
            out.domain_y = home_y + rd.signed(("offset_y", g))
            if not (0 <= out.domain_x <= hw - dw and 0 <= out.domain_y <= hh - dh):
                raise StreamError("domain outside the half-size picture")
        record = (out.dc, a + b, out.scale == 0, out.rise_x != 0 or out.rise_y != 0)
        for cy in range(y // 2, (y + h) // 2):
            for cx in range(x // 2, (x + w) // 2):
                cells[cy * columns + cx] = record
        leaves.append(out)

    def node(x, y, a, b):
        can_h, can_v = b > header.min_log2, a > header.min_log2
        if not can_h and not can_v:
            leaf(x, y, a, b)
            return
        n = sum(1 for c in neighbours(x, y) if c[1] < a + b)
        if rd.bit(("split", a - 1, b - 1, n)) == 0:
            leaf(x, y, a, b)
            return
        if can_h and can_v:
            if rd.bit(("quad", a - 1, b - 1)) == 1:
                kind = "quad"
            else:
                kind = "vertical" if rd.bit(("vertical", a - 1, b - 1)) == 1 else "horizontal"
        else:
            kind = "horizontal" if can_h else "vertical"
        w2, h2 = 1 << (a - 1), 1 << (b - 1)
        children = {
            "quad": [(x, y, a - 1, b - 1), (x + w2, y, a - 1, b - 1),
                     (x, y + h2, a - 1, b - 1), (x + w2, y + h2, a - 1, b - 1)],
            "horizontal": [(x, y, a, b - 1), (x, y + h2, a, b - 1)],
            "vertical": [(x, y, a - 1, b), (x + w2, y, a - 1, b)],
        }[kind]
        for cx, cy, ca, cb in children:
            if cx < header.width and cy < header.height:
                node(cx, cy, ca, cb)

    top = 1 << header.top_log2
    for y in range(0, ph, top):
        for x in range(0, pw, top):
            node(x, y, header.top_log2, header.top_log2)
    if rd.read > header.payload_size + 4:
        raise StreamError("read past the payload")
    corrections = read_residual(rd, header) if header.flags & RESIDUAL else None
    return Stream(header, leaves, corrections)


# The residual's transform rows, the class of each (by its squared length)
# and the levels' weights by the classes of a level's two frequencies.
TRANSFORM = (
    (8, 8, 8, 8, 8, 8, 8, 8), (12, 10, 6, 3, -3, -6, -10, -12),
    (8, 4, -4, -8, -8, -4, 4, 8), (10, -3, -12, -6, 6, 12, 3, -10),
    (8, -8, -8, 8, 8, -8, -8, 8), (6, -12, 3, 10, -10, -3, 12, -6),
    (4, -8, 8, -4, -4, 8, -8, 4), (3, -6, 10, -12, 12, -10, 6, -3),
)
ROW_CLASS = "abcbabcb"
WEIGHT = {"aa": 16, "ab": 15, "ac": 20, "bb": 14, "bc": 19, "cc": 26}


def zigzag():
    order = []
    for d in range(15):
        cells = [(u, d - u) for u in range(d + 1) if u < 8 and d - u < 8]
        order += cells if d % 2 else cells[::-1]
    return order


ZIGZAG = zigzag()


def residual_block(levels, step):
    """The 8 x 8 corrections of a block's levels, by rows."""
    out = []
    for i in range(8):
        row = []
        for j in range(8):
            total = 0
            for u in range(8):
                for v in range(8):
                    if levels[u][v]:
                        weight = WEIGHT["".join(sorted(ROW_CLASS[u] + ROW_CLASS[v]))]
                        total += TRANSFORM[u][i] * levels[u][v] * step * weight * TRANSFORM[v][j]
            row.append(clamp((total + 4096) >> 13, -512, 512))
        out.append(row)
    return out


def read_residual(rd, header):
    """The residual section: every picture pixel's correction, row-major."""
    w, h = header.width, header.height
    bc, br = -(-w // 8), -(-h // 8)
    rc, rr = -(-w // 16), -(-h // 16)
    step = rd.plain(8) + 1
    region = {}
    block = {}
    corrections = [0] * (w * h)
    for ry in range(rr):
        for rx in range(rc):
            n = region.get((rx - 1, ry), 0) + region.get((rx, ry - 1), 0)
            region[rx, ry] = rd.bit(("region", n))
            if not region[rx, ry]:
                continue
            for bx, by in ((2 * rx, 2 * ry), (2 * rx + 1, 2 * ry),
                           (2 * rx, 2 * ry + 1), (2 * rx + 1, 2 * ry + 1)):
                if bx >= bc or by >= br:
                    continue
                n = block.get((bx - 1, by), 0) + block.get((bx, by - 1), 0)
                block[bx, by] = rd.bit(("block", n))
                if not block[bx, by]:
                    continue
                levels = [[0] * 8 for _ in range(8)]
                for k, (u, v) in enumerate(ZIGZAG):
                    if k < 63 and rd.bit(("significant", k)) == 0:
                        continue
                    c = 0 if k == 0 else 1 if k < 6 else 2 if k < 15 else 3
                    negative = rd.bit(("sign", c))
                    m = rd.golomb(("magnitude", c)) + 1
                    levels[u][v] = -m if negative else m
                    if k == 63 or rd.bit(("last", k)) == 1:
                        break
                r = residual_block(levels, step)
                for i in range(8):
                    for j in range(8):
                        if 8 * by + i < h and 8 * bx + j < w:
                            corrections[(8 * by + i) * w + 8 * bx + j] = r[i][j]
        if rd.read > header.payload_size + 4:
            raise StreamError("read past the payload")
    return corrections


def render(stream, zoom=1, iterations=10):
    """The decoded picture, zoom times the stream's size each way, as rows."""
    hd = stream.header
    k = zoom
    pw, ph = k * hd.padded_width, k * hd.padded_height
    vw, vh = k * hd.width, k * hd.height
    hw = pw // 2
    sb = hd.scale_bits

    # What each leaf writes, worked out once: the visible pixels of its block
    # (as indexes into P) and, for a mapped leaf, the half-size pixel each of
    # them takes (as indexes into D), with the domain's pixels for its sum.
    plans = []
    for lf in stream.leaves:
        bx, by, bw, bh = k * lf.x, k * lf.y, k << lf.a, k << lf.b
        targets, sources = [], []
        t = lf.orientation
        dx, dy = k * lf.domain_x, k * lf.domain_y
        for j in range(bh):
            if by + j >= vh:
                break
            for i in range(bw):
                if bx + i >= vw:
                    break
                targets.append((by + j) * pw + bx + i)
                if lf.scale:
                    ii = bw - 1 - i if t & 1 else i
                    jj = bh - 1 - j if t & 2 else j
                    if t & 4:
                        sources.append((dy + ii) * hw + dx + jj)
                    else:
                        sources.append((dy + jj) * hw + dx + ii)
        domain = []
        if lf.scale:
            dw, dh = (bh, bw) if t & 4 else (bw, bh)
            domain = [(dy + r) * hw + dx + c for r in range(dh) for c in range(dw)]
        area_log2 = 2 * (k.bit_length() - 1) + lf.a + lf.b
        plans.append((lf, targets, sources, domain, area_log2))

    P = [128] * (pw * ph)
    for _ in range(iterations):
        D = []
        for y in range(ph // 2):
            r0, r1 = 2 * y * pw, (2 * y + 1) * pw
            D += [(P[r0 + 2 * x] + P[r0 + 2 * x + 1] + P[r1 + 2 * x] + P[r1 + 2 * x + 1] + 2) >> 2
                  for x in range(hw)]
        N = [0] * (pw * ph)
        for lf, targets, sources, domain, L in plans:
            if lf.scale == 0:
                bw, bh = k << lf.a, k << lf.b
                row0, col0 = k * lf.y, k * lf.x
                for p in targets:
                    v = (lf.dc + ramp(lf.rise_x, p % pw - col0, bw)
                         + ramp(lf.rise_y, p // pw - row0, bh))
                    N[p] = 0 if v < 0 else 255 if v > 255 else v
                continue
            s = 1 << L
            total = sum(D[i] for i in domain)
            shift = L + sb
            half = 1 << (shift - 1)
            scale, dc = lf.scale, lf.dc
            for p, i in zip(targets, sources):
                v = dc + ((scale * (D[i] * s - total) + half) >> shift)
                N[p] = 0 if v < 0 else 255 if v > 255 else v
        for y in range(vh):
            edge = N[y * pw + vw - 1]
            for x in range(vw, pw):
                N[y * pw + x] = edge
        last = N[(vh - 1) * pw:vh * pw]
        for y in range(vh, ph):
            N[y * pw:(y + 1) * pw] = last
        P = N

    f = hd.filter
    if f > 0:
        if hd.flags & WIDE_FILTER:
            alpha, beta = 32 * f, 8 * f + 2
        else:
            alpha, beta = 8 * f, 2 * f + 2

        # Each pass reads the picture as it was when the pass began (S) and
        # writes into P.
        def filter_line(i1, i0, j0, j1):
            p1, p0, q0, q1 = S[i1], S[i0], S[j0], S[j1]
            if abs(p0 - q0) < alpha and abs(p1 - p0) < beta and abs(q1 - q0) < beta:
                d = clamp(((q0 - p0) * 4 + (p1 - q1) + 4) >> 3, -(f + 1), f + 1)
                P[i0] = clamp(p0 + d, 0, 255)
                P[j0] = clamp(q0 - d, 0, 255)

        S = list(P)
        for lf in stream.leaves:
            bx, by, bh = k * lf.x, k * lf.y, k << lf.b
            if lf.x > 0 and bx < vw:
                for y in range(by, min(by + bh, vh)):
                    r = y * pw
                    filter_line(r + bx - 2, r + bx - 1, r + bx, r + bx + 1)
        S = list(P)
        for lf in stream.leaves:
            bx, by, bw = k * lf.x, k * lf.y, k << lf.a
            if lf.y > 0 and by < vh:
                for x in range(bx, min(bx + bw, vw)):
                    filter_line((by - 2) * pw + x, (by - 1) * pw + x, by * pw + x, (by + 1) * pw + x)

    if stream.corrections is not None:
        w = hd.width
        for y in range(vh):
            for x in range(vw):
                P[y * pw + x] = clamp(P[y * pw + x] + stream.corrections[(y // k) * w + x // k], 0, 255)

    return [P[y * pw:y * pw + vw] for y in range(vh)]


def decode(data, zoom=1, iterations=10):
    return render(parse(data), zoom, iterations)
