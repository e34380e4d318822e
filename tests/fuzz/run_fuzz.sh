#!/usr/bin/env bash
# Runs a libFuzzer target for a bounded time on a copy of its seed corpus.
#   run_fuzz.sh FUZZER CORPUS_DIR SECONDS
# Exit status 0 only when the target was found, read the whole corpus and ran
# the time out without any crash, leak, timeout or sanitizer report.
set -u
fuzzer=$1 corpus=$2 seconds=$3

if [ ! -x "$fuzzer" ]; then
  echo "FAIL: fuzz target $fuzzer not built (build the fuzz tree)"
  exit 1
fi
seeds=$(find "$corpus" -maxdepth 1 -type f | wc -l)
if [ "$seeds" -eq 0 ]; then
  echo "FAIL: empty seed corpus $corpus"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
cp "$corpus"/* "$work/corpus/"

"$fuzzer" "$work/corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -error_exitcode=77 -timeout_exitcode=78 -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 >"$work/log" 2>&1
rc=$?
tail -n 25 "$work/log"
if [ "$rc" -ne 0 ]; then
  echo "FAIL: fuzzer exited with status $rc"
  for artifact in "$work/artifacts"/*; do
    [ -e "$artifact" ] || continue
    echo "input that failed ($(basename "$artifact")):"
    od -A d -t x1 "$artifact" | head -n 20
  done
  exit 1
fi
if grep -q "ERROR: \|runtime error:" "$work/log"; then
  echo "FAIL: sanitizer report in the fuzzer's output"
  exit 1
fi
grep -q "INITED" "$work/log" || { echo "FAIL: the fuzzer never started"; exit 1; }
exit 0
