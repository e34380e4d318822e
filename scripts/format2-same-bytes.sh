#!/usr/bin/env bash
# Whether two qln programs write the same format-2 files: every photograph
# (scripts/photos.sh) encoded with --target-size S, S = floor(bpp x width x
# height / 8) for each bit rate, at each effort, by both, compared byte for
# byte. For speed work on the encoder, which must never change a file.
#   scripts/format2-same-bytes.sh BEFORE_QLN AFTER_QLN [--bpp 0.5,0.27] [--efforts 3,5,7]
#                                 [--photos DIR]   (default build/photos)
# Exit status 1 when any file differs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -ge 2 ] ||
  qln_die "usage: scripts/format2-same-bytes.sh BEFORE_QLN AFTER_QLN [--bpp LIST] [--efforts LIST] [--photos DIR]"
before="$1" after="$2"
shift 2
rates=0.5,0.27
efforts=3,5,7
photos="$QLN_BUILD/photos"
while [ $# -gt 0 ]; do
  case "$1" in
    --bpp) rates="$2"; shift 2 ;;
    --efforts) efforts="$2"; shift 2 ;;
    --photos) photos="$2"; shift 2 ;;
    *) qln_die "unknown option $1" ;;
  esac
done
ls "$photos"/*.png >/dev/null 2>&1 || qln_die "no photographs in $photos: run scripts/photos.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

files=0 differ=0
for png in "$photos"/*.png; do
  read -r width height < <(/usr/bin/python3 -c "from PIL import Image; print(*Image.open('$png').size)")
  for bpp in ${rates//,/ }; do
    size=$(/usr/bin/python3 -c "import math; print(math.floor($bpp * $width * $height / 8))")
    for effort in ${efforts//,/ }; do
      for program in before after; do
        "${!program}" encode --format 2 --target-size "$size" --effort "$effort" -q "$png" \
          "$work/$program.qln"
      done
      files=$((files + 1))
      if ! cmp -s "$work/before.qln" "$work/after.qln"; then
        differ=$((differ + 1))
        echo "differs: $(basename "$png" .png) at $bpp bpp, effort $effort"
      fi
    done
  done
done
echo "$files files compared, $differ differ"
[ "$differ" -eq 0 ]
