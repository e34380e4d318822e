#!/usr/bin/env bash
# Builds the native tree, extracts the photographs (scripts/photos.sh) and
# runs the benchmarks, which print their figures:
#   bench_encode   in-process encodes at every target setting, fast search on
#                  1 thread and on every core against the reference search
#   bench_decode   in-process decodes of the files bench_encode wrote
#   bench-cli.sh   whole processes against cjpeg/djpeg, under hyperfine
#   bench_quality  the quality mode against the default settings and JPEG,
#                  on the photographs' PGM files
#   peer_table.py  PSNR at 0.5 and 0.27 bits per pixel against JPEG, WebP and
#                  JPEG 2000 on every photograph, when cwebp and opj_compress
#                  are installed (scripts/setup.sh installs them)
#   scripts/bench.sh [--quick]
# The full run takes about five minutes on two otherwise idle cores: every
# setting on ascent, with the reference search (about a minute at the dense
# settings; no reference timing runs past 150 seconds), and on face every
# setting but the dense one and domain type 2, whose searches take minutes
# there even when fast (bench_encode --settings dense,type2 face.png times
# them). bench_quality adds about a minute: each photograph encoded for a
# size and for a PSNR, and peer_table.py about two minutes more. --quick
# takes about a minute: ascent only, short timings, no reference run at
# those two settings.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) qln_die "usage: scripts/bench.sh [--quick]" ;;
esac

"$QLN_ROOT/scripts/build.sh" native >&2
photos="$("$QLN_ROOT/scripts/photos.sh")"
bench="$QLN_BUILD/native/bench"
files="$QLN_BUILD/bench-files"
mkdir -p "$files"

cheap_references=default,subclass,fullclass,step2,step4,type1,type3
if [ "$quick" -eq 1 ]; then
  "$bench/bench_encode" --seconds 0.2 --keep "$files" \
    --reference "$cheap_references" "$photos/ascent.png"
  "$bench/bench_decode" --seconds 0.2 "$files/ascent.default.qln" "$files/ascent.dense.qln"
  "$QLN_ROOT/scripts/bench-cli.sh" --quick
  "$bench/bench_quality" "$photos/ascent.pgm"
else
  "$bench/bench_encode" --keep "$files" --reference all --reference-limit 150 "$photos/ascent.png"
  "$bench/bench_encode" --keep "$files" --settings "$cheap_references" "$photos/face.png"
  "$bench/bench_decode" "$files/ascent.default.qln" "$files/ascent.dense.qln" \
    "$files/face.default.qln"
  "$QLN_ROOT/scripts/bench-cli.sh"
  "$bench/bench_quality" "$photos/ascent.pgm" "$photos/face.pgm"
fi

# The peer table, on one core at a time so that its encode times compare.
if command -v cwebp >/dev/null && command -v opj_compress >/dev/null; then
  peer_pictures='*'
  [ "$quick" -eq 0 ] || peer_pictures=ascent
  /usr/bin/python3 "$QLN_ROOT/bench/peer_table.py" --qln "$QLN_BUILD/native/qln" \
    --photos "$photos" --pictures "$peer_pictures" --jobs 1
else
  qln_log "cwebp or opj_compress missing (scripts/setup.sh installs them): no peer table"
fi
