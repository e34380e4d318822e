#!/usr/bin/env bash
# Whole-process timings side by side with hyperfine, on each photograph:
#   qln encode PNG -> .qln            against  cjpeg -quality 75 PGM -> JPEG
#   qln decode .qln -> PNG            against  djpeg JPEG -> PGM
# and, when this qln encode takes the coding settings as flags, the dense
# settings (max depth 7, domain step 4, step type 0, subclass and full class
# search) on 1 thread and on every core. Sizes of every output are listed.
#   scripts/bench-cli.sh [--quick] [NAME...]   (NAME: a photograph of
#   scripts/photos.sh, default ascent face; --quick: fewer runs, ascent only)
# Expects build/native/qln (scripts/bench.sh builds it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

QLN="$QLN_BUILD/native/qln"
runs=(--warmup 3 --min-runs 20)
dense_runs=(--warmup 0 --runs 3)
names=()
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -*) qln_die "unknown option $arg" ;;
    *) names+=("$arg") ;;
  esac
done
if [ "$quick" -eq 1 ]; then
  runs=(--warmup 2 --min-runs 5)
  dense_runs=(--warmup 0 --runs 1)
  [ "${#names[@]}" -gt 0 ] || names=(ascent)
fi
[ "${#names[@]}" -gt 0 ] || names=(ascent face)

for tool in hyperfine cjpeg djpeg "$QLN"; do
  command -v "$tool" >/dev/null || qln_die "$tool not found (scripts/setup.sh installs the tools)"
done
photos="$("$QLN_ROOT/scripts/photos.sh")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

has_setting_flags() {
  "$QLN" encode --help 2>&1 | grep -q -- '--max-depth'
}

size_of() { stat -c %s "$1"; }

for name in "${names[@]}"; do
  png="$photos/$name.png"
  pgm="$photos/$name.pgm"
  [ -f "$png" ] && [ -f "$pgm" ] || qln_die "no photograph $name in $photos"
  cjpeg -quality 75 -outfile "$work/$name.jpg" "$pgm"
  "$QLN" encode "$png" "$work/$name.qln" >/dev/null
  "$QLN" decode "$work/$name.qln" "$work/$name.decoded.png" >/dev/null
  djpeg -pnm -outfile "$work/$name.decoded.pgm" "$work/$name.jpg"
  read -r width height < <(head -c 64 "$pgm" | sed -n 2p)
  echo
  echo "== $name, $width x $height: input PNG $(size_of "$png") bytes, PGM $(size_of "$pgm") bytes"
  echo "   .qln $(size_of "$work/$name.qln") bytes, JPEG (quality 75) $(size_of "$work/$name.jpg") bytes;"
  echo "   decoded PNG $(size_of "$work/$name.decoded.png") bytes, decoded PGM $(size_of "$work/$name.decoded.pgm") bytes"

  hyperfine -N "${runs[@]}" --style none --export-markdown "$work/encode.md" \
    -n "qln encode" "$QLN encode $png $work/out.qln" \
    -n "cjpeg -quality 75" "cjpeg -quality 75 -outfile $work/out.jpg $pgm"
  hyperfine -N "${runs[@]}" --style none --export-markdown "$work/decode.md" \
    -n "qln decode to PNG" "$QLN decode $work/$name.qln $work/out.png" \
    -n "djpeg to PGM" "djpeg -pnm -outfile $work/out.pgm $work/$name.jpg"
  cat "$work/encode.md" "$work/decode.md"

  if has_setting_flags; then
    dense="--max-depth 7 --domain-step 4 --step-type 0 --subclass-search --fullclass-search"
    hyperfine -N "${dense_runs[@]}" --style none --export-markdown "$work/dense.md" \
      -n "qln encode, dense, 1 thread" "$QLN encode $dense --threads 1 $png $work/dense1.qln" \
      -n "qln encode, dense, every core" "$QLN encode $dense $png $work/dense.qln"
    cat "$work/dense.md"
    echo "   dense .qln $(size_of "$work/dense.qln") bytes"
  else
    echo "(this qln encode takes no setting flags: the dense settings are timed in-process only)"
  fi
done
