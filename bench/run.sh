#!/usr/bin/env bash
# The server's speed measured from outside: the real nabix executable next to
# nginx doing the same work, with the same CPUs, driven by wrk.
#
#   bash bench/run.sh <build_dir>          (make bench; make bench BENCH_QUICK=1)
#
# Both servers run pinned to the same cores (BENCH_SERVER_CPUS, default 0-3),
# nginx with one worker per core; wrk runs on the others (BENCH_CLIENT_CPUS,
# default 4-7). nabix starts in a fresh site folder with a configuration that
# gives it a secret, seeds its administrator from the environment, and logs
# to a file; nginx answers /health with our body and headers (fetched once),
# sends the same upload files with sendfile, and logs every request to a file
# in batches.
#
# Cases, interleaved pair by pair for BENCH_ROUNDS rounds (default 3) of
# BENCH_SECONDS each (default 8), at each of BENCH_CONNECTIONS (default
# "64 256"): /health, a 10 KB and a 1 MB file under /uploads, an
# authenticated admin read (ours only), and /health with and without 64
# logins in flight. Then search through HTTP (a short check: the limiter
# allows 30 a minute), start-up to the first answer on the folder with
# 20,000 posts made by bench/gen_posts.sh, and bench/db's search and index
# program for the latency figures, and the image optimiser next to
# ImageMagick on one core (bench/media/run.sh). A case fails when an answer was not 2xx
# or a socket error happened; each case prints its goal and whether it is
# met (bench/report.py). Exits 1 when a case failed.
#
# BENCH_QUICK=1: one round of 2 seconds, small sites, few samples; a smoke run.
# BENCH_KEEP=1 keeps the temporary folder (logs, wrk outputs) and says where.
set -euo pipefail

build_dir=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  seconds=${BENCH_SECONDS:-2}
  rounds=${BENCH_ROUNDS:-1}
  small_posts=200
  big_posts=2000
  starts=3
  db_args=(--posts 1000 --rounds 20)
  db_timeout=${BENCH_DB_TIMEOUT:-120}
else
  seconds=${BENCH_SECONDS:-8}
  rounds=${BENCH_ROUNDS:-3}
  small_posts=1000
  big_posts=20000
  starts=9
  db_args=(--rounds 200)
  db_timeout=${BENCH_DB_TIMEOUT:-360}
fi
read -r -a conn_levels <<<"${BENCH_CONNECTIONS:-64 256}"
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}

nabix_bin="$build_dir/nabix"
db_bench="$build_dir/bench/db/db_search_bench"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nabix_bin" ]; then
  echo "bench: $nabix_bin is missing (make build)" >&2
  exit 1
fi
nabix_bin=$(realpath "$nabix_bin")
for tool in "$nginx_bin" wrk curl sqlite3 python3 taskset; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (scripts/setup.sh installs wrk, nginx-light and sqlite3)" >&2
    exit 1
  fi
done

server_cores=$(taskset -c "$server_cpus" nproc)
client_cores=$(taskset -c "$client_cpus" nproc)
clk_tck=$(getconf CLK_TCK)

