#!/usr/bin/python3
"""Rate-distortion table of qln against JPEG, WebP and JPEG 2000.

For every photograph (scripts/photos.sh writes them as NAME.png and NAME.pgm)
and every bit rate, each codec gets the same budget of
S = floor(bpp x width x height / 8) bytes:
  qln        qln encode NAME.png --target-size S [variant's options], then
             qln decode; one column per --qln-variant
  JPEG       cjpeg -optimize -quality Q on the PGM, the highest Q in 1..100
             whose file fits; djpeg
  WebP       cwebp -m 6 -pass 10 -size S on the PNG, asked for less when it
             overshoots; dwebp to PPM, made grey with the photographs' luma
             (dwebp -pgm would give the raw limited-range YUV planes instead)
  JPEG 2000  opj_compress -I -r R on the PGM into a raw codestream (.j2k),
             R = width x height / S, raised while the file overshoots;
             opj_decompress to PGM
and the table gives the decoded picture's PSNR against the grey original,
the wall time of each qln encode and of the kept cwebp run. Below it, for
every bit rate and qln variant: the median of qln's PSNR minus each peer's,
and on how many pictures qln is at least as good as JPEG.

Timings are only meaningful with --jobs 1 (the default): with more jobs the
encoders share the cores. Run by Debian's python3 (numpy, Pillow).

  bench/peer_table.py [--qln PATH] [--photos DIR] [--bpp 0.5,0.27]
      [--pictures GLOB] [--limit N] [--jobs N] [--qln-variant NAME=ARGS ...]
"""
import argparse
import concurrent.futures
import fnmatch
import glob
import math
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = ("JPEG", "WebP", "JPEG 2000")
# Each retry asks a size-targeting encoder for at least this share less.
SHRINK_STEP = 0.005
MAX_RETRIES = 40
COMMAND_TIMEOUT = 1800


class ToolFailed(Exception):
    pass


def budget(bpp, width, height):
    return math.floor(bpp * width * height / 8)


