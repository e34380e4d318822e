#!/usr/bin/env bash
# Unpacks the Windows release archive and checks it as a Windows user meets it.
#   release_test.sh WINE_RUN ARCHIVE BUILT_PROGRAM NATIVE_QLN OBJDUMP
set -euo pipefail
WINE_RUN="$1" ARCHIVE="$2" BUILT_PROGRAM="$3" QLN="$4" OBJDUMP="$5"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$ARCHIVE" ] || fail "$ARCHIVE not built (scripts/build.sh windows)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
name="$(basename "$ARCHIVE" .zip)"

# 1. What it holds: one folder named after the archive, and nothing else.
unzip -q "$ARCHIVE" -d "$tmp/unpacked"
listing="$(cd "$tmp/unpacked" && find . -type f | sort)"
expected="./$name/LICENSE.txt
./$name/README.txt
./$name/licenses/libpng.txt
./$name/licenses/mingw-w64-runtime.txt
./$name/licenses/zlib.txt
./$name/qln.exe
./$name/quilloran.exe"
[ "$listing" = "$expected" ] || fail "the archive holds
$listing
instead of
$expected"
dir="$tmp/unpacked/$name"
cmp -s "$dir/quilloran.exe" "$BUILT_PROGRAM" || fail "quilloran.exe is not the program the GUI tests run"
grep -q "PNG Reference Library" "$dir/licenses/libpng.txt" && grep -q "Jean-loup Gailly" "$dir/licenses/zlib.txt" &&
  grep -qi "winpthreads" "$dir/licenses/mingw-w64-runtime.txt" || fail "a licence text is not what it names"

# 2. Nothing beside them: every DLL either imports is one Windows has.
system_dlls='^(kernel32|user32|gdi32|comdlg32|comctl32|shell32|advapi32|msvcrt|ole32|oleaut32|shlwapi|ws2_32)\.dll$'
for exe in qln.exe quilloran.exe; do
  dlls="$("$OBJDUMP" -p "$dir/$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
  [ -n "$dlls" ] || fail "no imports found in $exe"
  foreign="$(tr 'A-Z' 'a-z' <<<"$dlls" | grep -Ev "$system_dlls" || true)"
  [ -z "$foreign" ] || fail "$exe needs DLLs Windows does not have: $foreign"
  echo "$exe imports: $(echo $dlls)"
done

# 3. qln.exe from where it unpacked, against the native qln: the same bytes
#    for both formats (one with a target), the same pixels decoded, the
#    version, and a refusal in the same words and exit status.
/usr/bin/python3 - "$tmp/picture.png" <<'PY'
import sys
import numpy as np
from PIL import Image
y, x = np.mgrid[0:75, 0:97]
rng = np.random.default_rng(5)
grey = np.clip(60 + x * 1.3 + 40 * np.sin(y / 7.0) + rng.normal(0, 9, x.shape), 0, 255)
Image.fromarray(grey.astype(np.uint8), "L").save(sys.argv[1])
PY
cd "$tmp"
run() { QLN_WINE_TIMEOUT=120 "$WINE_RUN" "$dir/qln.exe" "$@"; }
version="$(run --version | tr -d '\r')"
[ "$version" = "$("$QLN" --version)" ] || fail "qln.exe --version says '$version'"
run encode picture.png windows1.qln -q
"$QLN" encode picture.png native1.qln -q
cmp windows1.qln native1.qln || fail "format 1: qln.exe wrote other bytes"
run encode picture.png windows2.qln --format 2 --target-ratio 12 -q
"$QLN" encode picture.png native2.qln --format 2 --target-ratio 12 -q
cmp windows2.qln native2.qln || fail "format 2: qln.exe wrote other bytes"
run decode native2.qln windows.png -q
"$QLN" decode native2.qln native.png -q
"$QLN" compare windows.png native.png | grep -qx "max difference 0" ||
  fail "qln.exe decoded other pixels"
status=0
run decode missing.qln out.png 2> refusal.txt || status=$?
[ "$status" -eq 2 ] || fail "a missing input gave exit status $status"
grep -qx "qln: cannot read missing.qln: No such file or directory" <(tr -d '\r' < refusal.txt) ||
  fail "a missing input was refused as: $(cat refusal.txt)"
[ ! -e out.png ] || fail "a refused decode left out.png"
echo "qln.exe: the native bytes for both formats, the native pixels, the native refusal"
