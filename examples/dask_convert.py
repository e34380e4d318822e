#!/usr/bin/env python3
"""Converts a folder tree of pictures to .qln files (or .qln files back to PNG) on a Dask cluster.

    python3 examples/dask_convert.py photos/ compressed/                       # a local cluster
    python3 examples/dask_convert.py photos/ compressed/ --format 2 --effort 7
    python3 examples/dask_convert.py photos/ compressed/ --scheduler tcp://host:8786
    python3 examples/dask_convert.py compressed/ decoded/ --decode

Every picture under SOURCE (PNG, JPEG, TIFF, PNM, WebP, by their names) becomes
DEST/<the same path less its extension>.qln, the folders made as needed; with
--decode every .qln file becomes a PNG. The client reads each file and sends
its bytes to a worker, which encodes (or decodes) them with the quilloran
module and sends the result back; the client writes it. So the workers need
the quilloran module, numpy and Pillow, but no view of either folder. A
picture is read as `qln encode` reads it (quilloran.pillow.grey_levels: colour
as its luma, 16-bit samples by their high byte), each encoded on one thread,
so a file's bytes are those `qln encode` writes with the same settings.

A file that cannot be read or converted is named on standard error, written
nowhere, and the others go on; the exit status is then 2. Each output is
written beside its final name and renamed over it once complete.
"""
import argparse
import io
import os
import sys
import tempfile

from dask.distributed import Client, LocalCluster, as_completed

PICTURE_EXTENSIONS = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".webp"}
# Files sent to the cluster at once, per worker thread: enough to keep every
# worker busy without holding the whole tree in the client's memory.
IN_FLIGHT_PER_THREAD = 4
# Encode settings passed through to quilloran.encode, by option name.
SETTINGS = {
    "format": int, "effort": int, "min_depth": int, "max_depth": int, "tolerance": float,
    "domain_step": int, "target_size": int, "target_ratio": float, "target_psnr": float,
}


def encode_bytes(data, settings):
    """A picture file's bytes to .qln bytes, as qln encode makes them."""
    import warnings

    from PIL import Image

    import quilloran
    from quilloran.pillow import grey_levels

    with Image.open(io.BytesIO(data)) as picture:
        grey = grey_levels(picture)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the encoder's warnings
        return quilloran.encode(grey, threads=1, **settings)


def decode_bytes(data, settings):
    """.qln bytes to a PNG picture's bytes."""
    from PIL import Image

    import quilloran

    out = io.BytesIO()
    Image.fromarray(quilloran.decode(data)).save(out, "PNG")
    return out.getvalue()


def convert(job):
    """Runs on a worker: (source name, bytes, decode?, settings) -> (source name, bytes or None,
    the reason of a failure). Failures come back as results, so that one bad file never stops
    the others nor the client."""
    name, data, decode, settings = job
    try:
        return name, (decode_bytes if decode else encode_bytes)(data, settings), None
    except Exception as error:  # noqa: BLE001 - any failure is reported for its file
        return name, None, str(error) or type(error).__name__


def files_to_convert(source, decode):
    """(input path, output path relative to DEST) for every file to convert, in name order."""
    wanted = {".qln"} if decode else PICTURE_EXTENSIONS
    new_extension = ".png" if decode else ".qln"
    for folder, folders, names in os.walk(source):
        folders.sort()
        for name in sorted(names):
            stem, extension = os.path.splitext(name)
            if extension.lower() in wanted:
                relative = os.path.relpath(os.path.join(folder, stem), source)
                yield os.path.join(folder, name), relative + new_extension


def write_whole(path, data):
    """Writes beside `path` and renames over it once complete."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".part-")
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("source", help="the folder tree of pictures (or of .qln files)")
    parser.add_argument("dest", help="where the converted tree goes (made as needed)")
    parser.add_argument("--decode", action="store_true", help=".qln files to PNG pictures")
    parser.add_argument("--scheduler", help="a running scheduler's address, tcp://host:8786 "
                        "(default: a local cluster on this machine)")
    parser.add_argument("--workers", type=int, default=2, help="local cluster: workers (default 2)")
    parser.add_argument("--threads", type=int, default=1,
                        help="local cluster: threads per worker (default 1)")
    parser.add_argument("--processes", action="store_true",
                        help="local cluster: workers as processes rather than threads")
    for name, kind in SETTINGS.items():
        parser.add_argument("--" + name.replace("_", "-"), type=kind, dest=name,
                            help="as qln encode's option")
    parser.add_argument("-q", "--quiet", action="store_true", help="no line per file written")
    return parser.parse_args(argv)


def connect(args):
    if args.scheduler:
        return Client(args.scheduler)
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                           processes=args.processes, dashboard_address=None)
    return Client(cluster)


def main(argv=None):
    args = arguments(argv)
    settings = {name: getattr(args, name) for name in SETTINGS if getattr(args, name) is not None}
    work = iter(files_to_convert(args.source, args.decode))
    failed = 0
    with connect(args) as client:
        in_flight = IN_FLIGHT_PER_THREAD * max(1, sum(client.nthreads().values()))
        outputs = {}
        running = as_completed()

        def submit_next():
            nonlocal failed
            for path, relative in work:
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError as error:
                    print(f"dask_convert: cannot read {path}: {error.strerror}", file=sys.stderr)
                    failed += 1
                    continue
                outputs[path] = os.path.join(args.dest, relative)
                running.add(client.submit(convert, (path, data, args.decode, settings), pure=False))
                return True
            return False

        for _ in range(in_flight):
            if not submit_next():
                break
        for future in running:
            path, data, reason = future.result()
            future.release()
            output = outputs.pop(path)
            if data is None:
                what = "decode" if args.decode else "encode"
                print(f"dask_convert: cannot {what} {path}: {reason}", file=sys.stderr)
                failed += 1
            else:
                try:
                    write_whole(output, data)
                    if not args.quiet:
                        print(f"{path} -> {output} ({len(data)} bytes)")
                except OSError as error:
                    print(f"dask_convert: cannot write {output}: {error.strerror}", file=sys.stderr)
                    failed += 1
            submit_next()
    return 2 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
