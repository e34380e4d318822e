#!/usr/bin/env bash
# Byte-identity check of the quality mode: encodes the 13 photographs of
# scripts/photos.sh (and any
# further picture named) at several size, ratio and PSNR targets with two qln
# binaries, and compares the files written, standard output and the exit
# status. The first binary's results are kept in a cache folder, keyed by
# its checksum, so that it runs once per picture and target.
#   scripts/quality-identity.sh OLD_QLN [NEW_QLN] [PICTURE.png ...]
# NEW_QLN defaults to build/native/qln; QLN_IDENTITY_CACHE sets the cache
# (default /tmp/qln-identity); QLN_IDENTITY_THREADS the --threads of both
# (default 0, every core). Prints one line per case and a summary; exits 1
# when any case differs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -ge 1 ] || qln_die "usage: quality-identity.sh OLD_QLN [NEW_QLN] [PICTURE.png ...]"
old="$1"
shift
new="$QLN_BUILD/native/qln"
if [ $# -ge 1 ] && [[ "$1" != *.png ]]; then
  new="$1"
  shift
fi
for binary in "$old" "$new"; do
  [ -x "$binary" ] || qln_die "$binary is not a program"
done
# Each case runs in its own folder.
old="$(realpath "$old")"
new="$(realpath "$new")"
photos="$("$QLN_ROOT/scripts/photos.sh")"
pictures=()
while read -r name; do pictures+=("$photos/$name.png"); done < <(/usr/bin/python3 "$QLN_ROOT/scripts/photos.py" --names)
pictures+=("$@")
threads="${QLN_IDENTITY_THREADS:-0}"
cache="${QLN_IDENTITY_CACHE:-/tmp/qln-identity}/$(sha256sum "$old" | cut -c1-16)"
mkdir -p "$cache"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The targets, a fraction of a byte a pixel for sizes: the same share of
# every picture, whatever its size.
targets=("size 1/32" "size 1/8" "ratio 12" "ratio 40" "psnr 28" "psnr 34")

# Runs one binary on one case into DIR: out.qln, stdout, status.
#   encode BINARY PICTURE FLAG VALUE DIR
encode() {
  local binary="$1" picture="$2" flag="$3" value="$4" dir="$5"
  mkdir -p "$dir"
  rm -f "$dir/out.qln"
  local status=0
  (cd "$dir" && "$binary" encode --threads "$threads" "--target-$flag" "$value" "$picture" out.qln \
    >stdout 2>/dev/null) || status=$?
  echo "$status" >"$dir/status"
  [ -f "$dir/out.qln" ] || : >"$dir/out.qln"
}

cases=0
differing=0
for picture in "${pictures[@]}"; do
  [ -f "$picture" ] || qln_die "no picture $picture"
  name="$(basename "$picture" .png)"
  read -r width height < <(/usr/bin/python3 -c \
    'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' \
    "$picture")
  for target in "${targets[@]}"; do
    read -r flag value <<<"$target"
    if [ "$flag" = size ]; then
      value=$((width * height / ${value#1/}))
    fi
    key="$name-$(sha256sum "$picture" | cut -c1-12)-$flag-$value"
    if [ ! -f "$cache/$key/status" ]; then
      encode "$old" "$picture" "$flag" "$value" "$cache/$key"
    fi
    encode "$new" "$picture" "$flag" "$value" "$work/$key"
    cases=$((cases + 1))
    verdict=same
    for file in out.qln stdout status; do
      cmp -s "$cache/$key/$file" "$work/$key/$file" || verdict="DIFFERS ($file)"
    done
    [ "$verdict" = same ] || differing=$((differing + 1))
    printf '%-14s --target-%-5s %-8s %6s bytes  %s\n' "$name" "$flag" "$value" \
      "$(stat -c %s "$work/$key/out.qln")" "$verdict"
  done
done
echo "$cases cases, $differing differing"
[ "$differing" -eq 0 ]
