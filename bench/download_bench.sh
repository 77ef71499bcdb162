#!/usr/bin/env bash
# The repository download under load: GET /d/{slug} of a 1 MB file, every
# attempt recorded, beside nginx sending the same file, both driven by wrk.
#
#   bash bench/download_bench.sh [build-dir]
#
# Goal: at least 0.8x nginx's requests/s, and no record lost: once the
# server has stopped (which writes every queued record), the repository
# holds a record for every answer wrk counted and the file's download count
# equals its completed records. Each case runs BENCH_ROUNDS times (default
# 3, interleaved) for BENCH_SECONDS each (default 10); printed are the
# medians and the ratio. BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS pin the two
# sides (default: every core for both).
set -euo pipefail

bench_name="download bench"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare "${1:-build}"
admin_user=bench
admin_password=bench-password-1
start_nabix

head -c 1000000 /dev/urandom >"$tmp/bench.bin"
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}" \
  "$url/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
curl -fs -H "Authorization: Bearer $token" -F "file=@$tmp/bench.bin" -F slug=bench \
  "$url/api/admin/files/upload" >/dev/null
cmp -s <(curl -fs "$url/d/bench") "$tmp/bench.bin" ||
  { echo "download bench: /d/bench does not send the file" >&2; exit 1; }

mkdir -p "$tmp/www"
cp "$tmp/bench.bin" "$tmp/www/bench.bin"
start_nginx application/octet-stream /bench.bin \
  'location / { add_header Content-Disposition "attachment; filename=bench.bin"; }'

# One wrk run: requests/s, answers counted, non-2xx answers.
run_wrk() {  # url
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" "$1" >"$tmp/wrk.out"
  python3 - "$tmp/wrk.out" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
requests = int(re.search(r"(\d+) requests in", t).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
print(f"{rps:.0f} {requests} {errors.group(1) if errors else 0}")
PY
}

echo "download bench: 1 MB file, ${seconds}s per run, $rounds rounds;" \
  "server on CPUs $server_cpus, wrk on $client_cpus"
results="$tmp/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  echo "nginx $(run_wrk "http://127.0.0.1:$nginx_port/bench.bin")" >>"$results"
  echo "nabix $(run_wrk "$url/d/bench")" >>"$results"
  echo "download bench: round $round of $rounds done" >&2
done
stop nginx_pid
stop nabix_pid  # a graceful stop writes every queued record
rows=$(sqlite3 "$site/data/cms.db" "SELECT COUNT(*) FROM repo_file_downloads")
completed=$(sqlite3 "$site/data/cms.db" "SELECT COUNT(*) FROM repo_file_downloads WHERE status = 1")
counted=$(sqlite3 "$site/data/cms.db" "SELECT download_count FROM repo_files WHERE slug = 'bench'")
python3 - "$results" "$rows" "$completed" "$counted" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    case, rps, requests, errors = line.split()
    runs.setdefault(case, []).append((float(rps), int(requests), int(errors)))
rows, completed, counted = (int(v) for v in sys.argv[2:5])
nginx = statistics.median(r[0] for r in runs["nginx"])
ours = statistics.median(r[0] for r in runs["nabix"])
answered = sum(r[1] for r in runs["nabix"]) + 1  # and the check before the runs
errors = sum(r[2] for r in runs["nabix"])
kept = rows >= answered and counted == completed
ok = errors == 0 and ours >= 0.8 * nginx and kept
print(f"{'case':<18} {'median req/s':>12} {'ratio':>7}")
print(f"{'nginx /bench.bin':<18} {nginx:>12.0f} {1:>7.2f}")
print(f"{'nabix /d/bench':<18} {ours:>12.0f} {ours / nginx:>7.2f}")
print(f"records: {rows} for {answered} answers wrk counted, {completed} completed, "
      f"download_count {counted}; errors {errors}")
print(f"goal >= 0.8x nginx, no record lost: {'yes' if ok else 'no'}")
PY