def psnr(original, decoded):
    """8-bit PSNR over all pixels; inf when the pictures are equal."""
    if original.shape != decoded.shape:
        raise ValueError(f"decoded picture is {decoded.shape}, not {original.shape}")
    mse = np.mean((original.astype(np.float64) - decoded.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def read_grey(path):
    """A decoded picture as 8-bit grey; colour ones with the photographs'
    integer Rec. 601 luma."""
    with Image.open(path) as picture:
        if picture.mode == "L":
            return np.asarray(picture, dtype=np.uint8).copy()
        if picture.mode not in ("RGB", "RGBA"):
            raise ValueError(f"{path}: unexpected picture mode {picture.mode}")
        rgb = np.asarray(picture, dtype=np.int64)
    return ((299 * rgb[..., 0] + 587 * rgb[..., 1] + 114 * rgb[..., 2] + 500) // 1000).astype(
        np.uint8)


def run(command):
    """Runs COMMAND; its wall time in seconds."""
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, timeout=COMMAND_TIMEOUT)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip().splitlines()
        raise ToolFailed(f"{shlex.join(command)}: {message[-1] if message else done.returncode}")
    return seconds


def highest_fitting(low, high, size_of, limit):
    """The highest setting in LOW..HIGH whose output is at most LIMIT bytes,
    for an output that grows with the setting; None when even LOW is too big."""
    best = None
    while low <= high:
        middle = (low + high) // 2
        if size_of(middle) <= limit:
            best, low = middle, middle + 1
        else:
            high = middle - 1
    return best


def shrink_until_fits(encode, limit):
    """Calls ENCODE(target) with target = LIMIT, then with less while the
    output it reports (bytes, seconds) is over LIMIT. Returns the target, bytes
    and seconds of the first that fits; None when none does."""
    target = limit
    for _ in range(MAX_RETRIES):
        size, seconds = encode(target)
        if size <= limit:
            return target, size, seconds
        # Ask for the overshoot less, and at least a small step less, next time.
        target -= max(size - limit, math.ceil(target * SHRINK_STEP))
        if target <= 0:
            break
    return None


class Picture:
    def __init__(self, name, png, pgm):
        self.name, self.png, self.pgm = name, png, pgm
        self.grey = read_grey(pgm)
        self.height, self.width = self.grey.shape


def qln_cell(qln, extra, picture, limit, work):
    encoded, decoded = os.path.join(work, "qln.qln"), os.path.join(work, "qln.png")
    seconds = run([qln, "encode", picture.png, encoded, "--target-size", str(limit), "--quiet",
                   *extra])
    size = os.path.getsize(encoded)
    if size > limit:
        raise ToolFailed(f"qln wrote {size} bytes, over the budget of {limit}")
    run([qln, "decode", encoded, decoded, "--quiet"])
    return psnr(picture.grey, read_grey(decoded)), seconds


def jpeg_cell(picture, limit, work):
    encoded, decoded = os.path.join(work, "peer.jpg"), os.path.join(work, "jpeg.pgm")

    def size_of(quality):
        run(["cjpeg", "-optimize", "-quality", str(quality), "-outfile", encoded, picture.pgm])
        return os.path.getsize(encoded)

    quality = highest_fitting(1, 100, size_of, limit)
    if quality is None:
        raise ToolFailed(f"no JPEG quality fits {limit} bytes")
    size_of(quality)
    run(["djpeg", "-pnm", "-outfile", decoded, encoded])
    return psnr(picture.grey, read_grey(decoded))


def webp_cell(picture, limit, work):
    encoded, decoded = os.path.join(work, "peer.webp"), os.path.join(work, "webp.ppm")

    def encode(target):
        seconds = run(["cwebp", "-quiet", "-m", "6", "-pass", "10", "-size", str(target),
                       picture.png, "-o", encoded])
        return os.path.getsize(encoded), seconds

    fitted = shrink_until_fits(encode, limit)
    if fitted is None:
        raise ToolFailed(f"cwebp never fitted {limit} bytes")
    run(["dwebp", encoded, "-ppm", "-o", decoded])
    return psnr(picture.grey, read_grey(decoded)), fitted[2]


def jpeg2000_cell(picture, limit, work):
    encoded, decoded = os.path.join(work, "peer.j2k"), os.path.join(work, "j2k.pgm")
    raw = picture.width * picture.height

    def encode(target):
        seconds = run(["opj_compress", "-I", "-r", f"{raw / target:.6f}", "-i", picture.pgm,
                       "-o", encoded])
        return os.path.getsize(encoded), seconds

    if shrink_until_fits(encode, limit) is None:
        raise ToolFailed(f"opj_compress never fitted {limit} bytes")
    run(["opj_decompress", "-i", encoded, "-o", decoded])
    return psnr(picture.grey, read_grey(decoded))


def measure(picture, bpp, variants, qln):
    """One row: {column: PSNR or None}, {variant: seconds or None}, cwebp's seconds."""
    limit = budget(bpp, picture.width, picture.height)
    scores, seconds, failures = {}, {}, []
    with tempfile.TemporaryDirectory(prefix="peer-table-") as work:
        for name, extra in variants:
            try:
                scores[name], seconds[name] = qln_cell(qln, extra, picture, limit, work)
            except (ToolFailed, subprocess.TimeoutExpired, OSError, ValueError) as error:
                scores[name] = seconds[name] = None
                failures.append(f"{picture.name} {bpp} bpp, qln {name}: {error}")
        cwebp_seconds = None
        for peer, cell in (("JPEG", jpeg_cell), ("WebP", webp_cell),
                           ("JPEG 2000", jpeg2000_cell)):
            try:
                result = cell(picture, limit, work)
            except (ToolFailed, subprocess.TimeoutExpired, OSError, ValueError) as error:
                scores[peer] = None
                failures.append(f"{picture.name} {bpp} bpp, {peer}: {error}")
                continue
            if peer == "WebP":
                result, cwebp_seconds = result
            scores[peer] = result
    for failure in failures:
        print(failure, file=sys.stderr)
    return scores, seconds, cwebp_seconds


def decibels(value):
    if value is None:
        return "n/a"
    return "inf" if math.isinf(value) else f"{value:.2f}"


def seconds_text(value):
    return "n/a" if value is None else f"{value:.2f}"


def summary(rows, variants):
    """For every bit rate and variant: the median PSNR difference against
    each peer (None when no picture has both) and, as (wins, compared), on how
    many pictures the variant is at least JPEG. ROWS: (picture, bpp, scores)."""
    lines = []
    for bpp in sorted({bpp for _, bpp, _ in rows}, reverse=True):
        at_rate = [scores for _, rate, scores in rows if rate == bpp]
        for name in variants:
            medians = {}
            for peer in PEERS:
                differences = [s[name] - s[peer] for s in at_rate
                               if s[name] is not None and s[peer] is not None]
                medians[peer] = statistics.median(differences) if differences else None
            compared = [s for s in at_rate if s[name] is not None and s["JPEG"] is not None]
            wins = sum(1 for s in compared if s[name] >= s["JPEG"])
            lines.append((bpp, name, medians, (wins, len(compared))))
    return lines


def markdown(rows, times, variants):
    header = (["picture", "bpp"] + [f"qln {n}" for n in variants] + list(PEERS)
              + [f"qln {n} encode s" for n in variants] + ["cwebp s"])
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for (picture, bpp, scores), (qln_seconds, cwebp_seconds) in zip(rows, times):
        cells = ([picture, f"{bpp:g}"] + [decibels(scores[n]) for n in variants]
                 + [decibels(scores[p]) for p in PEERS]
                 + [seconds_text(qln_seconds[n]) for n in variants] + [seconds_text(cwebp_seconds)])
        out.append("| " + " | ".join(cells) + " |")
    out += ["", "Median PSNR difference, qln minus peer (dB), and pictures where qln >= JPEG:", ""]
    header = ["bpp", "qln variant"] + [f"- {p}" for p in PEERS] + [">= JPEG"]
    out += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for bpp, name, medians, (wins, compared) in summary(rows, variants):
        cells = ([f"{bpp:g}", name] + [decibels(medians[p]) for p in PEERS]
                 + [f"{wins}/{compared}"])
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def parse_variant(text):
    name, separator, args = text.partition("=")
    if not separator or not name.strip():
        raise argparse.ArgumentTypeError(f"expected NAME=ARGS, got '{text}'")
    return name.strip(), shlex.split(args)


def parse_rates(text):
    try:
        rates = [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected bit rates like 0.5,0.27, got '{text}'")
    if not rates or any(not 0 < rate <= 8 for rate in rates):
        raise argparse.ArgumentTypeError("bit rates must lie in (0, 8]")
    return rates


def find_pictures(photos, patterns, limit):
    pictures = []
    for png in sorted(glob.glob(os.path.join(photos, "*.png"))):
        name = os.path.splitext(os.path.basename(png))[0]
        pgm = os.path.join(photos, name + ".pgm")
        if os.path.exists(pgm) and any(fnmatch.fnmatch(name, p) for p in patterns.split(",")):
            pictures.append((name, png, pgm))
    return pictures[:limit] if limit else pictures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--qln", default=os.path.join(ROOT, "build", "native", "qln"))
    parser.add_argument("--photos", default=os.path.join(ROOT, "build", "photos"),
                        help="folder of NAME.png and NAME.pgm (scripts/photos.sh)")
    parser.add_argument("--bpp", type=parse_rates, default=[0.5, 0.27],
                        help="comma-separated bit rates (default 0.5,0.27)")
    parser.add_argument("--pictures", default="*",
                        help="comma-separated name patterns (default every picture)")
    parser.add_argument("--limit", type=int, default=0, help="at most this many pictures")
    parser.add_argument("--jobs", type=int, default=1,
                        help="rows measured at once; timings only mean something with 1")
    parser.add_argument("--qln-variant", type=parse_variant, action="append",
                        metavar="NAME=ARGS",
                        help="a qln column: its name and extra encode options (repeatable; "
                             "default 'format 1=')")
    options = parser.parse_args()
    variants = dict(options.qln_variant or [("format 1", [])])
    found = find_pictures(options.photos, options.pictures, options.limit)
    if not found:
        sys.exit(f"no pictures matching '{options.pictures}' in {options.photos} "
                 "(scripts/photos.sh writes them)")
    if options.jobs < 1:
        sys.exit("--jobs must be 1 or more")
    pictures = [Picture(*entry) for entry in found]
    tasks = [(picture, bpp) for picture in pictures for bpp in options.bpp]
    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        results = list(pool.map(
            lambda task: measure(task[0], task[1], list(variants.items()), options.qln), tasks))
    rows = [(p.name, bpp, scores) for (p, bpp), (scores, _, _) in zip(tasks, results)]
    times = [(seconds, cwebp) for _, seconds, cwebp in results]
    print(markdown(rows, times, list(variants)))
    print(f"\n{len(pictures)} pictures, {len(options.bpp)} bit rates, "
          f"{time.perf_counter() - started:.0f} s"
          + ("" if options.jobs == 1 else f"; {options.jobs} jobs at once: times not comparable"))


if __name__ == "__main__":
    main()
