#!/usr/bin/env bash
# Post saves and uncached pages while plugins are loaded, reloaded, enabled
# and disabled, measured from outside on the real server.
#
#   bash bench/plugin/operations_bench.sh [build-dir]
#
# One site with two plugins: "slow", whose batch hook for visitor events
# spins 3 s and which renders the "card" block, and "meta", which sets a
# key of the post's meta in "POST_BEFORE_SAVE". Each round measures, one
# after the other on kept-alive connections, BENCH_POSTS saves (default
# 300) and as many uncached home pages (an Authorization header keeps the
# page cache out):
#   - quiet: no plugin operation under way;
#   - busy: beside a loop that sends 600 beacons to "slow" (its queue then
#     holds minutes of batch work), disables it, enables it and reloads all
#     plugins, again and again.
# The quiet and busy runs take turns going first, for BENCH_ROUNDS rounds
# (default 3). Printed are each case's p50 and p99, the operations done,
# and the goal: the busy p99 within 50 ms of the quiet one, for saves and
# for pages. Exits 1 when an answer was not 2xx or a check failed.
set -euo pipefail

bench_name="plugin operations bench"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"
bench_prepare "${1:-build}"
posts=${BENCH_POSTS:-300}
admin_user=bench
admin_password=bench-password-1

plugin() {  # id manifest-extra script
  mkdir -p "$site/plugins/$1"
  printf '{"id":"%s","name":"%s","version":"1.0"%s}\n' "$1" "$1" "$2" >"$site/plugins/$1/plugin.json"
  printf '%s\n' "$3" >"$site/plugins/$1/backend.js"
}
plugin slow ',"permissions":["events"]' "
CMS.RegisterBatchHook('beacon', function (records) {
  var end = Date.now() + 3000;
  while (Date.now() < end) {}
});
CMS.RegisterBlockRenderer('card', function (node) { return '<div class=\"card\">card</div>'; });"
plugin meta '' "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { d.meta.touched = 1; });"

start_nabix
grep -q "Loaded active plugin 'slow'" "$tmp/nabix.log" ||
  { echo "$bench_name: the plugins did not load" >&2; exit 1; }
token=$(curl -fs -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}" \
  "$url/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# The plugin operations, until the file `stop` appears; each line of
# $tmp/ops is one operation and the seconds it took.
operations() {
  python3 - "$port" "$token" "$tmp/stop" >>"$tmp/ops" <<'PY'
import http.client, json, os, sys, time
port, token, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
origin = f"http://127.0.0.1:{port}"
def call(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, body, headers or {})
    res = conn.getresponse()
    res.read()
    conn.close()
    return res.status
admin = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
while not os.path.exists(stop):
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for i in range(600):
        conn.request("POST", "/api/plugins/slow/events", json.dumps({"n": i}),
                     {"Origin": origin, "Content-Type": "application/json"})
        conn.getresponse().read()
    conn.close()
    print(f"beacons {time.perf_counter() - start:.3f}", flush=True)
    for op, path in (("disable", "/api/admin/plugins/slow/disable"),
                     ("enable", "/api/admin/plugins/slow/enable"),
                     ("reload", "/api/admin/plugins/reload")):
        start = time.perf_counter()
        status = call("POST", path, "{}", admin)
        print(f"{op} {time.perf_counter() - start:.3f} {status}", flush=True)
PY
}

# One case's saves and pages: lines "<case> save|page <ms>".
measure() {  # case
  python3 - "$1" "$port" "$token" "$posts" <<'PY'
import http.client, json, sys, time
case, port, token, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
admin = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
doc = {"type": "doc", "content": [{"type": "card"},
       {"type": "paragraph", "content": [{"type": "text", "text": "word " * 50}]}]}
for i in range(count):
    body = json.dumps({"title": f"Bench post {case} {i}", "status": "published",
                       "content_json": doc, "meta": {"n": i}})
    start = time.perf_counter()
    conn.request("POST", "/api/admin/posts", body, admin)
    res = conn.getresponse()
    data = res.read()
    took = (time.perf_counter() - start) * 1000
    if res.status != 200:
        sys.exit(f"plugin operations bench: a save answered {res.status}: {data[:200]!r}")
    print(case, "save", f"{took:.3f}")
    start = time.perf_counter()
    conn.request("GET", "/", headers={"Authorization": "Bearer not-a-login"})
    res = conn.getresponse()
    data = res.read()
    took = (time.perf_counter() - start) * 1000
    if res.status != 200:
        sys.exit(f"plugin operations bench: the home page answered {res.status}")
    print(case, "page", f"{took:.3f}")
PY
}

echo "$bench_name: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$posts saves and pages per case and round, $rounds rounds"
measure warm-up >/dev/null
results="$tmp/results"
: >"$results" >"$tmp/ops"
for round in $(seq 1 "$rounds"); do
  order=(quiet busy)
  [ $((round % 2)) = 0 ] && order=(busy quiet)
  for name in "${order[@]}"; do
    if [ "$name" = busy ]; then
      rm -f "$tmp/stop"
      operations &
      ops_pid=$!
      sleep 1  # the first beacons are queued and a batch runs
      measure busy >>"$results"
      touch "$tmp/stop"
      wait "$ops_pid"
    else
      measure quiet >>"$results"
    fi
  done
  echo "$bench_name: round $round of $rounds done" >&2
done

# Every quiet save carries the save hook's key and the renderer's HTML (a
# busy one lacks the HTML only while "slow" is disabled).
check=$(sqlite3 "$site/data/cms.db" ".timeout 5000" \
  "SELECT count(*), sum(json_extract(meta, '\$.touched') = 1),
          sum(instr(content_html, 'class=\"card\"') > 0)
   FROM posts WHERE title LIKE 'Bench post quiet %'")
[ "$check" = "$((posts * rounds))|$((posts * rounds))|$((posts * rounds))" ] ||
  { echo "$bench_name: of the quiet saves (count|hooked|rendered): $check" >&2; exit 1; }

python3 - "$results" "$tmp/ops" <<'PY'
import sys
samples = {}
for line in open(sys.argv[1]):
    case, kind, ms = line.split()
    samples.setdefault((case, kind), []).append(float(ms))
ops = {}
for line in open(sys.argv[2]):
    parts = line.split()
    ops.setdefault(parts[0], []).append(float(parts[1]))
def q(v, p):
    v = sorted(v)
    return v[int(p * (len(v) - 1))]
print("plugin operations under way:",
      ", ".join(f"{op} x{len(t)} (max {max(t):.2f} s)" for op, t in sorted(ops.items())))
print(f"{'':<40} {'p50 ms':>8} {'p99 ms':>8} {'count':>6}")
met_all = True
for kind, label in (("save", "POST /api/admin/posts"), ("page", "GET / uncached")):
    quiet, busy = samples[("quiet", kind)], samples[("busy", kind)]
    print(f"{label + ', quiet':<40} {q(quiet, .5):>8.2f} {q(quiet, .99):>8.2f} {len(quiet):>6}")
    print(f"{label + ', plugins changing':<40} {q(busy, .5):>8.2f} {q(busy, .99):>8.2f} {len(busy):>6}")
    d = q(busy, .99) - q(quiet, .99)
    met = d <= 50
    met_all &= met
    print(f"  p99 difference {d:+.2f} ms; goal: within 50 ms; met: {'yes' if met else 'no'}")
sys.exit(0 if met_all else 1)
PY
