#!/usr/bin/env bash
# Creates the Wine prefix build/wine-prefix once, headless and time-limited;
# later calls return at once. Safe to call from parallel tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

STAMP="$WINEPREFIX/.quilloran-initialised"
INIT_TIMEOUT="${QLN_WINE_INIT_TIMEOUT:-300}"

[ -f "$STAMP" ] && exit 0

mkdir -p "$QLN_ROOT/build"
exec 9>"$QLN_ROOT/build/.wine-prefix.lock"
flock -w "$INIT_TIMEOUT" 9 || { echo "wine-init: timed out waiting for another initialisation" >&2; exit 1; }
[ -f "$STAMP" ] && exit 0

echo "wine-init: creating Wine prefix $WINEPREFIX" >&2
rm -rf "$WINEPREFIX"
start=$(date +%s)
# wineboot returns before the prefix is finished; wineserver -w waits for the rest,
# inside the same X session so nothing is cut short.
if ! timeout --kill-after=10 "$INIT_TIMEOUT" xvfb-run -a \
     sh -c '"$QLN_WINE" wineboot --init && wineserver -w' >&2; then
  wineserver -k >/dev/null 2>&1 || true
  echo "wine-init: wineboot failed or timed out after ${INIT_TIMEOUT}s" >&2
  exit 1
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "wine-init: prefix incomplete (no system.reg)" >&2; exit 1; }
touch "$STAMP"
echo "wine-init: Wine prefix ready in $(( $(date +%s) - start ))s" >&2
