#!/usr/bin/env bash
# Extracts SciPy's sample photographs 'ascent' (512 x 512) and 'face'
# (1024 x 768, made grey) from Debian's python3-scipy package, downloaded with
# apt-get and unpacked with dpkg-deb (nothing is installed), into
# build/photos/{ascent,face}.{png,pgm}. Later runs reuse the pictures, or the
# cached package when only the pictures are missing, so they work offline.
#   scripts/photos.sh     prints the directory holding the pictures
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PHOTOS_DIR="$QLN_BUILD/photos"
PACKAGE_DIR="$PHOTOS_DIR/package"
PACKAGE=python3-scipy

have_pictures() {
  local name ext
  for name in ascent face; do
    for ext in png pgm; do
      [ -s "$PHOTOS_DIR/$name.$ext" ] || return 1
    done
  done
}

cached_package() {
  [ -d "$PACKAGE_DIR" ] || return 0
  find "$PACKAGE_DIR" -maxdepth 1 -name "${PACKAGE}_*.deb" -print -quit
}

fetch_package() {
  mkdir -p "$PACKAGE_DIR"
  qln_log "downloading Debian's $PACKAGE (not installed, only unpacked)"
  # apt's download sandbox user cannot write into build/: fetch as ourselves.
  (cd "$PACKAGE_DIR" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$PACKAGE" >&2) ||
    (apt-get update -q >&2 &&
      cd "$PACKAGE_DIR" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$PACKAGE" >&2) ||
    qln_die "cannot download $PACKAGE"
}

make_pictures() {
  local deb data_dir
  deb="$(cached_package)"
  if [ -z "$deb" ]; then
    fetch_package
    deb="$(cached_package)"
    [ -n "$deb" ] || qln_die "no $PACKAGE package in $PACKAGE_DIR after the download"
  fi
  UNPACKED="$(mktemp -d)"
  trap 'rm -rf "$UNPACKED"' EXIT
  dpkg-deb -x "$deb" "$UNPACKED"
  # Newer SciPy releases moved the files from scipy/misc to scipy/datasets.
  data_dir="$(dirname "$(find "$UNPACKED" -path '*/scipy/*' -name ascent.dat -print -quit)")"
  [ -f "$data_dir/ascent.dat" ] && [ -f "$data_dir/face.dat" ] ||
    qln_die "ascent.dat and face.dat not found in $deb"
  /usr/bin/python3 "$QLN_ROOT/scripts/photos.py" "$data_dir" "$PHOTOS_DIR" >&2
}

mkdir -p "$PHOTOS_DIR"
have_pictures || make_pictures
echo "$PHOTOS_DIR"
