#!/usr/bin/env bash
# A long fuzzing campaign, outside ./test.sh: each target of the fuzz tree
# (libFuzzer with ASan and UBSan) for a number of runs, one target after
# another, one process each, at the lowest priority.
#   scripts/fuzz-campaign.sh [TARGET=RUNS ...]
# TARGET is png, encode, decode, encode2 or decode2 (the second stream
# format); the defaults are png=1000000 encode=1000000 decode=10000000
# encode2=300000 decode2=10000000, and a target named alone keeps its default.
# QLN_CAMPAIGN_SECONDS (default: none) caps each target's time.
# QLN_CAMPAIGN_JOBS (default 1) runs each target as that many processes at
# once, sharing the corpus, the runs divided among them (logs job-N.log).
# Each target keeps a growing corpus in build/fuzz-campaign/TARGET/corpus,
# started from its seed corpus in tests/fuzz, so a later campaign goes on
# from where this one stopped. A crash, leak, timeout or sanitizer report
# ends that target's run with the input in build/fuzz-campaign/TARGET/artifacts
# (where slow inputs are kept too, without ending the run);
# the others still run. The last lines give each target's runs, time, speed
# and findings (also added to build/fuzz-campaign/summary.txt). Exit status 0 only
# when no target found anything. Build the fuzz tree first: scripts/build.sh fuzz
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FUZZ_BIN="$QLN_BUILD/fuzz/tests/fuzz"
CAMPAIGN_DIR="$QLN_BUILD/fuzz-campaign"
SEEDS_DIR="$QLN_ROOT/tests/fuzz"

declare -A seeds=([png]=png_corpus [encode]=encode_corpus [decode]=corpus
  [encode2]=encode2_corpus [decode2]=decode2_corpus)
declare -A runs=([png]=1000000 [encode]=1000000 [decode]=10000000 [encode2]=300000
  [decode2]=10000000)
order=(png encode decode encode2 decode2)

if [ $# -gt 0 ]; then
  order=()
  for arg in "$@"; do
    target="${arg%%=*}"
    [ -n "${seeds[$target]:-}" ] || qln_die "unknown target '$target' (png, encode, decode, encode2 or decode2)"
    [ "$arg" = "$target" ] || runs[$target]="${arg#*=}"
    [[ "${runs[$target]}" =~ ^[0-9]+$ ]] || qln_die "runs for $target must be a number"
    order+=("$target")
  done
fi

mkdir -p "$CAMPAIGN_DIR"
summary="$CAMPAIGN_DIR/summary.txt"
echo "campaign of $(date -u '+%Y-%m-%d %H:%M') UTC: ${order[*]}" >>"$summary"
status=0

# Runs a command at the lowest priority in a session of its own, whose
# scheduling group (where the kernel groups by session) gets the lowest
# priority too: a niced process alone in its group would still get a full
# group's share of the processors.
run_lowest() {
  setsid nice -n 19 "$@" &
  local pid=$!
  # The group is the new session's, once the child has made it.
  local tries=0
  while [ "$(ps -o sid= -p "$pid" 2>/dev/null | tr -d ' ')" != "$pid" ] && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  echo 19 >"/proc/$pid/autogroup" 2>/dev/null || true
  wait "$pid"
}

jobs="${QLN_CAMPAIGN_JOBS:-1}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || qln_die "QLN_CAMPAIGN_JOBS must be a positive number"

for target in "${order[@]}"; do
  fuzzer="$FUZZ_BIN/${target}_fuzzer"
  [ -x "$fuzzer" ] || qln_die "$fuzzer not built: run scripts/build.sh fuzz"
  dir="$CAMPAIGN_DIR/$target"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -n "$SEEDS_DIR/${seeds[$target]}"/* "$dir/corpus/"
  limit=()
  [ -z "${QLN_CAMPAIGN_SECONDS:-}" ] || limit=(-max_total_time="$QLN_CAMPAIGN_SECONDS")
  qln_log "$target: ${runs[$target]} runs, log in $dir/log"
  start=$(date +%s)
  # libFuzzer's time limit for one input is wall-clock time, which a process
  # at the lowest priority on a busy machine can spend waiting: the limit is
  # far above any input's real time (well under a second).
  options=("${limit[@]}" -timeout=600 -rss_limit_mb=2048 -error_exitcode=77
    -timeout_exitcode=78 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  if [ "$jobs" -gt 1 ]; then
    # libFuzzer writes job N's log as fuzz-N.log in the working folder and
    # copies each into its own output when the job ends.
    rm -f "$dir"/fuzz-*.log
    (cd "$dir" && run_lowest "$fuzzer" corpus -runs=$(( (runs[$target] + jobs - 1) / jobs )) \
      -jobs="$jobs" -workers="$jobs" "${options[@]}") >"$dir/log" 2>&1
    rc=$?
  else
    run_lowest "$fuzzer" "$dir/corpus" -runs="${runs[$target]}" "${options[@]}" >"$dir/log" 2>&1
    rc=$?
  fi
  seconds=$(( $(date +%s) - start ))
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | awk '{n += $1} END {if (NR) print n}')
  speed="?"
  [ -z "$executed" ] || speed=$(( executed / (seconds > 0 ? seconds : 1) ))
  found="nothing found"
  if [ "$rc" -ne 0 ] || grep -q "ERROR: \|runtime error:" "$dir/log"; then
    status=1
    found="FOUND (exit status $rc): $(grep -m1 "ERROR: \|runtime error:\|_fuzzer: " "$dir/log")"
    found+="; inputs: $(ls "$dir/artifacts" | tr '\n' ' ')"
  fi
  printf '%s: %s runs in %s s, %s runs/s, corpus %s files; %s\n' "$target" "${executed:-?}" \
    "$seconds" "$speed" "$(ls "$dir/corpus" | wc -l)" "$found" | tee -a "$summary"
done
exit "$status"