tmp=$(mktemp -d /tmp/nabix-bench-XXXXXX)
# nginx workers run as another user: what they read must be world-readable.
chmod 755 "$tmp"
nabix_pid=""
nginx_pid=""
stop_nabix() {
  if [ -n "$nabix_pid" ]; then
    kill "$nabix_pid" 2>/dev/null || true
    wait "$nabix_pid" 2>/dev/null || true
    nabix_pid=""
  fi
}
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
cleanup() {
  stop_nabix
  stop_nginx
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "bench: kept $tmp"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/lib.sh"

# ---- The site and our server ----

site="$tmp/site"
mkdir -p "$site"
port=$(free_port)
admin_user=bench
admin_password=bench-password-1
cat >"$site/config.yaml" <<CONF
server:
  port: $port
security:
  jwt_secret: bench-secret-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
CONF

start_nabix() {
  (cd "$site" && exec env NABIX_ADMIN_USER="$admin_user" NABIX_ADMIN_PASSWORD="$admin_password" \
    taskset -c "$server_cpus" "$nabix_bin" >>"$tmp/nabix.log" 2>&1) &
  nabix_pid=$!
  wait_ready "http://127.0.0.1:$port/health" "$tmp/nabix.log"
}
start_nabix
nabix_url="http://127.0.0.1:$port"

uploads="$site/data/uploads"
head -c 10240 /dev/urandom >"$uploads/bench-10k.jpg"
head -c 1048576 /dev/urandom >"$uploads/bench-1m.jpg"
chmod -R a+rX "$site/data"
chmod a+x "$site"

# ---- nginx doing the same work ----

health_body=$(curl -s "$nabix_url/health")
health_type=$(curl -s -o /dev/null -w '%{content_type}' "$nabix_url/health")
nginx_port=$(free_port)
WORKERS=$server_cores TMP=$tmp PORT=$nginx_port UPLOADS=$uploads HEALTH_TYPE=$health_type \
  HEALTH_BODY=$health_body HEALTH_HEADERS=$(mirror_headers "$nabix_url/health") \
  FILE_HEADERS=$(mirror_headers "$nabix_url/uploads/bench-10k.jpg") \
  python3 -c '
import os, sys
text = open(sys.argv[1], encoding="utf-8").read()
for k in ("WORKERS", "TMP", "PORT", "UPLOADS", "HEALTH_TYPE", "HEALTH_BODY", "HEALTH_HEADERS",
          "FILE_HEADERS"):
    text = text.replace("@" + k + "@", os.environ[k])
open(sys.argv[2], "w", encoding="utf-8").write(text)
' "$here/nginx.conf.in" "$tmp/nginx.conf"
taskset -c "$server_cpus" "$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" 2>>"$tmp/nginx-error.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
wait_ready "$nginx_url/health" "$tmp/nginx-error.log"

# Both must answer every case with 200 before anything is measured.
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}" \
  "$nabix_url/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
for url in "$nabix_url/health" "$nabix_url/uploads/bench-10k.jpg" "$nabix_url/uploads/bench-1m.jpg" \
  "$nginx_url/health" "$nginx_url/uploads/bench-10k.jpg" "$nginx_url/uploads/bench-1m.jpg"; do
  status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  if [ "$status" != 200 ]; then
    echo "bench: $url answered $status" >&2
    exit 1
  fi
done
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  "$nabix_url/api/admin/options")
if [ "$status" != 200 ]; then
  echo "bench: the admin read answered $status" >&2
  exit 1
fi

nginx_pids() {
  echo "$nginx_pid $(ps -o pid= --ppid "$nginx_pid" | tr '\n' ' ')"
}

echo "## nabix benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "machine: $(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on cores $server_cpus: nabix ($(ls "/proc/$nabix_pid/task" | wc -l) threads), nginx ($server_cores workers); wrk on cores $client_cpus"
echo "rounds: $rounds of ${seconds}s per run; connections: ${conn_levels[*]}"
echo "health body: $health_body"

# ---- Measuring ----

ticks() {  # pids...: user + system clock ticks, all threads
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$sum"
}
# "busy total" over every core. Busy is user, nice, system and steal time:
# interrupt time (loopback TCP runs in softirq) belongs to no process, so
# leaving it out keeps the servers' and wrk's own network work out of
# "others".
host_ticks() {
  awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print $2 + $3 + $4 + $9, t}' /proc/stat
}

# wrk's summary as "req/s p50_ms p99_ms requests bad".
parse_wrk() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    / requests in / { req = $1 }
    /Non-2xx or 3xx responses:/ { bad += $5 }
    /Socket errors:/ { gsub(",", ""); bad += $4 + $6 + $8 + $10 }
    END {
      if (rps == "") rps = "-"
      if (p50 == "") p50 = "-"
      if (p99 == "") p99 = "-"
      if (req == "") req = "-"
      print rps, p50, p99, req, bad + 0
    }' "$1"
}

# Truncating keeps the logs from filling the disk; both append.
trim_logs() {
  : >"$tmp/nabix.log"
  : >"$tmp/nginx-access.log"
}

# CPU seconds of this shell's waited-for children (wrk), from `times`.
children_ticks() {
  times >"$tmp/times.txt"
  awk -v hz="$clk_tck" 'NR == 2 {
    n = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); n += p[1] * 60 + p[2] }
    printf "%d", n * hz }' "$tmp/times.txt"
}

