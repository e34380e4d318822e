#!/usr/bin/env bash
# Builds the native tree, extracts the photographs (scripts/photos.sh) and
# runs every benchmark, each printing its figures (the in-process ones on
# Google Benchmark, with their counters):
#   bench_encode   in-process encodes at every target setting, fast search on
#                  1 thread and on every core against the reference search
#   bench_decode   in-process decodes of the files bench_encode wrote, fast
#                  against reference iterations
#   bench_quality  the quality mode against the default settings and JPEG,
#                  on the photographs' PGM files
#   bench_format2  format 2 at 0.5 and 0.27 bits a pixel: each effort, each
#                  technique turned off, its decode against format 1
#   bench-cli.sh   the whole-process table: qln encode, qln decode to PGM and
#                  qln encode --target-size against cjpeg, djpeg and cwebp,
#                  under hyperfine, with the peak memory of each
#   peer_table.py  PSNR at 0.5 and 0.27 bits per pixel against JPEG, WebP and
#                  JPEG 2000 on every photograph, when cwebp and opj_compress
#                  are installed (scripts/setup.sh installs them)
#   scripts/bench.sh [--quick]
# The full run times every setting on ascent, with the reference search
# (about a minute at the dense settings; no reference encode runs past 150
# seconds), and on face every setting but the dense one and domain type 2,
# whose searches take minutes there even when fast (bench_encode --settings
# dense,type2 face.png times them); then bench_quality on ascent, face and
# the 2048 x 2048 mosaic tiles2048,
# bench_format2 on every photograph, the whole-process table on ascent and
# face and the peer table on every photograph. --quick takes under a
# minute: ascent only, short timings, no reference run at those two
# settings, format 2 at 0.5 bits a pixel.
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
  "$bench/bench_quality" "$photos/ascent.pgm"
  "$bench/bench_format2" --bpp 0.5 "$photos/ascent.png"
  "$QLN_ROOT/scripts/bench-cli.sh" --quick
else
  "$bench/bench_encode" --keep "$files" --reference all --reference-limit 150 "$photos/ascent.png"
  "$bench/bench_encode" --keep "$files" --settings "$cheap_references" "$photos/face.png"
  "$bench/bench_decode" "$files/ascent.default.qln" "$files/ascent.dense.qln" \
    "$files/face.default.qln"
  "$bench/bench_quality" "$photos/ascent.pgm" "$photos/face.pgm" "$photos/large/tiles2048.pgm"
  "$bench/bench_format2" "$photos"/*.png
  "$QLN_ROOT/scripts/bench-cli.sh"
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
