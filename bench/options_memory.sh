#!/usr/bin/env bash
# The server's memory with the options table at its bound: the real server
# on a site whose autoload options hold about kMaxOptionBytes (8 MiB) of
# keys and texts, its home page read uncached (with an Authorization
# header, which the page cache never serves) by 16 connections at once from
# wrk's 16 threads, so every thread that renders pages reads the options.
#
#   bash bench/options_memory.sh [build-dir]     (make bench)
#
# Printed: the size of the options held, and the resident memory (VmRSS)
# after start-up (which holds the options' cache), after each round of load,
# and its peak (VmHWM), in MB. The goal: what the load adds stays below four
# times the options' bytes (the pages' own buffers included), however many
# threads render; a copy of the options per rendering thread adds one such
# table per thread. BENCH_SECONDS (10) per round, BENCH_ROUNDS (3) rounds.
set -euo pipefail

bench_name="options memory bench"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare "${1:-build}"
start_nabix
stop nabix_pid

# Autoload options to just under the bound (the seeded ones take the
# rest), written with the server stopped so its cache starts from them:
# BENCH_OPTIONS=many (the default) writes 2,000 of about 4 KB each, large
# one of about 7.6 MB; no page shows them.
case "${BENCH_OPTIONS:-many}" in
  many) filler="WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO options (key, value_json, autoload)
    SELECT 'bench_filler_' || i, '\"' || hex(randomblob(2000)) || '\"', 1 FROM n;" ;;
  large) filler="INSERT INTO options (key, value_json, autoload)
    VALUES ('bench_filler', '\"' || hex(randomblob(3800000)) || '\"', 1);" ;;
  *) echo "$bench_name: BENCH_OPTIONS is many or large" >&2; exit 1 ;;
esac
sqlite3 "$site/data/cms.db" <<SQL
.timeout 5000
BEGIN;
$filler
COMMIT;
SQL
held=$(sqlite3 "$site/data/cms.db" \
  "SELECT SUM(length(key) + length(value_json)) FROM options WHERE autoload = 1")
start_nabix

rss() {  # field of /proc/<pid>/status, in MB
  awk -v f="$1:" '$1 == f { printf "%.0f", $2 / 1024 }' "/proc/$nabix_pid/status"
}

echo "## options memory benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "machine: $(nproc) cores; options: ${BENCH_OPTIONS:-many}, held: $((held / 1024 / 1024)) MiB ($held bytes)"
started=$(rss VmRSS)
echo "after start-up: $started MB"
for round in $(seq 1 "$rounds"); do
  taskset -c "$client_cpus" wrk -t 16 -c 16 -d "${seconds}s" \
    -H "Authorization: Bearer not-a-login" "$url/" >"$tmp/wrk.txt"
  if grep -q "Non-2xx" "$tmp/wrk.txt"; then
    echo "$bench_name: the home page answered non-2xx" >&2
    cat "$tmp/wrk.txt" >&2
    exit 1
  fi
  echo "after round $round: $(rss VmRSS) MB ($(awk '/Requests\/sec/ { print $2 }' "$tmp/wrk.txt") requests/s)"
done
settled=$(rss VmRSS)
peak=$(rss VmHWM)
goal=$((started + held * 4 / 1024 / 1024))
echo "settled: $settled MB, peak: $peak MB; goal: settled below $goal MB (start-up + 4x the options)"
echo "RESULT options_memory options=${BENCH_OPTIONS:-many} started_mb=$started settled_mb=$settled peak_mb=$peak goal_mb=$goal"
[ "$settled" -lt "$goal" ] || echo "$bench_name: goal missed" >&2