run_id=0
extra_pids=""  # clients running beside the measured wrk (the login flood)
# measure <case> <server> <conns> <round> <cpus> <url> [wrk options...]
# Records req/s, p50, p99, the server's CPU per request and the share of the
# machine that processes other than the two servers and wrk used meanwhile.
measure() {
  local case=$1 server=$2 conns=$3 round=$4 cpus=$5 url=$6
  shift 6
  local pids threads out t0 t1 c0 c1 e0 e1 h0 h1 rps p50 p99 req bad cpu others
  if [ "$server" = nginx ]; then pids=$(nginx_pids); else pids=$nabix_pid; fi
  threads=$(taskset -c "$cpus" nproc)
  if [ "$threads" -gt "$conns" ]; then threads=$conns; fi
  run_id=$((run_id + 1))
  out="$tmp/wrk-$run_id.txt"
  t0=$(ticks $pids)
  e0=$(ticks $extra_pids)
  c0=$(children_ticks)
  h0=$(host_ticks)
  timeout $((seconds + 30)) taskset -c "$cpus" wrk -t "$threads" -c "$conns" -d "${seconds}s" \
    --timeout 5s --latency "$@" "$url" >"$out" 2>&1 || true
  t1=$(ticks $pids)
  e1=$(ticks $extra_pids)
  c1=$(children_ticks)
  h1=$(host_ticks)
  read -r rps p50 p99 req bad < <(parse_wrk "$out")
  cpu="-"
  if [ "$req" != "-" ] && [ "$req" -gt 0 ]; then
    cpu=$(awk -v d=$((t1 - t0)) -v hz="$clk_tck" -v n="$req" 'BEGIN { printf "%.2f", d / hz * 1e6 / n }')
  fi
  others=$(awk -v a="$h0" -v b="$h1" -v ours=$((t1 - t0 + c1 - c0 + e1 - e0)) 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    if (y[2] <= x[2]) { print "-"; exit }
    v = 100 * (y[1] - x[1] - ours) / (y[2] - x[2])
    printf "%.0f", v < 0 ? 0 : v }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' measure "$case" "$server" "$conns" \
    "$round" "$rps" "$p50" "$p99" "$cpu" "$others" "$req" "$bad" >>"$tmp/runs.tsv"
  printf '  %-22s %-6s -c%-4s %10s req/s  p50 %8s ms  p99 %8s ms  %7s us/req  others %s%%%s\n' \
    "$case" "$server" "$conns" "$rps" "$p50" "$p99" "$cpu" "$others" \
    "$([ "$bad" != 0 ] && echo "  NOT 2xx or socket errors: $bad")"
  trim_logs
}

# Waits until our server has used under 5 % of a core for a quarter of a
# second (at most 20 s).
wait_idle() {
  local before after i
  before=$(ticks $nabix_pid)
  for i in $(seq 1 80); do
    sleep 0.25
    after=$(ticks $nabix_pid)
    if [ $(((after - before) * 400)) -le $((clk_tck * 5)) ]; then return 0; fi
    before=$after
  done
}

