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
# (default 3). Goal: the busy p99 within 50 ms of the quiet one, for saves
# and for pages.
#
# Then the busy-batch case, with two more plugins shaped like an ordinary
# analytics plugin, enabled one at a time: each appends its tag in
# "theme.head_render", sets a meta key in "POST_BEFORE_SAVE" and has a batch
# hook for visitor events that keeps it busy about 10 s per batch, "spin"
# by spinning 9.5 s and "collector" by ten CMS.Http.Get calls to a local
# collector that answers each after 1 s. Per plugin and round,
# BENCH_BUSY_POSTS saves and as many pages (default 100), from two clients
# side by side, are measured quiet, and paced at one each 300 ms per client
# while a beacon every 2 s keeps its batch hook busy; the plugin is
# disabled and enabled after a busy run so that the next run starts idle.
# Goals: busy p99 under 300 ms for pages and under 1000 ms for saves. Every
# quiet page must carry the tag and every quiet save the key; the busy ones
# passed over are counted.
#
# BENCH_CASES (default "operations busy-batch") picks the cases. Printed are
# each case's p50 and p99, the operations done and the goals with "met".
# Exits 1 when an answer was not 2xx, a check failed or a goal was missed.
set -euo pipefail

bench_name="plugin operations bench"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"
bench_prepare "${1:-build}"
posts=${BENCH_POSTS:-300}
busy_posts=${BENCH_BUSY_POSTS:-100}
cases=${BENCH_CASES:-operations busy-batch}
admin_user=bench
admin_password=bench-password-1

has_case() { [[ " $cases " == *" $1 "* ]]; }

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

# The slow collector of the busy-batch case: each request answered after
# 1 s, its path then written as a line of $tmp/collector.
collector_port=$(free_port)
: >"$tmp/collector"
python3 - "$collector_port" "$tmp/collector" <<'PY' &
import http.server, sys, time
port, log = int(sys.argv[1]), sys.argv[2]
class Collector(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/ready":
            time.sleep(1)
            with open(log, "a") as f:
                f.write(self.path + "\n")
        body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except ConnectionError:  # a stopped batch call hung up
            pass
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Collector).serve_forever()
PY
collector_pid=$!
trap 'stop collector_pid; bench_cleanup' EXIT
wait_ready "http://127.0.0.1:$collector_port/ready" "$tmp/collector"
# CMS.Http may reach loopback only where the site allows it; bench_prepare's
# config ends inside its security section.
printf '  fetch_allowed_networks: ["127.0.0.1/32"]\n' >>"$site/config.yaml"

start_nabix
grep -q "Loaded active plugin 'slow'" "$tmp/nabix.log" ||
  { echo "$bench_name: the plugins did not load" >&2; exit 1; }
token=$(curl -fs -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}" \
  "$url/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

admin_post() {  # path under /api/admin
  curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d '{}' "$url/api/admin$1" ||
    { echo "$bench_name: POST /api/admin$1 failed" >&2; exit 1; }
}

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

# A beacon to plugin `id` every 2 s, with no header but Origin, until the
# file `stop` appears; each line of $tmp/beacons is "<id> <status>".
beacons() {  # id
  python3 - "$port" "$1" "$tmp/stop" >>"$tmp/beacons" <<'PY'
import http.client, json, os, sys, time
port, plugin_id, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
n = 0
while not os.path.exists(stop):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", f"/api/plugins/{plugin_id}/events",
                 json.dumps({"page": "/", "n": n}), {"Origin": f"http://127.0.0.1:{port}"})
    res = conn.getresponse()
    res.read()
    conn.close()
    print(plugin_id, res.status, flush=True)
    n += 1
    time.sleep(2)
PY
}

