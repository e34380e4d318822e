#!/usr/bin/env bash
# Extracts the sample photographs that Debian packages ship (scripts/photos.py
# lists them: SciPy's 'ascent' and 'face' from python3-scipy, eleven more from
# python3-skimage and python-matplotlib-data, made grey and cut to 512 x 512)
# into build/photos/NAME.{png,pgm}. The packages are downloaded with apt-get
# and unpacked with dpkg-deb (nothing is installed). Later runs reuse the
# pictures, or the cached packages when only the pictures are missing, so they
# work offline. The large pictures made from them, face2048, tiles2048 and
# tiles4095 (scripts/large_photos.py), go into build/photos/large.
#   scripts/photos.sh     prints the directory holding the pictures
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PHOTOS_DIR="$QLN_BUILD/photos"
PACKAGE_DIR="$PHOTOS_DIR/package"
PACKAGES=(python3-scipy python3-skimage python-matplotlib-data)
PHOTOS_PY="$QLN_ROOT/scripts/photos.py"

have_pictures() {
  local name ext
  while read -r name; do
    for ext in png pgm; do
      [ -s "$PHOTOS_DIR/$name.$ext" ] || return 1
    done
  done < <(/usr/bin/python3 "$PHOTOS_PY" --names)
}

cached_package() {
  [ -d "$PACKAGE_DIR" ] || return 0
  find "$PACKAGE_DIR" -maxdepth 1 -name "${1}_*.deb" -print -quit
}

fetch_package() {
  local package="$1"
  mkdir -p "$PACKAGE_DIR"
  qln_log "downloading Debian's $package (not installed, only unpacked)"
  # apt's download sandbox user cannot write into build/: fetch as ourselves.
  (cd "$PACKAGE_DIR" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$package" >&2) ||
    (apt-get update -q >&2 &&
      cd "$PACKAGE_DIR" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$package" >&2) ||
    qln_die "cannot download $package"
}

make_pictures() {
  local package deb
  UNPACKED="$(mktemp -d)"
  trap 'rm -rf "$UNPACKED"' EXIT
  for package in "${PACKAGES[@]}"; do
    deb="$(cached_package "$package")"
    if [ -z "$deb" ]; then
      fetch_package "$package"
      deb="$(cached_package "$package")"
      [ -n "$deb" ] || qln_die "no $package package in $PACKAGE_DIR after the download"
    fi
    dpkg-deb -x "$deb" "$UNPACKED"
  done
  /usr/bin/python3 "$PHOTOS_PY" "$UNPACKED" "$PHOTOS_DIR" >&2
}

mkdir -p "$PHOTOS_DIR"
have_pictures || make_pictures
# The large mosaics of the photographs (scripts/large_photos.py).
/usr/bin/python3 "$QLN_ROOT/scripts/large_photos.py" "$PHOTOS_DIR"
echo "$PHOTOS_DIR"
