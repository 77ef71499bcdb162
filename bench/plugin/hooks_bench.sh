#!/usr/bin/env bash
# The cost of plugin hooks on the real server, measured from outside.
#
#   bash bench/plugin/hooks_bench.sh [build-dir]
#
# Three sites, each a fresh folder whose administrator start-up seeds from
# the environment, signed in once:
#   - plain: no plugins;
#   - hooked: three plugins, each setting one key of the post's meta in
#     "POST_BEFORE_SAVE";
#   - busy: one plugin whose "theme.head_render" handler spins 90 ms.
# Cases:
#   1. POST /api/admin/posts on plain and hooked, BENCH_POSTS saves each
#      (default 300) over one kept-alive connection, for BENCH_ROUNDS rounds
#      (default 3), the sites taking turns to go first; printed are each
#      round's p50s, each site's p50 and p99, the difference of the p50s and
#      the goal: the hooked p50 within 2 ms of the plain one. The hooked
#      site's saved posts must carry the three keys.
#   2. On busy: /health alone, then uncached home pages (an Authorization
#      header keeps the page cache out) on BENCH_PAGE_CONNECTIONS connections
#      (default 4) with /health beside them, BENCH_SECONDS each (default 5):
#      requests/s, p50 and p99 of each. Every page waits for the one plugin
#      thread, on its compute thread; /health should not.
# Exits 1 when an answer was not 2xx or a check failed.
set -euo pipefail

build_dir=${1:-build}
rounds=${BENCH_ROUNDS:-3}
posts=${BENCH_POSTS:-300}
seconds=${BENCH_SECONDS:-5}
page_connections=${BENCH_PAGE_CONNECTIONS:-4}
nabix_bin=$(realpath "$build_dir/nabix")
for tool in wrk curl python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "hooks bench: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/nabix-hooks-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ "${BENCH_KEEP:-0}" = 1 ] && echo "hooks bench: kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT

bench_name="hooks bench"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"

admin_user=bench
admin_password=bench-password-1

plugin() {  # site id script
  mkdir -p "$1/plugins/$2"
  printf '{"id":"%s","name":"%s","version":"1.0"}\n' "$2" "$2" >"$1/plugins/$2/plugin.json"
  printf '%s\n' "$3" >"$1/plugins/$2/backend.js"
}

# Starts a site and prints its port; the server's pid goes to pids.
start_site() {  # name
  local site="$tmp/$1" port secret
  mkdir -p "$site"
  port=$(free_port)
  secret="bench-secret-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  printf 'server:\n  port: %s\nsecurity:\n  jwt_secret: %s\n' "$port" "$secret" >"$site/config.yaml"
  (cd "$site" && exec env NABIX_ADMIN_USER=$admin_user NABIX_ADMIN_PASSWORD=$admin_password \
    "$nabix_bin" >>"$site/nabix.log" 2>&1) &
  pids+=($!)
  wait_ready "http://127.0.0.1:$port/health" "$site/nabix.log" >&2
  echo "$port"
}

login() {  # port
  curl -fs -X POST -H 'Content-Type: application/json' \
    -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}" \
    "http://127.0.0.1:$1/api/auth/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

mkdir -p "$tmp/plain" "$tmp/hooked" "$tmp/busy"
for n in 1 2 3; do
  plugin "$tmp/hooked" "meta-$n" "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { d.meta.k$n = $n; });"
done
plugin "$tmp/busy" spin "CMS.RegisterHook('theme.head_render', function (d) {
  var end = Date.now() + 90;
  while (Date.now() < end) {}
  d.append_html = '<meta name=\"spun\" content=\"90ms\">';
});"

plain_port=$(start_site plain)
hooked_port=$(start_site hooked)
busy_port=$(start_site busy)
plain_token=$(login "$plain_port")
hooked_token=$(login "$hooked_port")
grep -q "Loaded active plugin 'meta-3'" "$tmp/hooked/nabix.log" ||
  { echo "hooks bench: the hooked site did not load its plugins" >&2; exit 1; }

echo "hooks bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$posts saves per site and round, $rounds rounds; pages ${seconds}s on $page_connections connections"

# ---- 1. Saves ----

