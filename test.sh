#!/usr/bin/env bash
# Sets up what is missing, builds the native, Windows and fuzz trees, and runs
# every test through CTest in build/native (unit tests natively, Windows
# programs under Wine and Xvfb). Exit status 0 only when all passed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh
scripts/build.sh native windows fuzz

cd build/native
# Tests read no input; a per-test time limit keeps a hung program from stalling the run.
exec ctest --output-on-failure --timeout "${QLN_TEST_TIMEOUT:-900}" -j "${QLN_TEST_JOBS:-1}" "$@" </dev/null