# One busy-batch run's saves and pages, each from a client of its own:
# lines "<id> <case> save <ms>" and "<id> <case> page <ms> <1 when the
# plugin's tag is in the page, else 0>".
measure_batch() {  # id case
  python3 - "$1" "$2" "$port" "$token" "$busy_posts" <<'PY'
import http.client, json, sys, threading, time
plugin_id, case, port, token, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
admin = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
doc = {"type": "doc", "content": [
       {"type": "paragraph", "content": [{"type": "text", "text": "word " * 50}]}]}
tag = b"<script>/*analytics*/</script>"
# While busy, a client sends at most one request each 300 ms, so that its
# samples spread over the batches and the gaps between them by their time
# instead of crowding into the gaps, where answers are fast; saves and
# pages apart, so that neither takes the other's wait.
pace = 0.3 if case == "busy" else 0
lines, failures = [], []
def client(kind):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for i in range(count):
        start = time.perf_counter()
        if kind == "save":
            body = json.dumps({"title": f"Bench batch {plugin_id} {case} {i}", "status": "published",
                               "content_json": doc, "meta": {"n": i}})
            conn.request("POST", "/api/admin/posts", body, admin)
        else:
            conn.request("GET", "/", headers={"Authorization": "Bearer not-a-login"})
        res = conn.getresponse()
        data = res.read()
        took = (time.perf_counter() - start) * 1000
        if res.status != 200:
            failures.append(f"plugin operations bench: a {kind} answered {res.status}: {data[:200]!r}")
            return
        lines.append(f"{plugin_id} {case} save {took:.3f}" if kind == "save" else
                     f"{plugin_id} {case} page {took:.3f} {int(tag in data)}")
        time.sleep(max(0, start + pace - time.perf_counter()))
threads = [threading.Thread(target=client, args=(kind,)) for kind in ("save", "page")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("\n".join(lines))
if failures:
    sys.exit(failures[0])
PY
}

echo "$bench_name: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "cases: $cases; $posts saves and pages per operations run, $busy_posts per busy-batch run," \
  "$rounds rounds"
measure warm-up >/dev/null
results="$tmp/results"
batch_results="$tmp/batch_results"
for file in "$results" "$tmp/ops" "$batch_results" "$tmp/batch_saves" "$tmp/beacons"; do
  : >"$file"
done

if has_case operations; then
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
    echo "$bench_name: operations round $round of $rounds done" >&2
  done

  # Every quiet save carries the save hook's key and the renderer's HTML (a
  # busy one lacks the HTML only while "slow" is disabled).
  check=$(sqlite3 "$site/data/cms.db" ".timeout 5000" \
    "SELECT count(*), sum(json_extract(meta, '\$.touched') = 1),
            sum(instr(content_html, 'class=\"card\"') > 0)
     FROM posts WHERE title LIKE 'Bench post quiet %'")
  [ "$check" = "$((posts * rounds))|$((posts * rounds))|$((posts * rounds))" ] ||
    { echo "$bench_name: of the quiet saves (count|hooked|rendered): $check" >&2; exit 1; }
fi

if has_case busy-batch; then
  # Written only now, so that the operations case runs without them.
  analytics_plugin() {  # id batch-hook-body
    plugin "$1" ',"permissions":["events","http"]' "
CMS.RegisterHook('theme.head_render', function (d) { d.append_html = '<script>/*analytics*/</script>'; });
CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { d.meta.analytics = 1; });
CMS.RegisterBatchHook('beacon', function (records) { $2 });"
  }
  analytics_plugin spin 'var end = Date.now() + 9500; while (Date.now() < end) {}'
  analytics_plugin collector \
    "for (var i = 0; i < 10; i++) CMS.Http.Get('http://127.0.0.1:$collector_port/collect/' + i);"
  admin_post /plugins/reload
  for id in spin collector; do
    grep -q "Loaded active plugin '$id'" "$tmp/nabix.log" ||
      { echo "$bench_name: the plugin '$id' did not load" >&2; exit 1; }
  done
  admin_post /plugins/collector/disable
  for id in spin collector; do
    if [ "$id" = collector ]; then
      admin_post /plugins/spin/disable
      admin_post /plugins/collector/enable
    fi
    for round in $(seq 1 "$rounds"); do
      order=(quiet busy)
      [ $((round % 2)) = 0 ] && order=(busy quiet)
      for name in "${order[@]}"; do
        if [ "$name" = busy ]; then
          rm -f "$tmp/stop"
          beacons "$id" &
          beacons_pid=$!
          sleep 3  # the first beacon's batch has begun (the worker's tick is 2 s)
          measure_batch "$id" busy >>"$batch_results"
          touch "$tmp/stop"
          wait "$beacons_pid"
          # A fresh sandbox ends the batch under way and drops the queued
          # events, so the next run starts with the plugin idle.
          admin_post "/plugins/$id/disable"
          admin_post "/plugins/$id/enable"
        else
          measure_batch "$id" quiet >>"$batch_results"
        fi
      done
      echo "$bench_name: busy-batch $id round $round of $rounds done" >&2
    done
    for name in quiet busy; do
      printf '%s %s %s\n' "$id" "$name" "$(sqlite3 "$site/data/cms.db" ".timeout 5000" \
        "SELECT count(*), coalesce(sum(json_extract(meta, '\$.analytics') IS NOT 1), 0)
         FROM posts WHERE title LIKE 'Bench batch $id $name %'")" >>"$tmp/batch_saves"
    done
    printf '%s failed %s\n' "$id" \
      "$(grep -c "\[Plugin:$id\] BatchHook 'beacon'.*failed" "$tmp/nabix.log" || true)" \
      >>"$tmp/batch_saves"
  done
fi

python3 - "$results" "$tmp/ops" "$batch_results" "$tmp/batch_saves" "$tmp/beacons" \
  "$(wc -l <"$tmp/collector")" <<'PY'
import sys
results, ops_file, batch_file, saves_file, beacons_file = sys.argv[1:6]
collector_requests = int(sys.argv[6])
samples = {}
for line in open(results):
    case, kind, ms = line.split()
    samples.setdefault((case, kind), []).append(float(ms))
ops = {}
for line in open(ops_file):
    parts = line.split()
    ops.setdefault(parts[0], []).append(float(parts[1]))
batch, untagged = {}, {}
for line in open(batch_file):
    parts = line.split()
    batch.setdefault(tuple(parts[:3]), []).append(float(parts[3]))
    if parts[2] == "page" and parts[4] == "0":
        untagged[tuple(parts[:2])] = untagged.get(tuple(parts[:2]), 0) + 1
saves, failed = {}, {}
for line in open(saves_file):
    plugin_id, case, value = line.split()
    if case == "failed":
        failed[plugin_id] = int(value)
    else:
        count, unhooked = value.split("|")
        saves[(plugin_id, case)] = (int(count), int(unhooked))
beacons = {}
for line in open(beacons_file):
    plugin_id, status = line.split()
    beacons.setdefault(plugin_id, []).append(status)
def q(v, p):
    v = sorted(v)
    return v[int(p * (len(v) - 1))]
checks_ok = True
if ops:
    print("plugin operations under way:",
          ", ".join(f"{op} x{len(t)} (max {max(t):.2f} s)" for op, t in sorted(ops.items())))
shapes = [p for p in ("spin", "collector") if (p, "quiet", "page") in batch]
if shapes:
    print("busy batch hooks:", ", ".join(
        f"{p} {len(beacons.get(p, []))} beacons, {failed.get(p, 0)} batch calls failed or stopped"
        for p in shapes) + f"; collector requests answered: {collector_requests}")
    for p in shapes:
        bad = [s for s in beacons.get(p, []) if s != "204"]
        if bad or not beacons.get(p):
            print(f"plugin operations bench: beacons to {p} answered {bad or 'nothing'}", file=sys.stderr)
            checks_ok = False
    if "collector" in shapes and collector_requests == 0:
        print("plugin operations bench: the collector was never reached", file=sys.stderr)
        checks_ok = False
print(f"{'':<40} {'p50 ms':>8} {'p99 ms':>8} {'count':>6}")
met_all = True
if ("quiet", "save") in samples:
    for kind, label in (("save", "POST /api/admin/posts"), ("page", "GET / uncached")):
        quiet, busy = samples[("quiet", kind)], samples[("busy", kind)]
        print(f"{label + ', quiet':<40} {q(quiet, .5):>8.2f} {q(quiet, .99):>8.2f} {len(quiet):>6}")
        print(f"{label + ', plugins changing':<40} {q(busy, .5):>8.2f} {q(busy, .99):>8.2f} {len(busy):>6}")
        d = q(busy, .99) - q(quiet, .99)
        met = d <= 50
        met_all &= met
        print(f"  p99 difference {d:+.2f} ms; goal: within 50 ms; met: {'yes' if met else 'no'}")
for p in shapes:
    for kind, label, goal in (("save", "POST /api/admin/posts", 1000), ("page", "GET / uncached", 300)):
        quiet, busy = batch[(p, "quiet", kind)], batch[(p, "busy", kind)]
        print(f"{label + f', {p} quiet':<40} {q(quiet, .5):>8.2f} {q(quiet, .99):>8.2f} {len(quiet):>6}")
        print(f"{label + f', {p} busy':<40} {q(busy, .5):>8.2f} {q(busy, .99):>8.2f} {len(busy):>6}")
        met = q(busy, .99) < goal
        met_all &= met
        if kind == "save":
            count, unhooked = saves[(p, "busy")]
            quiet_count, quiet_unhooked = saves[(p, "quiet")]
            passed = f"busy saves without the hook's key (passed over): {unhooked} of {count}"
            if quiet_count != len(quiet) or quiet_unhooked:
                print(f"plugin operations bench: quiet {p} saves without the hook's key: "
                      f"{quiet_unhooked} of {quiet_count}", file=sys.stderr)
                checks_ok = False
        else:
            passed = f"busy pages without the tag (passed over): {untagged.get((p, 'busy'), 0)} of {len(busy)}"
            if untagged.get((p, "quiet"), 0):
                print(f"plugin operations bench: quiet {p} pages without the tag: "
                      f"{untagged[(p, 'quiet')]} of {len(quiet)}", file=sys.stderr)
                checks_ok = False
        print(f"  busy p99 {q(busy, .99) - q(quiet, .99):+.2f} ms beside quiet; {passed}")
        print(f"  goal: busy p99 under {goal} ms; met: {'yes' if met else 'no'}")
sys.exit(0 if met_all and checks_ok else 1)
PY
