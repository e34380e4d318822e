#!/usr/bin/env bash
# The Debian package as it is shipped: its control fields, then its files
# unpacked (not installed) into a temporary root and run from there: qln
# (the same .qln bytes as the build's qln), the manual page, bash completion,
# the Python module, the header, library, CMake package and licences.
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"

fail() { echo "FAIL: $*" >&2; exit 1; }

# ./test.sh makes the package with cpack after the build; when there is none,
# or one older than qln, it is made here.
deb="$(ls -t "$build"/quilloran_*.deb 2>/dev/null | head -n 1 || true)"
if [ -z "$deb" ] || [ "$deb" -ot "$build/qln" ]; then
  (cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; }
  deb="$(ls "$work"/cpack/quilloran_*.deb)"
fi
echo "package: $deb, $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quilloran ] || fail "Package is '$(field Package)'"
version="$(sed -n 's/^project(quilloran VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not '$version'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
depends="$(field Depends)"
echo "Depends: $depends"
# The shared libraries qln and the module link, libtiff that qln opens, and
# what the module needs.
names=" $(sed 's/ ([^)]*)//g; s/,//g' <<<"$depends") "
for package in libc6 libstdc++6 libtiff6 python3 python3-numpy; do
  [[ "$names" == *" $package "* ]] || fail "Depends lacks $package"
done
grep -qF "python3 (>= " <<<"$depends" || fail "Depends lacks the module's Python version"
[[ "$(field Description)" != *";"* ]] || fail "the description holds a list separator"

dpkg-deb -c "$deb" >"$work/contents.txt"
dpkg-deb -x "$deb" "$root"
module="$(cd "$root" && ls usr/lib/python3*/dist-packages/quilloran*.so)" ||
  fail "no Python module in the package"
for file in usr/bin/qln usr/include/quilloran/quilloran.h usr/lib/libquilloran.a \
            usr/lib/cmake/Quilloran/QuilloranConfig.cmake \
            usr/lib/cmake/Quilloran/QuilloranConfigVersion.cmake \
            usr/lib/cmake/Quilloran/QuilloranTargets.cmake usr/share/man/man1/qln.1 \
            usr/share/bash-completion/completions/qln usr/share/doc/quilloran/LICENSE \
            usr/share/doc/quilloran/licenses/libpng.txt usr/share/doc/quilloran/licenses/zlib.txt \
            usr/share/doc/quilloran/licenses/libjpeg-turbo.txt \
            usr/share/doc/quilloran/licenses/libtiff.txt \
            usr/share/doc/quilloran/licenses/libwebp.txt; do
  [ -s "$root/$file" ] || fail "$file is not in the package"
done
# The picture libraries qln is built with are linked in from their archives
# where the build found them; any it loads instead is a dependency.
needed="$(objdump -p "$root/usr/bin/qln" | sed -n 's/^ *NEEDED *//p')"
echo "qln needs: $(tr '\n' ' ' <<<"$needed")"
for pair in libpng16.so:libpng16-16 libjpeg.so:libjpeg62-turbo libwebp.so:libwebp7; do
  if grep -q "^${pair%%:*}" <<<"$needed"; then
    [[ "$names" == *" ${pair#*:} "* ]] || fail "qln loads ${pair%%:*} but Depends lacks ${pair#*:}"
  fi
done
# Nothing outside /usr.
if grep -vE ' \./(usr(/.*)?)?$' "$work/contents.txt"; then fail "files outside /usr"; fi

qln="$root/usr/bin/qln"
[ "$("$qln" --version)" = "$("$build/qln" --version)" ] || fail "qln --version"
/usr/bin/python3 - "$work/picture.pgm" <<'PY'
import math, sys
width, height = 64, 48
pixels = bytes(int(120 + 80 * math.sin(x * 0.2) * math.cos(y * 0.15)) for y in range(height)
               for x in range(width))
with open(sys.argv[1], "wb") as f:
    f.write(b"P5\n%d %d\n255\n" % (width, height) + pixels)
PY
"$qln" encode -q "$work/picture.pgm" "$work/packaged.qln"
"$build/qln" encode -q "$work/picture.pgm" "$work/built.qln"
cmp -s "$work/packaged.qln" "$work/built.qln" || fail "the packaged qln writes other bytes"
"$qln" decode -q "$work/packaged.qln" "$work/decoded.pgm"
"$qln" compare "$work/picture.pgm" "$work/decoded.pgm" | grep -q '^PSNR [0-9]' ||
  fail "the decoded picture cannot be compared"

page="$(MANWIDTH=120 LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/qln.1" 2>&1)"
grep -q "qln encode" <<<"$page" || fail "the manual page does not render"

offered="$(bash -c 'source "$1"; COMP_WORDS=(qln encode --ma); COMP_CWORD=2; _qln;
                    echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/qln")"
[ "$offered" = "--max-depth" ] || fail "completion offers '$offered'"

PYTHONPATH="$root/$(dirname "$module")" /usr/bin/python3 -c "
import numpy as np, quilloran
assert quilloran.__file__.startswith('$root'), quilloran.__file__
data = quilloran.encode(np.full((64, 64), 77, np.uint8))
assert quilloran.decode(data).shape == (64, 64)
" || fail "the packaged Python module does not work"

echo "contents:"
awk '{ print "  " $3 "\t" $6 }' "$work/contents.txt"
echo "1 passed, 0 failed"
