#!/usr/bin/env bash
# Runs the Windows toolchain probe under Wine and checks it: no runtime DLLs of
# its own, the linked libpng/zlib are the ones the Windows build found, and its
# PNG decodes to the same pixels in an independent decoder (ImageMagick).
#   check_probe.sh WINE_RUN PROBE_DIR OBJDUMP CONVERT
set -euo pipefail
WINE_RUN="$1" PROBE_DIR="$2" OBJDUMP="$3" CONVERT="$4"
EXE="$PROBE_DIR/toolchain_probe.exe"
EXPECTED="$PROBE_DIR/probe-expected.txt"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$EXE" ] || fail "$EXE not built (build the Windows tree first)"
[ -f "$EXPECTED" ] || fail "$EXPECTED missing"

# 1. Fully static: the only DLLs imported are Windows' own. MinGW runtimes and
#    library DLLs (libstdc++-6, libgcc_s_*, libwinpthread-1, libpng16, zlib1) must not appear.
dlls="$("$OBJDUMP" -p "$EXE" | sed -n 's/^[[:space:]]*DLL Name: //p')"
[ -n "$dlls" ] || fail "objdump found no imports in $EXE"
echo "imports: $(echo $dlls)"
bad="$(grep -Ei '^lib|zlib|png' <<<"$dlls" || true)"
[ -z "$bad" ] && echo "no private DLLs imported" || fail "imports non-system DLLs: $bad"

# 2. Run it under Wine; it must exit 0.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
"$WINE_RUN" "$EXE" "$tmp/probe.png" > "$tmp/out.raw" || status=$?
tr -d '\r' < "$tmp/out.raw" > "$tmp/out.txt"
cat "$tmp/out.txt"
[ "$status" -eq 0 ] || fail "probe exited with status $status"

# 3. The library versions it reports, from the headers and from the linked code,
#    are the ones the Windows build configured with.
png_ver="$(sed -n 's/^libpng //p' "$EXPECTED")"
zlib_ver="$(sed -n 's/^zlib //p' "$EXPECTED")"
[ -n "$png_ver" ] && [ -n "$zlib_ver" ] || fail "no versions in $EXPECTED"
grep -qxF "libpng header $png_ver library $png_ver" "$tmp/out.txt" || fail "libpng version is not $png_ver"
grep -qxF "zlib header $zlib_ver library $zlib_ver" "$tmp/out.txt" || fail "zlib version is not $zlib_ver"
grep -qxF "zlib round trip: identical" "$tmp/out.txt" || fail "zlib round trip"
grep -qxF "round trip: identical" "$tmp/out.txt" || fail "png round trip"

# 4. The PNG it saved decodes, elsewhere, to the pixels it printed.
[ -s "$tmp/probe.png" ] || fail "probe did not save its PNG"
size="$(sed -n 's/^size //p' "$tmp/out.txt")"
magick_size="$("$CONVERT" "$tmp/probe.png" -format '%wx%h' info:)"
[ "$size" = "$magick_size" ] || fail "size: probe says '$size', ImageMagick '$magick_size'"
sed -n 's/^row //p' "$tmp/out.txt" | tr ' ' '\n' | sed '/^$/d' > "$tmp/probe-pixels"
"$CONVERT" "$tmp/probe.png" -depth 8 gray:- | od -An -v -tx1 | tr ' ' '\n' | sed '/^$/d' > "$tmp/magick-pixels"
[ -s "$tmp/probe-pixels" ] || fail "probe printed no pixels"
cmp -s "$tmp/probe-pixels" "$tmp/magick-pixels" || {
  diff "$tmp/probe-pixels" "$tmp/magick-pixels" | head >&2
  fail "pixels differ between the probe and ImageMagick"
}
echo "probe checks passed: static imports, libpng $png_ver, zlib $zlib_ver, $size pixels agree"
