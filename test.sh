#!/usr/bin/env bash
# Sets up what is missing, builds the native, Windows, fuzz and sanitizer
# trees, makes the native tree's Debian package (cpack), and runs every test
# through CTest in build/native (unit tests natively, Windows programs under
# Wine and Xvfb, bounded fuzz runs, the package unpacked and run), then the
# unit and command-line tests again in build/asan under ASan (leaks included)
# and UBSan. Prints how long each part took and the slowest tests of each run,
# naming any test that took more than a fifth of its time limit.
# Exit status 0 only when all passed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

parts=()
# Runs a part of the whole, keeping its name, its time and whether it passed.
timed() {
  local name="$1" started=$SECONDS result=passed
  shift
  "$@" || result=FAILED
  parts+=("$(printf '%-28s %6d s  %s' "$name" $((SECONDS - started)) "$result")")
  [ "$result" = passed ]
}

summary() {
  echo
  echo "test.sh: time taken"
  printf '  %s\n' "${parts[@]}"
  printf '  %-28s %6d s\n' "whole run" "$SECONDS"
}
trap summary EXIT

# Tests read no input; a per-test time limit keeps a hung program from stalling the run.
# Each run's output is kept beside its tree, for the list of its slowest tests.
run_ctest() {
  local tree="$1"
  shift
  (cd "build/$tree" &&
    ctest --output-on-failure --timeout "${QLN_TEST_TIMEOUT:-900}" -j "${QLN_TEST_JOBS:-2}" "$@" \
      </dev/null | tee ctest-output.log)
}

slowest_tests() {
  echo
  echo "test.sh: slowest tests in build/$1"
  /usr/bin/python3 scripts/test-times.py "build/$1" "${QLN_TEST_TIMEOUT:-900}" || true
}

timed "set-up" scripts/setup.sh
for tree in native windows fuzz asan; do
  timed "build $tree" scripts/build.sh "$tree"
done
# The Debian package of the native tree, which its package test unpacks and runs.
timed "package (.deb)" bash -c 'cd build/native && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; false; }'

status=0
timed "tests, native" run_ctest native "$@" || status=1
# The model's agreement test only compares files, which the native run did;
# the Python module and the installed package are run by uninstrumented
# programs, so they too are tested in the native run only.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  timed "tests, sanitizers" run_ctest asan -LE "wine|fuzz|model|python|package" "$@" || status=1
slowest_tests native
slowest_tests asan
exit "$status"
