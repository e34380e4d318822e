#!/usr/bin/env bash
# qln info on hand-made headers: the fields and grids of a good one, exit 2 for bad ones.
set -u
qln=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# 256 x 256 with the encoder's header values, then one quadtree bit.
printf '\x26\x80\x01\x00\x10' > "$work/flat.qln"
out=$("$qln" info "$work/flat.qln") || fail "good header exited $?"
for line in 'min_depth     4' 'max_depth     6' 'height        256' 'width         256' \
            'top_exponent  8' \
            '    4         16          32       32          32         8            8          6' \
            '    6          4           8        8           8        32           32         10'; do
  grep -qxF -- "$line" <<<"$out" || fail "missing line '$line' in:"$'\n'"$out"
done

# min_depth 0: no picture can be covered.
printf '\x06\x80\x01\x00\x10' > "$work/depth0.qln"
"$qln" info "$work/depth0.qln" >/dev/null 2>"$work/err"; rc=$?
[ "$rc" -eq 2 ] || fail "depth 0 exited $rc"
grep -q 'not a valid compressed picture' "$work/err" || fail "no reason given: $(cat "$work/err")"

# Three bytes cannot hold the 39-bit header.
printf '\x26\x80\x01' > "$work/short.qln"
"$qln" info "$work/short.qln" >/dev/null 2>&1; rc=$?
[ "$rc" -eq 2 ] || fail "short file exited $rc"

"$qln" info "$work/missing.qln" >/dev/null 2>&1; rc=$?
[ "$rc" -eq 2 ] || fail "missing file exited $rc"

[ "$failures" -eq 0 ]
