#!/usr/bin/env bash
# Builds zlib and libpng for x86_64-w64-mingw32 as static libraries from
# Debian's own source packages into build/deps/windows; skipped when cached.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SRC_DIR="$QLN_DEPS_DIR/src"
WORK_DIR="$QLN_DEPS_DIR/work"
STAMP="$QLN_DEPS_PREFIX/.built"
SRC_LIST=/etc/apt/sources.list.d/quilloran-src.sources

if [ -f "$STAMP" ] && [ -f "$QLN_DEPS_PREFIX/lib/libz.a" ] && [ -f "$QLN_DEPS_PREFIX/lib/libpng.a" ] &&
   [ -f "$QLN_DEPS_PREFIX/include/png.h" ] && [ -f "$QLN_DEPS_PREFIX/include/zlib.h" ]; then
  qln_log "Windows zlib/libpng cached in $QLN_DEPS_PREFIX ($(paste -sd, "$STAMP"))"
  exit 0
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo -E "$@"
  else qln_die "need root to run: $*"; fi
}

have_sources() {
  local listing
  listing="$(apt-cache showsrc zlib libpng1.6 2>/dev/null || true)"
  grep -qx 'Package: zlib' <<<"$listing" && grep -qx 'Package: libpng1.6' <<<"$listing"
}

# Writes a deb-src twin of every Debian "deb" entry the machine already uses,
# in deb822 form, so that apt-get source fetches from the same release.
add_source_entries() {
  local tmp
  tmp="$(mktemp)"
  python3 - "$tmp" <<'PY'
import glob, re, sys

out = []
def emit(uris, suites, comps, signed):
    stanza = ["Types: deb-src", "URIs: " + uris, "Suites: " + suites, "Components: " + comps]
    if signed:
        stanza.append("Signed-By: " + signed)
    if "\n".join(stanza) not in out:
        out.append("\n".join(stanza))

for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if path.endswith("quilloran-src.sources"):
        continue
    text = open(path, encoding="utf-8").read()
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line or line[:1].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.strip()
        if fields.get("enabled", "yes").lower() == "no":
            continue
        if "deb" not in fields.get("types", "").split():
            continue
        if "debian" not in fields.get("uris", ""):
            continue
        emit(fields["uris"], fields.get("suites", ""), fields.get("components", "main"),
             fields.get("signed-by", ""))

for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        words = line.split("#", 1)[0].split()
        if len(words) < 4 or words[0] != "deb":
            continue
        signed = ""
        if words[1].startswith("["):
            opts = []
            while words and not words[1].endswith("]"):
                opts.append(words.pop(1))
            opts.append(words.pop(1))
            for opt in " ".join(opts).strip("[]").split():
                if opt.startswith("signed-by="):
                    signed = opt.split("=", 1)[1]
        if "debian" not in words[1]:
            continue
        emit(words[1], words[2], " ".join(words[3:]), signed)

if not out:
    sys.exit("no Debian 'deb' entry found to mirror as deb-src")
open(sys.argv[1], "w", encoding="utf-8").write(
    "# Source packages for building the Windows zlib/libpng (added by scripts/setup.sh).\n"
    + "\n\n".join(out) + "\n")
PY
  qln_log "adding deb-src entries in $SRC_LIST"
  as_root install -m 0644 "$tmp" "$SRC_LIST"
  rm -f "$tmp"
  as_root apt-get update -q
}

# Source versions apt knows for a package, newest first.
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u |
    python3 -c '
import functools, subprocess, sys
vs = [l.strip() for l in sys.stdin if l.strip()]
def cmp(a, b):
    if a == b: return 0
    return -1 if subprocess.call(["dpkg", "--compare-versions", a, "lt", b]) == 0 else 1
print("\n".join(sorted(vs, key=functools.cmp_to_key(cmp), reverse=True)))'
}

# Fetches and unpacks one source package into $SRC_DIR; prints the tree's path.
# A mirror may list a version it does not carry, so older ones are tried too.
fetch_source() {
  local pkg="$1" dir version
  mkdir -p "$SRC_DIR"
  dir="$(find "$SRC_DIR" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | sort | tail -n1)"
  if [ -z "$dir" ]; then
    for version in $(source_versions "$pkg"); do
      # As root the download cannot be sandboxed as _apt; apt says so and goes on.
      if (cd "$SRC_DIR" && apt-get source -q "$pkg=$version") >&2; then
        break
      fi
      qln_log "could not fetch $pkg $version, trying an older version"
    done
    dir="$(find "$SRC_DIR" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | sort | tail -n1)"
  fi
  [ -n "$dir" ] || qln_die "apt-get source $pkg produced no source tree"
  printf '%s\n' "$dir"
}

have_sources || add_source_entries
have_sources || qln_die "apt has no source entries for zlib and libpng1.6"

ZLIB_SRC="$(fetch_source zlib)"
PNG_SRC="$(fetch_source libpng1.6)"
qln_log "zlib source: $ZLIB_SRC"
qln_log "libpng source: $PNG_SRC"

rm -rf "$WORK_DIR" "$QLN_DEPS_PREFIX"
mkdir -p "$WORK_DIR" "$QLN_DEPS_PREFIX/include" "$QLN_DEPS_PREFIX/lib"

# zlib: its own configure script, cross-compiling through CHOST, static only.
cp -a "$ZLIB_SRC" "$WORK_DIR/zlib"
(
  cd "$WORK_DIR/zlib"
  CHOST="$QLN_MINGW_HOST" CC="$QLN_MINGW_HOST-gcc-posix" AR="$QLN_MINGW_HOST-ar" \
    RANLIB="$QLN_MINGW_HOST-ranlib" CFLAGS="-O2" ./configure --static --prefix="$QLN_DEPS_PREFIX"
  make -j"$QLN_JOBS" libz.a
  make install
) >&2

# libpng: its CMake build, static only, against the zlib above.
cmake -S "$PNG_SRC" -B "$WORK_DIR/libpng" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$QLN_TOOLCHAIN_FILE" \
  -DQUILLORAN_WINDOWS_DEPS="$QLN_DEPS_PREFIX" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$QLN_DEPS_PREFIX" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_INCLUDE_DIR="$QLN_DEPS_PREFIX/include" \
  -DZLIB_LIBRARY="$QLN_DEPS_PREFIX/lib/libz.a" >&2
cmake --build "$WORK_DIR/libpng" -j "$QLN_JOBS" >&2
cmake --install "$WORK_DIR/libpng" >&2

[ -f "$QLN_DEPS_PREFIX/lib/libpng.a" ] || qln_die "libpng.a was not installed"
# The stamp names the Debian source versions the libraries were built from.
for dsc in "$SRC_DIR"/*.dsc; do
  sed -n 's/^Source: //p; s/^Version: //p' "$dsc" | paste -sd' '
done > "$STAMP"
rm -rf "$WORK_DIR"
qln_log "built Windows zlib/libpng into $QLN_DEPS_PREFIX"
