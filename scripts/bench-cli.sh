#!/usr/bin/env bash
# Whole processes side by side with hyperfine, on each photograph, and the
# peak memory of each command (one run under /usr/bin/time):
#   qln encode PNG -> .qln                    against  cjpeg -quality 75 PGM -> JPEG
#   qln decode .qln -> PGM                    against  djpeg JPEG -> PGM
#   qln encode --target-size S PNG -> .qln    against  cwebp -m 6 -pass 10 -size S PNG -> WebP
#   the same with --format 2, at S and at S' = 0.27 bits a pixel
# with S = 0.5 bits a pixel (16384 bytes at 512 x 512), printed as one table
# (bench/process_table.py: medians, their ratio, processor time, peak
# memory); then, when this qln encode takes the coding settings as flags,
# the dense settings (max depth 7, domain step 4, step type 0, subclass and
# full class search) on 1 thread and on every core. Sizes of every output
# are listed. Then, without --quick or --process, the same --target-size
# row alone on the 2048 x 2048 mosaic of the photographs (tiles2048), with
# its peak memory in bytes a pixel.
#   scripts/bench-cli.sh [--quick] [--process] [NAME...]   (NAME: a
#   photograph of scripts/photos.sh, the large ones of scripts/large_photos.py
#   included; default ascent face face2048; --quick: fewer runs, ascent only;
#   --process: the encode and decode rows alone)
# Expects build/native/qln (scripts/bench.sh builds it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# QLN_BENCH_QLN: another qln to time (an older build, say) in place of the tree's.
QLN="${QLN_BENCH_QLN:-$QLN_BUILD/native/qln}"
runs=(--warmup 3 --min-runs 20)
slow_runs=(--warmup 0 --runs 3)
names=()
large_names=(tiles2048)
quick=0
process_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --process) process_only=1 ;;
    -*) qln_die "unknown option $arg" ;;
    *) names+=("$arg") ;;
  esac
done
if [ "$quick" -eq 1 ]; then
  runs=(--warmup 2 --min-runs 5)
  slow_runs=(--warmup 0 --runs 1)
  [ "${#names[@]}" -gt 0 ] || names=(ascent)
  large_names=()
fi
[ "$process_only" -eq 0 ] || large_names=()
[ "${#names[@]}" -gt 0 ] || names=(ascent face face2048)

for tool in hyperfine cjpeg djpeg cwebp /usr/bin/time /usr/bin/python3 "$QLN"; do
  command -v "$tool" >/dev/null || qln_die "$tool not found (scripts/setup.sh installs the tools)"
done
photos="$("$QLN_ROOT/scripts/photos.sh")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

has_setting_flags() {
  "$QLN" encode --help 2>&1 | grep -q -- '--max-depth'
}

size_of() { stat -c %s "$1"; }

# Peak resident memory of one run of a command, in KiB.
peak_of() {
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 && cat "$work/peak" || echo failed
}

# One row of the table: hyperfine on qln's command and its peer's (each a
# string, as hyperfine takes them), then the peak memory of each.
#   row WORK QLN_LABEL QLN_COMMAND PEER_LABEL PEER_COMMAND [hyperfine options]
row() {
  local work_name="$1" qln_label="$2" qln_command="$3" peer_label="$4" peer_command="$5"
  shift 5
  local json="$work/row$(wc -l <"$work/rows.tsv").json"
  hyperfine -N "$@" --style none --export-json "$json" \
    -n "$qln_label" "$qln_command" -n "$peer_label" "$peer_command" >&2
  local qln_peak peer_peak
  # shellcheck disable=SC2086  # the commands are split as hyperfine -N splits them
  qln_peak="$(peak_of $qln_command)"
  # shellcheck disable=SC2086
  peer_peak="$(peak_of $peer_command)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$work_name" "$qln_label" "$peer_label" "$json" \
    "$qln_peak" "$peer_peak" >>"$work/rows.tsv"
}