results="$tmp/saves"
: >"$results"
save_round() {  # site port token [count]
  python3 - "$1" "$2" "$3" "${4:-$posts}" <<'PY'
import http.client, json, sys, time
site, port, token, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
for i in range(count):
    body = json.dumps({"title": f"Bench post {i}", "excerpt": "An excerpt",
                       "content_html": "<p>" + "word " * 200 + "</p>", "meta": {"n": i}})
    start = time.perf_counter()
    conn.request("POST", "/api/admin/posts", body, headers)
    res = conn.getresponse()
    data = res.read()
    took = (time.perf_counter() - start) * 1000
    if res.status != 200:
        sys.exit(f"hooks bench: {site} save answered {res.status}: {data[:200]!r}")
    print(site, f"{took:.3f}")
PY
}
# A few unmeasured saves first: the first ones of a fresh site pay for
# caches and the database's growth.
save_round plain "$plain_port" "$plain_token" 20 >/dev/null
save_round hooked "$hooked_port" "$hooked_token" 20 >/dev/null
# The sites take turns going first, so neither always follows the other.
for round in $(seq 1 "$rounds"); do
  order=(plain hooked)
  [ $((round % 2)) = 0 ] && order=(hooked plain)
  for name in "${order[@]}"; do
    port_var="${name}_port" token_var="${name}_token"
    save_round "$name" "${!port_var}" "${!token_var}" | sed "s/\$/ $round/" >>"$results"
  done
  echo "hooks bench: saves, round $round of $rounds done" >&2
done

# The hooked site's saves carry the three keys.
last_meta=$(sqlite3 "$tmp/hooked/data/cms.db" \
  ".timeout 5000" "SELECT meta FROM posts ORDER BY id DESC LIMIT 1" |
  python3 -c '
import json, sys
meta = json.load(sys.stdin)
print(",".join(f"{k}={meta.get(k)}" for k in ("k1", "k2", "k3")))')
[ "$last_meta" = "k1=1,k2=2,k3=3" ] ||
  { echo "hooks bench: the hooked save carries $last_meta" >&2; exit 1; }

python3 - "$results" <<'PY'
import sys
samples, rounds = {}, {}
for line in open(sys.argv[1]):
    site, ms, round_ = line.split()
    samples.setdefault(site, []).append(float(ms))
    rounds.setdefault((site, int(round_)), []).append(float(ms))
def q(v, p):
    v = sorted(v)
    return v[int(p * (len(v) - 1))]
plain, hooked = samples["plain"], samples["hooked"]
per_round = "; ".join(
    f"{q(rounds[('plain', r)], .5):.2f} / {q(rounds[('hooked', r)], .5):.2f}"
    for r in sorted({r for _, r in rounds}))
print(f"per-round p50s, ms (no plugins / hooked): {per_round}")
d = q(hooked, 0.5) - q(plain, 0.5)
print(f"{'POST /api/admin/posts':<28} {'p50 ms':>8} {'p99 ms':>8} {'saves':>6}")
print(f"{'  no plugins':<28} {q(plain, .5):>8.2f} {q(plain, .99):>8.2f} {len(plain):>6}")
print(f"{'  3 POST_BEFORE_SAVE hooks':<28} {q(hooked, .5):>8.2f} {q(hooked, .99):>8.2f} {len(hooked):>6}")
print(f"  p50 difference {d:+.2f} ms; goal: within 2 ms; met: {'yes' if d <= 2 else 'no'}")
PY

# ---- 2. Pages beside a busy head hook ----

busy_url="http://127.0.0.1:$busy_port"
curl -fs -H "Authorization: Bearer not-a-login" "$busy_url/" | grep -q '<meta name="spun"' ||
  { echo "hooks bench: the busy site's home page lacks the hook's HTML" >&2; exit 1; }

run_wrk() {  # out connections url [header]
  local out=$1 args=(-t1 -c"$2" -d"${seconds}s" --timeout 10s --latency)
  [ $# -gt 3 ] && args+=(-H "$4")
  wrk "${args[@]}" "$3" >"$out"
}
wrk_line() {  # label out
  python3 - "$1" "$2" <<'PY'
import re, sys
t = open(sys.argv[2]).read()
def ms(label):
    m = re.search(label + r"\s+([\d.]+)(us|ms|s)\b", t)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
errors = re.search(r"Socket errors: (.*)", t)
print(f"  {sys.argv[1]:<36} {rps:>9.0f} {ms('50%'):>8.2f} {ms('99%'):>8.2f}"
      f"{'  non-2xx ' + bad.group(1) if bad else ''}{'  socket errors: ' + errors.group(1) if errors else ''}")
if bad or errors:
    sys.exit(1)
PY
}
echo "pages on the busy site (head hook spins 90 ms)  req/s   p50 ms   p99 ms"
run_wrk "$tmp/health-alone" 4 "$busy_url/health"
wrk_line "/health alone, 4 connections" "$tmp/health-alone"
run_wrk "$tmp/pages" "$page_connections" "$busy_url/" "Authorization: Bearer not-a-login" &
pages_pid=$!
run_wrk "$tmp/health-beside" 4 "$busy_url/health"
wait "$pages_pid"
wrk_line "uncached /, $page_connections connections" "$tmp/pages"
wrk_line "/health beside them, 4 connections" "$tmp/health-beside"
