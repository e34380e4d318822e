#!/usr/bin/env bash
# Builds the native tree, extracts the photographs (scripts/photos.sh) and
# runs the benchmarks, which print their figures:
#   bench_encode   in-process encodes at every target setting, fast search on
#                  1 thread and on every core against the reference search
#   bench_decode   in-process decodes of the files bench_encode wrote
#   bench-cli.sh   whole processes against cjpeg/djpeg, under hyperfine
#   scripts/bench.sh [--quick]
# The full run takes about five minutes on two otherwise idle cores: the
# reference search is timed at every setting on ascent (about a minute at
# the dense settings), and on face at every setting but the dense one and
# domain type 2 (minutes each there). --quick takes well under a minute:
# ascent only, short timings, no reference run at those two settings.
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

cheap_references=document,subclass,fullclass,step2,step4,type1,type3
if [ "$quick" -eq 1 ]; then
  "$bench/bench_encode" --seconds 0.2 --keep "$files" \
    --reference "$cheap_references" "$photos/ascent.png"
  "$bench/bench_decode" --seconds 0.2 "$files/ascent.document.qln" "$files/ascent.dense.qln"
  "$QLN_ROOT/scripts/bench-cli.sh" --quick
else
  "$bench/bench_encode" --keep "$files" --reference all "$photos/ascent.png"
  "$bench/bench_encode" --keep "$files" --reference "$cheap_references" "$photos/face.png"
  "$bench/bench_decode" "$files/ascent.document.qln" "$files/ascent.dense.qln" \
    "$files/face.document.qln" "$files/face.dense.qln"
  "$QLN_ROOT/scripts/bench-cli.sh"
fi
