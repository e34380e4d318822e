#!/usr/bin/env python3
"""Independent model of the .qln encoder and decoder, written straight from the
format's rules, for differential testing of the C++ codec on small pictures."""
import math
import sys
import zlib
import struct

SCALE_BITS = 5
OFFSET_BITS = 7
SCALE_LIMIT = 1.0
ZERO_SCALE = int((SCALE_LIMIT / (2 * SCALE_LIMIT)) * (1 << SCALE_BITS) + 0.5)

NEG_ORIENT = [[7, 4, 5, 6, 1, 2, 3, 0], [2, 3, 0, 1, 6, 7, 4, 5]]
NEG_SUB = [[23, 17, 21, 11, 15, 9, 22, 16, 19, 5, 13, 3, 20, 10, 18, 4, 7, 1, 14, 8, 12, 2, 6, 0],
           [16, 22, 10, 20, 8, 14, 17, 23, 4, 18, 2, 12, 11, 21, 5, 19, 0, 6, 9, 15, 3, 13, 1, 7]]


class Writer:
    def __init__(self):
        self.out = bytearray()
        self.pending = 0
        self.pos = 1

    def put(self, n, v):
        for _ in range(n):
            if v & 1:
                self.pending |= 1
            if self.pos == 8:
                self.out.append(self.pending & 0xFF)
                self.pending = 0
                self.pos = 0
            self.pos += 1
            self.pending <<= 1
            v >>= 1

    def flush(self):
        if self.pos != 1:
            self.out.append((self.pending << (8 - self.pos)) & 0xFF)
            self.pending = 0
            self.pos = 1


class Reader:
    def __init__(self, data):
        self.data = data
        self.i = 0
        self.cur = self._next() << 1
        self.pos = 1

    def _next(self):
        if self.i < len(self.data):
            b = self.data[self.i]
            self.i += 1
            return b
        return 0xFFFFFFFF

    def get(self, n):
        r = 0
        for j in range(n):
            if self.cur & 0x100:
                r |= 1 << j
            if self.pos == 8:
                self.cur = self._next()
                self.pos = 0
            self.pos += 1
            self.cur = (self.cur << 1) & 0xFFFFFFFFFF
        return r


def flog2(n):
    e = 0
    while (n >> e) > 1:
        e += 1
    return e


def clog2(n):
    b = 0
    while (1 << b) < n:
        b += 1
    return b


def grids(minD, maxD, step, stype, dtype, h, w):
    top = min(flog2(h), flog2(w))
    ts = 1 << top
    g = {}
    for d in range(minD, maxD + 1):
        ds = ts >> (d - 1)
        if dtype == 2:
            st = step
        else:
            base = (ts >> (maxD + minD - d - 1)) if dtype == 1 else ds
            st = base * step if stype == 1 else base // step
        rc = (h - ds) // st + 1
        cc = (w - ds) // st + 1
        g[d] = dict(ds=ds, step=st, rc=rc, cc=cc, bits=clog2(rc * cc))
    return top, g


def cover(row, col, h, w, top, action):
    k = min(flog2(h), flog2(w))
    s = 1 << k
    action(row, col, s, top - k)
    if s < h:
        cover(row + s, col, h - s, w, top, action)
    if s < w:
        cover(row, col + s, s, w - s, top, action)


def combine(h, l):
    if (h < 4) == (l < 4):
        return (l % 4 - h % 4 + 4) % 4
    return 4 + ((l % 4) + (h % 4)) % 4


def bubble_desc(vals):
    b = [0, 1, 2, 3]
    for i in range(3):
        for j in range(3 - i):
            if vals[b[j]] < vals[b[j + 1]]:
                b[j], b[j + 1] = b[j + 1], b[j]
    return b


