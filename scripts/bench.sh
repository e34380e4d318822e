#!/usr/bin/env bash
# Builds the native tree and runs the benchmarks, which print their figures.
#   scripts/bench.sh [MIN_SECONDS]   (seconds of timing per picture size, default 2)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$QLN_ROOT/scripts/build.sh" native >&2
"$QLN_BUILD/native/bench/bench_encode" "$@"
"$QLN_BUILD/native/bench/bench_decode" "$@"
