#!/usr/bin/env bash
# run.sh BUILD_DIR SECONDS [HARNESS...]: fuzzes each harness (all when none
# are named) for SECONDS with libFuzzer, FUZZ_JOBS (default 1) at a time.
# Each keeps a working corpus in BUILD_DIR/fuzz/corpus/<name> that grows
# across runs, seeded from tests/fuzz/corpus/<name>; crash, leak and time-out
# inputs go to tests/fuzz/crashes/<name>/ to be fixed and kept as
# regressions. Logs: BUILD_DIR/fuzz/logs/<name>.log. FUZZ_FLAGS adds
# libFuzzer flags (such as "-fork=2 -ignore_timeouts=1" to go on past a slow
# input). Exit status 1 when any harness found something.
set -uo pipefail

build_dir=${1:?usage: run.sh BUILD_DIR SECONDS [HARNESS...]}
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [HARNESS...]}
shift 2
src=$(cd "$(dirname "$0")" && pwd)
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for d in "$src"/corpus/*/; do harnesses+=("$(basename "$d")"); done
fi
jobs=${FUZZ_JOBS:-1}

run_one() {
  local name=$1
  local bin=$build_dir/tests/fuzz/fuzz_$name
  local work=$build_dir/fuzz/corpus/$name
  local log=$build_dir/fuzz/logs/$name.log
  local crashes=$src/crashes/$name
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing" >&2
    return 1
  fi
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$crashes/" ${FUZZ_FLAGS:-} "$work" "$src/corpus/$name" >"$log" 2>&1
  local rc=$?
  # An empty crash folder is not kept.
  rmdir "$crashes" 2>/dev/null
  local runs units
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  units=$(grep -o 'stat::new_units_added: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  echo "fuzz: $name ${seconds}s runs=${runs:-?} new_inputs=${units:-?} corpus=$(ls "$work" | wc -l) status=$rc"
  return $rc
}

status=0
running=0
for name in "${harnesses[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