# The client cores split in two: /health's wrk on one half, logins on the other.
read -r health_half login_half < <(taskset -c "$client_cpus" python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
h = max(1, len(cpus) // 2)
print(",".join(map(str, cpus[:h])), ",".join(map(str, cpus[h:] or cpus)))')
login_body="{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}"

health_with_logins() {  # round
  local round=$1 login_out="$tmp/wrk-logins-$1.txt" login_pid rps p50 p99 req bad
  measure "/health alone" nabix 64 "$round" "$health_half" "$nabix_url/health"
  # 64 logins in flight for longer than /health's run, which starts once they are.
  BENCH_LOGIN_BODY="$login_body" taskset -c "$login_half" wrk -t 1 -c 64 -d "$((seconds + 2))s" \
    --timeout 10s --latency -s "$here/login.lua" "$nabix_url/api/auth/login" >"$login_out" 2>&1 &
  login_pid=$!
  extra_pids=$login_pid
  sleep 1
  measure "/health during logins" nabix 64 "$round" "$health_half" "$nabix_url/health"
  extra_pids=""
  wait "$login_pid" || true
  # Logins still queued when the client stops are hashed all the same; the
  # next case starts once they are done.
  wait_idle
  read -r rps p50 p99 req bad < <(parse_wrk "$login_out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' measure logins nabix 64 "$round" \
    "$rps" "$p50" "$p99" - - "$req" "$bad" >>"$tmp/runs.tsv"
  printf '  %-22s %-6s -c%-4s %10s req/s  p50 %8s ms  p99 %8s ms  not 2xx: %s\n' \
    logins nabix 64 "$rps" "$p50" "$p99" "$bad"
}

echo
echo "warming up"
for url in "$nabix_url/health" "$nginx_url/health"; do
  taskset -c "$client_cpus" wrk -t 2 -c 64 -d 2s "$url" >/dev/null 2>&1 || true
done
trim_logs

for round in $(seq 1 "$rounds"); do
  echo
  echo "round $round of $rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # Which server goes first alternates, so drift between the two cancels out.
  if [ $((round % 2)) = 1 ]; then order="nabix nginx"; else order="nginx nabix"; fi
  for conns in "${conn_levels[@]}"; do
    for entry in "/health|/health" "10 KB file|/uploads/bench-10k.jpg" \
      "1 MB file|/uploads/bench-1m.jpg"; do
      for server in $order; do
        if [ "$server" = nabix ]; then base=$nabix_url; else base=$nginx_url; fi
        measure "${entry%%|*}" "$server" "$conns" "$round" "$client_cpus" "$base${entry#*|}"
      done
    done
    measure "admin read" nabix "$conns" "$round" "$client_cpus" "$nabix_url/api/admin/options" \
      -H "Authorization: Bearer $token"
  done
  health_with_logins "$round"
done
stop_nginx

# ---- Search through HTTP, then start-up, on folders with posts ----

search_check() {  # posts
  local posts=$1 entry q lang name i out
  for entry in "English rare|zephyrine|en" "English common|system|en" \
    "Chinese rare|量子纠缠|zh-CN" "Chinese common|数据库|zh-CN"; do
    IFS='|' read -r name q lang <<<"$entry"
    for i in 1 2 3; do
      out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -G \
        --data-urlencode "q=$q" --data-urlencode "lang=$lang" "$nabix_url/api/search")
      printf '%s\t%s\t%s\t%s\n' "$name" "$posts" "${out% *}" "${out#* }" >>"$tmp/search.tsv"
    done
  done
}

echo
echo "search through HTTP at $small_posts and $big_posts posts"
stop_nabix
bash "$here/gen_posts.sh" "$site/data/cms.db" 1 "$small_posts"
start_nabix
search_check "$small_posts"
stop_nabix
bash "$here/gen_posts.sh" "$site/data/cms.db" $((small_posts + 1)) "$big_posts"
# The first start on the bigger folder may build indexes; it is not timed.
start_nabix
search_check "$big_posts"
stop_nabix

echo "start-up to the first answer at $big_posts posts ($starts starts)"
echo "$big_posts" >"$tmp/startup.posts"
python3 "$here/startup.py" "$nabix_bin" "$site" "$port" "$starts" "$server_cpus" \
  "$tmp/nabix.log" | tee "$tmp/startup.out" | sed 's/^/  /'

if [ -x "$db_bench" ]; then
  echo
  echo "search and index update in process: $db_bench ${db_args[*]} (at most ${db_timeout}s)"
  { timeout "$db_timeout" taskset -c "$server_cpus" "$db_bench" "${db_args[@]}" 2>&1 &&
    echo 0 >"$tmp/db.rc" || echo $? >"$tmp/db.rc"; } |
    tee "$tmp/db.out" | { grep -v '^RESULT' || true; } | sed 's/^/  /'
else
  echo "bench: $db_bench is missing; search and index figures are not measured" >&2
  : >"$tmp/db.out"
fi

posts_bench="$build_dir/bench/posts/posts_bench"
if [ -x "$posts_bench" ]; then
  echo
  echo "post saves through the route table and the public search: $posts_bench"
  taskset -c "$server_cpus" "$posts_bench" --posts "$big_posts" 2>&1 |
    { grep -v '^RESULT' || true; } | sed 's/^/  /' ||
    echo "bench: a post save or search goal was missed" >&2
else
  echo "bench: $posts_bench is missing; post saves are not measured" >&2
fi

echo
# The image optimiser against ImageMagick, on the first server core.
bash "$here/media/run.sh" "$build_dir" "${server_cpus%%[-,]*}" 2>&1 | sed 's/^/  /' ||
  echo "bench: the image optimiser bench failed" >&2

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/report.py" "$tmp"
