#!/usr/bin/env bash
# Sets up what is missing, builds the Windows program and starts
# build/windows/quilloran.exe under Wine on the current X display.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh
QLN_BUILD_TARGET=quilloran scripts/build.sh windows
[ -f build/windows/quilloran.exe ] || { echo "run.sh: build/windows/quilloran.exe was not built" >&2; exit 1; }

source scripts/wine-env.sh
if [ -z "${DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
run.sh: no X display (DISPLAY is not set), so Quilloran cannot open its window.
It is built: build/windows/quilloran.exe. It runs here under Wine, which needs a display.
Run it from a graphical session, or on a headless machine with a virtual display:
    xvfb-run -a ./run.sh
To build and test without a display: ./test.sh
MSG
  exit 1
fi
if ! qln_display_usable; then
  echo "run.sh: the X display '$DISPLAY' does not answer; start one or use: xvfb-run -a ./run.sh" >&2
  exit 1
fi
# No time limit: the program runs until it is closed.
QLN_WINE_TIMEOUT=0 exec scripts/wine-run.sh build/windows/quilloran.exe "$@"
