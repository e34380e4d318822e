#!/usr/bin/env bash
# One idempotent set-up step: installs the missing Debian packages, builds the
# Windows libpng/zlib once into build/deps, and initialises the Wine prefix once.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # native toolchain and libraries
  build-essential g++ make cmake ninja-build pkg-config libpng-dev zlib1g-dev
  # the other pictures qln reads: JPEG, TIFF, WebP
  libjpeg62-turbo-dev libtiff-dev libwebp-dev
  googletest libgtest-dev libcli11-dev
  # clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # Windows cross toolchain (posix threads model)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools
  # running and driving the Windows program
  wine64 wine xvfb xauth xdotool x11-utils x11-apps imagemagick
  # scripts, and fetching/unpacking Debian source packages
  python3 dpkg-dev xz-utils ca-certificates coreutils
  # the command-line tests' independent figures (PSNR, SSIM)
  python3-numpy python3-skimage
  # benchmarks: their harness (Google Benchmark), whole-process timing, the
  # JPEG, WebP and JPEG 2000 tools they compare against, and Pillow to read
  # the sample photographs (scripts/photos.py)
  libbenchmark-dev hyperfine libjpeg-turbo-progs webp libopenjp2-tools python3-pil
  # the Python module and its tests
  pybind11-dev python3-pybind11 python3-dev python3-pytest
  # `pip install .` into a virtual environment and `python3 -m build` (setup.py
  # drives CMake); its Pillow plugin is tested with python3-pil, above
  python3-venv python3-pip python3-setuptools python3-wheel python3-build
  # examples/dask_convert.py and its test on a local cluster
  python3-dask python3-distributed
  # peak memory of a command, for the hostile-file tests
  time
  # the manual page's test renders it
  man-db
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo -E "$@"
  else
    qln_die "need root to run: $*"
  fi
}

missing_packages() {
  local p status
  for p in "${PACKAGES[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)"
    [ "${status:0:2}" = "ii" ] || printf '%s\n' "$p"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  if [ "${#missing[@]}" -eq 0 ]; then
    qln_log "all Debian packages present"
    return
  fi
  qln_log "installing: ${missing[*]}"
  as_root apt-get update -q
  as_root apt-get install -y -q "${missing[@]}"
  mapfile -t missing < <(missing_packages)
  [ "${#missing[@]}" -eq 0 ] || qln_die "still missing after install: ${missing[*]}"
}

install_packages
"$QLN_ROOT/scripts/build-windows-deps.sh"
"$QLN_ROOT/scripts/wine-init.sh"
qln_log "set-up complete"
