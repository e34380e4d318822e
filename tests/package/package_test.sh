#!/usr/bin/env bash
# The installed package as another project sees it: cmake --install into a
# fresh prefix, the example built out of tree against it and run, its figures
# checked against the installed qln, and the Python module found where it
# was installed.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for file in bin/qln include/quilloran/quilloran.h lib/libquilloran.a \
            lib/cmake/Quilloran/QuilloranConfig.cmake lib/cmake/Quilloran/QuilloranTargets.cmake; do
  [ -e "$prefix/$file" ] || fail "$file not installed"
done

cmake -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/example" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }

/usr/bin/python3 - "$work/picture.png" "$source/tests/support" <<'PY'
import math, sys
sys.path.insert(0, sys.argv[2])
from png_files import write_rows
write_rows(sys.argv[1], [[int(120 + 80 * math.sin(x * 0.1) * math.cos(y * 0.07)) for x in range(96)]
                         for y in range(72)])
PY
line="$("$work/example/encode_decode" "$work/picture.png")"
echo "example: $line"
"$prefix/bin/qln" encode -q "$work/picture.png" "$work/picture.qln"
"$prefix/bin/qln" decode -q "$work/picture.qln" "$work/decoded.png"
bytes="$(stat -c %s "$work/picture.qln")"
psnr="$("$prefix/bin/qln" compare "$work/picture.png" "$work/decoded.png" | sed -n 's/^PSNR \(.*\) dB$/\1/p')"
ratio="$(awk -v b="$bytes" 'BEGIN { printf "%.3f", 96 * 72 / b }')"
expected="96 x 72 pixels, $bytes bytes, ratio $ratio, PSNR $psnr dB"
[ "$line" = "$expected" ] || fail "the example printed '$line', qln gives '$expected'"

# The module lands in PREFIX/<dir>, which Debian's python3 searches for the
# prefixes /usr/local and /usr; from this prefix it is found through PYTHONPATH.
module="$(cd "$prefix" && ls lib/python3*/dist-packages/quilloran*.so)" || fail "no Python module installed"
dir="$(dirname "$module")"
/usr/bin/python3 -c "import sys; sys.exit(0 if '/usr/local/$dir' in sys.path else 1)" ||
  fail "/usr/local/$dir is not on Debian's python3 path"
PYTHONPATH="$prefix/$dir" /usr/bin/python3 -c "
import sys, numpy as np, quilloran
assert quilloran.__file__.startswith('$prefix'), quilloran.__file__
data = quilloran.encode(np.full((64, 64), 77, np.uint8))
assert quilloran.decode(data).shape == (64, 64)
" || fail "the installed module does not work"
echo "1 passed, 0 failed"
