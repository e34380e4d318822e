# Wine environment for running the Windows build: a prefix inside build/,
# no debug output, no Mono/Gecko installer dialogs. Source this file.

QLN_ROOT="${QLN_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
# Wine wants a home directory even though the prefix lives elsewhere.
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
export WINEPREFIX="$QLN_ROOT/build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# An empty override disables the DLL, so Wine never offers to install Mono or Gecko.
export WINEDLLOVERRIDES="mscoree=;mshtml="

# The Wine loader: Debian's wrapper picks the 64-bit loader when no 32-bit one exists.
if command -v wine >/dev/null 2>&1; then
  QLN_WINE="$(command -v wine)"
elif [ -x /usr/lib/wine/wine64 ]; then
  QLN_WINE=/usr/lib/wine/wine64
else
  QLN_WINE=wine64
fi
export QLN_WINE

# True when the current DISPLAY names an X server that answers.
qln_display_usable() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo -display "$DISPLAY" >/dev/null 2>&1
}

# Initialises the prefix once (see scripts/wine-init.sh).
qln_wine_init() {
  "$QLN_ROOT/scripts/wine-init.sh"
}
