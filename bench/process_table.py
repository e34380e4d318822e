#!/usr/bin/python3
"""The whole-process table: qln against its peer, row by row, from hyperfine.

scripts/bench-cli.sh times each pair of commands with hyperfine (qln first,
its peer second, exported as JSON) and measures each command's peak memory
once with /usr/bin/time; it lists the rows in a tab-separated file:
  WORK  QLN_LABEL  PEER_LABEL  HYPERFINE_JSON  QLN_PEAK_KIB  PEER_PEAK_KIB
and this prints them as one Markdown table: the median wall time of each,
their ratio (qln over the peer: at or under 1 is at the peer's pace), the
processor time (user + system, mean) of each, and each one's peak memory.

  bench/process_table.py ROWS.tsv
"""
import json
import sys


def figures(path):
    """Median wall seconds and mean processor seconds of qln and of its peer."""
    with open(path) as exported:
        results = json.load(exported)["results"]
    if len(results) != 2:
        raise ValueError(f"{path}: {len(results)} commands, not qln and its peer")
    return [(r["median"], r["user"] + r["system"]) for r in results]


def milliseconds(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def mebibytes(kib):
    return f"{int(kib) / 1024:.1f} MiB" if kib.isdigit() else "n/a"


def table(rows):
    lines = [
        "| work | qln | median | peer | median | ratio | processor qln / peer | peak qln / peer |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for work, qln, peer, path, qln_peak, peer_peak in rows:
        (qln_wall, qln_cpu), (peer_wall, peer_cpu) = figures(path)
        ratio = qln_wall / peer_wall if peer_wall > 0 else float("inf")
        lines.append(
            f"| {work} | `{qln}` | {milliseconds(qln_wall)} | `{peer}` | {milliseconds(peer_wall)} "
            f"| {ratio:.2f}× | {milliseconds(qln_cpu)} / {milliseconds(peer_cpu)} "
            f"| {mebibytes(qln_peak)} / {mebibytes(peer_peak)} |")
    return "\n".join(lines)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: bench/process_table.py ROWS.tsv")
    with open(argv[1]) as listed:
        rows = [line.rstrip("\n").split("\t") for line in listed if line.strip()]
    print(table(rows))


if __name__ == "__main__":
    main(sys.argv)
