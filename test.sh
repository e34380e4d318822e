#!/usr/bin/env bash
# Sets up what is missing, builds the native, Windows, fuzz and sanitizer
# trees, and runs every test through CTest in build/native (unit tests
# natively, Windows programs under Wine and Xvfb, bounded fuzz runs), then the
# unit and command-line tests again in build/asan under ASan (leaks included)
# and UBSan. Exit status 0 only when all passed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh
scripts/build.sh native windows fuzz asan

# Tests read no input; a per-test time limit keeps a hung program from stalling the run.
run_ctest() {
  ctest --output-on-failure --timeout "${QLN_TEST_TIMEOUT:-900}" -j "${QLN_TEST_JOBS:-1}" "$@" </dev/null
}

status=0
(cd build/native && run_ctest "$@") || status=1
# The model's agreement test only compares files, which the native run did;
# the Python module and the installed package are run by uninstrumented
# programs, so they too are tested in the native run only.
(cd build/asan &&
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  run_ctest -LE "wine|fuzz|model|python|package" "$@") || status=1
exit "$status"