class Encoder:
    def __init__(self, pix, h, w):
        self.h, self.w = h, w
        # plane[x][y]
        self.P = [[pix[y][x] for y in range(h)] for x in range(w)]
        self.H = []
        for k in range(4):
            ro, co = k // 2, k % 2
            img = [[None] * (h // 2) for _ in range(w // 2)]
            for m in range(w // 2):
                for n in range(h // 2):
                    r, c = 2 * n + ro, 2 * m + co
                    if r + 1 < h and c + 1 < w:
                        s = self.P[c][r] + self.P[c + 1][r] + self.P[c][r + 1] + self.P[c + 1][r + 1]
                        img[m][n] = s * 0.25
            self.H.append(img)

    def half_sums(self, row, col, rows, cols):
        k = 2 * (row % 2) + (col % 2)
        s = q = 0.0
        for y in range(row // 2, row // 2 + rows // 2):
            for x in range(col // 2, col // 2 + cols // 2):
                v = self.H[k][x][y]
                s += v
                q += v * v
        return s, q

    def plane_sums(self, row, col, rows, cols):
        s = q = 0.0
        for y in range(row, row + rows):
            for x in range(col, col + cols):
                v = float(self.P[x][y])
                s += v
                q += v * v
        return s, q

    def classify(self, row, col, hgt, wid, level):
        sums = self.half_sums if level == 2 else self.plane_sums
        hh, hw = hgt // 2, wid // 2
        quads = [(row, col), (row, col + hw), (row + hh, col + hw), (row + hh, col)]
        S, Q = [], []
        for (qr, qc) in quads:
            s, q = sums(qr, qc, hh, hw)
            S.append(s)
            Q.append(q)
        tot_s, tot_q = sums(row, col, hgt, wid)
        F = 4 ** level
        V = [Q[i] - S[i] * S[i] * F / (hgt * wid) for i in range(4)]
        B = bubble_desc(S)
        r = B[0]
        orient = r
        p = [(B[k] - r + 4) % 4 for k in range(4)]
        cls = [k for k in range(1, 4) if p[k] == 2][0] - 1
        if p[3] == 1 or (cls == 2 and p[2] == 1):
            orient += 4
        W = bubble_desc(V)
        pos = [(W[k] - (orient % 4) + 4) % 4 for k in range(4)]
        if orient >= 4:
            pos = [(x + 2) % 4 if x % 2 == 1 else x for x in pos]
        sub = 0
        for i in range(3):
            for j in range(3 - i):
                if pos[j] > pos[j + 1]:
                    smaller = pos[j + 1]
                    sub += {0: 6, 1: 2, 2: 1}[smaller]
                    pos[j], pos[j + 1] = pos[j + 1], pos[j]
        return cls, sub, orient, tot_s, tot_q

    def build_pool(self, minD, maxD):
        self.minD, self.maxD = minD, maxD
        self.top, self.g = grids(minD, maxD, 1, 0, 0, self.h, self.w)
        self.entries = {}
        self.lists = {}
        for d in range(minD, maxD + 1):
            g = self.g[d]
            ent = {}
            lists = {(c, s): [] for c in range(3) for s in range(24)}
            for p in range(g['rc']):
                for q in range(g['cc']):
                    c, s, o, su, sq = self.classify(p * g['step'], q * g['step'], g['ds'], g['ds'], 2)
                    e = dict(p=p, q=q, sum=su, sq=sq, o=o)
                    ent[(q, p)] = e
                    lists[(c, s)].insert(0, e)
            for key in lists:
                if not lists[key]:
                    lists[key].append(ent[(0, 0)])
            self.entries[d] = ent
            self.lists[d] = lists

    def compare(self, row, col, side, depth, R1, R2, i, j, t):
        g = self.g[depth]
        n = side * side
        dr, dc = g['step'] * i, g['step'] * j
        e = self.entries[depth][(j, i)]
        D1, D2 = e['sum'], e['sq']
        k = 2 * (dr % 2) + (dc % 2)
        H = self.H[k]
        r0, c0 = dr // 2, dc // 2
        m = side - 1
        P = 0.0
        for y in range(side):
            for x in range(side):
                Y, X = [(y, x), (x, m - y), (m - y, m - x), (m - x, y), (x, y), (y, m - x),
                        (m - x, m - y), (m - y, x)][t]
                P += self.P[col + x][row + y] * H[c0 + X][r0 + Y]
        den = n * D2 - D1 * D1
        s = 0.0 if den == 0 else (n * P - D1 * R1) / den
        sc = int((s + SCALE_LIMIT) / (2 * SCALE_LIMIT) * (1 << SCALE_BITS) + 0.5)
        if sc < 0:
            sc = 0
        if sc >= (1 << SCALE_BITS):
            sc = (1 << SCALE_BITS) - 1
        sq = sc / (1 << SCALE_BITS) * (2 * SCALE_LIMIT) - SCALE_LIMIT
        o = (R1 - sq * D1) / n
        if sq > 0:
            o = o + 255 * sq
        span = (abs(sq) + 1) * 255
        oc = int(((1 << OFFSET_BITS) - 1) * (o / span) + 0.5)
        if oc < 0:
            oc = 0
        if oc >= (1 << OFFSET_BITS):
            oc = (1 << OFFSET_BITS) - 1
        oq = oc / ((1 << OFFSET_BITS) - 1) * span
        if sq > 0:
            oq = oq - 255 * sq
        X = (R2 + sq * (sq * D2 - 2 * P + 2 * oq * D1) + oq * (oq * n - 2 * R1)) / n
        err = math.sqrt(X) if X >= 0 else float('nan')
        return err, sc, oc

    def search_square(self, wr, row, col, side, depth, tol):
        if depth < self.minD:
            half = side // 2
            for (r, c) in [(row, col), (row + half, col), (row, col + half), (row + half, col + half)]:
                self.search_square(wr, r, c, half, depth + 1, tol)
            return
        if depth > self.maxD:
            R1, R2 = self.plane_sums(row, col, side, side)
            n = side * side
            o = R1 / n
            oc = int(127 * (o / 255.0) + 0.5)
            oc = max(0, min(127, oc))
            wr.put(5, ZERO_SCALE)
            wr.put(7, oc)
            return
        rc, rs, ro, R1, R2 = self.classify(row, col, side, side, 1)
        best = [1.0e10, 0, 0, 0, 0, 0]
        lists = self.lists[depth]
        for m in [rc]:
            for u in [rs]:
                for pas in range(2):
                    if pas == 0:
                        lst, hh = lists[(m, u)], ro
                    else:
                        lst = lists[(m, NEG_SUB[1 if m == 2 else 0][u])]
                        hh = NEG_ORIENT[1 if rc == 2 else 0][ro]
                    for e in lst:
                        t = combine(hh, e['o'])
                        err, sc, oc = self.compare(row, col, side, depth, R1, R2, e['p'], e['q'], t)
                        if not (err >= best[0]):
                            best = [err, sc, oc, t, e['p'], e['q']]
        if best[0] > tol and depth < self.maxD:
            wr.put(1, 1)
            half = side // 2
            for (r, c) in [(row, col), (row + half, col), (row, col + half), (row + half, col + half)]:
                self.search_square(wr, r, c, half, depth + 1, tol)
            return
        if depth < self.maxD:
            wr.put(1, 0)
        wr.put(5, best[1])
        wr.put(7, best[2])
        if best[1] != ZERO_SCALE:
            wr.put(3, best[3])
            g = self.g[depth]
            wr.put(g['bits'], best[4] + g['rc'] * best[5])


def encode(pix, h, w, minD=4, maxD=6, tol=8.0):
    enc = Encoder(pix, h, w)
    enc.build_pool(minD, maxD)
    wr = Writer()
    for n, v in [(4, minD), (4, maxD), (4, 1), (1, 0), (2, 0), (12, h), (12, w)]:
        wr.put(n, v)
    cover(0, 0, h, w, enc.top, lambda r, c, s, d: enc.search_square(wr, r, c, s, d, tol))
    wr.flush()
    return bytes(wr.out)


def decode(data, out_h, out_w, base=None, scale=1, iterations=10):
    """The picture decoded into out_h x out_w (or into base), and the record count. With scale K
    the maps are applied on a grid K times finer: every range, domain and smoothed border at K
    times its place and size, depths unchanged."""
    rd = Reader(data)
    minD, maxD, step, stype, dtype, h, w = [rd.get(n) for n in (4, 4, 4, 1, 2, 12, 12)]
    top, g = grids(minD, maxD, step, stype, dtype, h, w)
    recs = []

    def read_square(row, col, side, d):
        if d < minD:
            split = True
        elif d < maxD:
            split = rd.get(1) == 1
        else:
            split = False
        if split:
            half = side // 2
            for (r, c) in [(row, col), (row + half, col), (row, col + half), (row + half, col + half)]:
                read_square(r, c, half, d + 1)
            return
        sc = rd.get(5)
        oc = rd.get(7)
        s = sc / (1 << SCALE_BITS) * (2 * SCALE_LIMIT) - SCALE_LIMIT
        span = (abs(s) + 1) * 255
        o = oc / ((1 << OFFSET_BITS) - 1) * span
        if s > 0:
            o = o - 255 * s
        if sc == ZERO_SCALE:
            orient, drow, dcol = 0, 0, 0
        else:
            orient = rd.get(3)
            gg = g[d]
            r = rd.get(gg['bits'])
            drow = (r % gg['rc']) * gg['step']
            dcol = (r // gg['rc']) * gg['step']
        k = scale
        recs.append((row * k, col * k, side * k, drow * k, dcol * k, orient, d, s, o))

    cover(0, 0, h, w, top, read_square)
    h, w = h * scale, w * scale
    cur = [[128] * h for _ in range(w)]
    for _ in range(iterations):
        nxt = [[0] * h for _ in range(w)]
        for (row, col, n, drow, dcol, t, d, s, o) in recs:
            m = n - 1
            for y in range(n):
                for x in range(n):
                    p, q = [(y, x), (x, m - y), (m - y, m - x), (m - x, y), (x, y), (y, m - x),
                            (m - x, m - y), (m - y, x)][t]
                    if s == 0.0:
                        D = 0
                    else:
                        r0, c0 = drow + 2 * p, dcol + 2 * q
                        D = int((cur[c0][r0] + cur[c0 + 1][r0] + cur[c0][r0 + 1] + cur[c0 + 1][r0 + 1]) * 0.25)
                    v = D * s + o + 0.5
                    if v < 0:
                        v = 0
                    elif v > 255:
                        v = 255
                    nxt[col + x][row + y] = int(v)
        cur = nxt
    for (row, col, n, drow, dcol, t, d, s, o) in recs:
        if row == 0 or col == 0:
            continue
        wgt = 5 if d == maxD else 2
        for i in range(row, row + n):
            a, b = cur[col][i], cur[col - 1][i]
            cur[col][i] = (wgt * a + b) // (wgt + 1)
            cur[col - 1][i] = (wgt * b + a) // (wgt + 1)
        for j in range(col, col + n):
            a, b = cur[j][row], cur[j][row - 1]
            cur[j][row] = (wgt * a + b) // (wgt + 1)
            cur[j][row - 1] = (wgt * b + a) // (wgt + 1)
    out = [list(r) for r in base] if base else [[0] * out_w for _ in range(out_h)]
    for x in range(min(out_w, w)):
        for y in range(min(out_h, h)):
            out[y][x] = cur[x][y]
    return out, len(recs)