for name in "${names[@]}"; do
  png="$photos/$name.png"
  pgm="$photos/$name.pgm"
  [ -f "$png" ] || { png="$photos/large/$name.png"; pgm="$photos/large/$name.pgm"; }
  [ -f "$png" ] && [ -f "$pgm" ] || qln_die "no photograph $name in $photos"
  read -r width height < <(head -c 64 "$pgm" | sed -n 2p)
  budget=$((width * height / 16))
  cjpeg -quality 75 -outfile "$work/$name.jpg" "$pgm"
  "$QLN" encode "$png" "$work/$name.qln" >/dev/null
  "$QLN" decode "$work/$name.qln" "$work/$name.decoded.pgm" >/dev/null
  djpeg -pnm -outfile "$work/$name.jpeg.pgm" "$work/$name.jpg"
  if [ "$process_only" -eq 0 ]; then
    "$QLN" encode --target-size "$budget" "$png" "$work/$name.sized.qln" >/dev/null
    cwebp -quiet -m 6 -pass 10 -size "$budget" "$png" -o "$work/$name.webp"
  fi
  echo
  echo "== $name, $width x $height: input PNG $(size_of "$png") bytes, PGM $(size_of "$pgm") bytes"
  echo "   .qln $(size_of "$work/$name.qln") bytes, JPEG (quality 75) $(size_of "$work/$name.jpg") bytes;"
  echo "   decoded PGM $(size_of "$work/$name.decoded.pgm") bytes (qln), $(size_of "$work/$name.jpeg.pgm") bytes (djpeg);"
  if [ "$process_only" -eq 0 ]; then
    echo "   at a target of $budget bytes: .qln $(size_of "$work/$name.sized.qln") bytes, WebP $(size_of "$work/$name.webp") bytes"
  fi
  echo

  : >"$work/rows.tsv"
  row "$name: encode" "qln encode" "$QLN encode $png $work/out.qln" \
    "cjpeg -quality 75" "cjpeg -quality 75 -outfile $work/out.jpg $pgm" "${runs[@]}"
  row "$name: decode to PGM" "qln decode" "$QLN decode $work/$name.qln $work/out.pgm" \
    "djpeg -pnm" "djpeg -pnm -outfile $work/out.jpeg.pgm $work/$name.jpg" "${runs[@]}"
  if [ "$process_only" -eq 0 ]; then
    row "$name: $budget bytes" "qln encode --target-size $budget" \
      "$QLN encode --target-size $budget $png $work/out.sized.qln" \
      "cwebp -m 6 -pass 10 -size $budget" \
      "cwebp -quiet -m 6 -pass 10 -size $budget $png -o $work/out.webp" "${slow_runs[@]}"
    for target in "$budget" "$((width * height * 27 / 800))"; do
      row "$name: $target bytes, format 2" "qln encode --format 2 --target-size $target" \
        "$QLN encode --format 2 --target-size $target $png $work/out.format2.qln" \
        "cwebp -m 6 -pass 10 -size $target" \
        "cwebp -quiet -m 6 -pass 10 -size $target $png -o $work/out.webp" "${slow_runs[@]}"
    done
  fi
  /usr/bin/python3 "$QLN_ROOT/bench/process_table.py" "$work/rows.tsv"

  if [ "$process_only" -eq 1 ]; then
    continue
  elif has_setting_flags; then
    dense="--max-depth 7 --domain-step 4 --step-type 0 --subclass-search --fullclass-search"
    hyperfine -N "${slow_runs[@]}" --style none --export-markdown "$work/dense.md" \
      -n "qln encode, dense, 1 thread" "$QLN encode $dense --threads 1 $png $work/dense1.qln" \
      -n "qln encode, dense, every core" "$QLN encode $dense $png $work/dense.qln" >&2
    echo
    cat "$work/dense.md"
    echo "   dense .qln $(size_of "$work/dense.qln") bytes"
  else
    echo "(this qln encode takes no setting flags: the dense settings are timed in-process only)"
  fi
done

# The quality mode on the large mosaics: its row alone, and the peak in
# bytes a pixel.
for name in "${large_names[@]}"; do
  png="$photos/large/$name.png"
  [ -f "$png" ] || qln_die "no picture $name in $photos/large"
  read -r width height < <(head -c 64 "$photos/large/$name.pgm" | sed -n 2p)
  budget=$((width * height / 16))
  echo
  echo "== $name, $width x $height: input PNG $(size_of "$png") bytes, at a target of $budget bytes"
  : >"$work/rows.tsv"
  row "$name: $budget bytes" "qln encode --target-size $budget" \
    "$QLN encode --target-size $budget $png $work/out.sized.qln" \
    "cwebp -m 6 -pass 10 -size $budget" \
    "cwebp -quiet -m 6 -pass 10 -size $budget $png -o $work/out.webp" "${slow_runs[@]}"
  /usr/bin/python3 "$QLN_ROOT/bench/process_table.py" "$work/rows.tsv"
  qln_peak="$(cut -f5 "$work/rows.tsv")"
  echo "   .qln $(size_of "$work/out.sized.qln") bytes, WebP $(size_of "$work/out.webp") bytes;" \
    "qln's peak $qln_peak KiB, $(/usr/bin/python3 -c "print(f'{$qln_peak * 1024 / ($width * $height):.1f}')") bytes a pixel"
done
