#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and returns its
# exit status. Uses the caller's X display when it answers, else a private Xvfb.
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
# QLN_WINE_TIMEOUT (seconds, default 300) bounds the run; 124 means it timed out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM.exe [ARGS...]" >&2; exit 2; }
[ -f "$1" ] || { echo "wine-run: no such program: $1" >&2; exit 2; }

qln_wine_init
RUN_TIMEOUT="${QLN_WINE_TIMEOUT:-300}"

if qln_display_usable; then
  exec timeout --kill-after=10 "$RUN_TIMEOUT" "$QLN_WINE" "$@"
else
  # Keep the private X server up until Wine has wound down completely, so no
  # Wine process is left talking to a display that has gone.
  exec timeout --kill-after=10 "$RUN_TIMEOUT" xvfb-run -a \
    sh -c '"$QLN_WINE" "$@"; status=$?; wineserver -w; exit $status' wine-run "$@"
fi
