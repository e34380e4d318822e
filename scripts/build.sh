#!/usr/bin/env bash
# Configures and builds the three trees from one source tree:
#   build/native   GCC: codec libraries, build/native/qln, the test suites
#   build/windows  mingw-w64, static: build/windows/quilloran.exe and Windows test programs
#   build/fuzz     clang: the libFuzzer targets
#   build/asan     GCC with ASan and UBSan: the native tree again, for its tests
#   scripts/build.sh [native|windows|fuzz|asan ...]   (default: the first three)
# QLN_BUILD_TARGET=NAME builds that target alone (run.sh: the program only).
# Needs scripts/setup.sh to have run (packages, Windows zlib/libpng).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

NATIVE_DIR="$QLN_BUILD/native"
WINDOWS_DIR="$QLN_BUILD/windows"
FUZZ_DIR="$QLN_BUILD/fuzz"
ASAN_DIR="$QLN_BUILD/asan"
BUILD_TYPE="${QLN_BUILD_TYPE:-Release}"

build_tree() {
  local name="$1" dir="$2"
  shift 2
  qln_log "configuring $name tree in $dir"
  cmake -S "$QLN_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "$@"
  qln_log "building $name tree"
  cmake --build "$dir" -j "$QLN_JOBS" ${QLN_BUILD_TARGET:+--target "$QLN_BUILD_TARGET"}
}

build_native() {
  build_tree native "$NATIVE_DIR" \
    -DQUILLORAN_WINDOWS_BUILD_DIR="$WINDOWS_DIR" \
    -DQUILLORAN_FUZZ_BUILD_DIR="$FUZZ_DIR"
}

build_windows() {
  [ -f "$QLN_DEPS_PREFIX/.built" ] ||
    qln_die "Windows zlib/libpng not built in $QLN_DEPS_PREFIX: run scripts/setup.sh"
  build_tree windows "$WINDOWS_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$QLN_TOOLCHAIN_FILE" \
    -DQUILLORAN_WINDOWS_DEPS="$QLN_DEPS_PREFIX" \
    -DCMAKE_PREFIX_PATH="$QLN_DEPS_PREFIX"
}

# libpng is built instrumented from the source unpacked for the Windows
# build, when there is one (else the system's library is used).
build_fuzz() {
  local libpng_source
  libpng_source="$( (find "$QLN_DEPS_DIR/src" -maxdepth 2 -path '*/libpng1.6-*/png.c' 2>/dev/null ||
    true) | sort | tail -n 1)"
  CC=clang CXX=clang++ build_tree fuzz "$FUZZ_DIR" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLORAN_FUZZ=ON \
    -DQUILLORAN_FUZZ_LIBPNG_SOURCE="${libpng_source%/png.c}"
}

# Without the other trees, so that it has neither Wine nor fuzz tests. At
# -O2: GCC 12 at -O3 with UBSan's alignment and pointer-overflow checks
# vectorises the portable int16 block product wrongly (222321 for 517272 on
# an 8 x 4 block), which the portable-kernels test caught; -O2 does not.
build_asan() {
  build_tree asan "$ASAN_DIR" -DQUILLORAN_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
}

trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(native windows fuzz)
for tree in "${trees[@]}"; do
  case "$tree" in
    native) build_native ;;
    windows) build_windows ;;
    fuzz) build_fuzz ;;
    asan) build_asan ;;
    *) qln_die "unknown tree '$tree' (native, windows, fuzz or asan)" ;;
  esac
done
