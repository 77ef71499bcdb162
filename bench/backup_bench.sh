#!/usr/bin/env bash
# Post saves while a hot backup runs, on the real server with a database of
# generated posts (bench/growth's seeder, written as saves write them).
#
#   bash bench/backup_bench.sh [build-dir]
#
# BENCH_BACKUP_POSTS posts (default 40000, about 640 MB) are seeded, then
# each of BENCH_ROUNDS rounds (default 3) downloads a backup
# (/api/admin/tools/db-backup) and, from the moment its working folder
# appears until its last byte has arrived, sends a save every
# BENCH_BACKUP_SAVE_MS (default 100: ten a second, far above a site's
# editors; 0: one after another), a create, then an update of that post,
# and so on, each timed. After the first round, as many saves as it made
# (at least 50) are timed with no backup, for comparison. Printed: each
# backup's time, size and check, and p50, p99 and max of the saves, quiet
# and during the backups, and of the first save of each backup. Goal: with
# a database of at least 500 MB, every save during a backup answers in
# under 200 ms. Exits 1 when an answer was not 2xx or a received copy
# failed its integrity check. BENCH_KEEP=1 keeps the temporary folder.
#
# Saves one after another (BENCH_BACKUP_SAVE_MS=0) write the log faster
# than a copy's snapshot lets it be checkpointed; once the copy ends, the
# commit that finds the log past the database's inline-checkpoint bound
# copies it back itself, and that one save takes as long.
set -euo pipefail

bench_name="backup bench"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_prepare "${1:-build}"
seed_bin="$build_dir/bench/growth/growth_seed"
if [ ! -x "$seed_bin" ]; then
  echo "backup bench: $seed_bin is missing (make build)" >&2
  exit 1
fi
posts=${BENCH_BACKUP_POSTS:-40000}
save_ms=${BENCH_BACKUP_SAVE_MS:-100}

mkdir -p "$site/data"
echo "backup bench: seeding $posts posts" >&2
"$seed_bin" "$site/data/cms.db" "$posts" >&2
db_bytes=$(stat -c %s "$site/data/cms.db")
start_nabix

echo "## backup benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "machine: $(nproc) cores, load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$here/growth" python3 - "$url" "$site/data" "$tmp" "$rounds" "$db_bytes" "$posts" "$save_ms" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time, urllib.parse

from growth import document  # the growth bench's saved body

url, data_dir, tmp = sys.argv[1:4]
rounds, db_bytes, posts, save_ms = (int(v) for v in sys.argv[4:8])
GOAL_MS = 200
MIN_DB_BYTES = 500 * 1000 * 1000
parts = urllib.parse.urlsplit(url)
conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
errors = []


def call(method, path, body=None, headers=None):
    h = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    t0 = time.perf_counter()
    conn.request(method, path, body=data, headers=h)
    res = conn.getresponse()
    payload = res.read()
    return res.status, payload, (time.perf_counter() - t0) * 1000


status, body, _ = call("POST", "/api/auth/login",
                       {"username": "bench", "password": "bench-password-1"})
if status != 200:
    sys.exit(f"backup bench: sign-in answered {status}")
admin = {"Authorization": "Bearer " + json.loads(body)["token"]}


saved = 0
last_post = None


def save():
    """One save, a create or an update of the post the last create made: its ms."""
    global saved, last_post
    saved += 1
    if last_post is None:
        status, body, ms = call("POST", "/api/admin/posts", {
            "title": f"Backup bench post {saved}", "status": "published",
            "content_json": document(saved)}, admin)
        if status == 200:
            last_post = json.loads(body)["data"]["id"]
    else:
        status, _, ms = call("PUT", f"/api/admin/posts/{last_post}",
                             {"content_json": document(saved)}, admin)
        last_post = None
    if status != 200:
        errors.append(f"save answered {status}")
    return ms


work = os.path.join(data_dir, "backup-work")


def backup_folders():
    try:
        return {n for n in os.listdir(work) if n.startswith("nabix-backup-")}
    except FileNotFoundError:
        return set()


for _ in range(6):  # warm: the first saves read what later ones find cached
    save()
during, firsts, backups = [], [], []
for r in range(rounds):
    out = os.path.join(tmp, "backup.db")
    earlier = backup_folders()  # the last round's may not be gone yet
    curl = subprocess.Popen(
        ["curl", "-s", "-o", out, "-w", "%{http_code} %{time_total} %{size_download}",
         "-H", "Authorization: " + admin["Authorization"],
         url + "/api/admin/tools/db-backup"],
        stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while curl.poll() is None and backup_folders() <= earlier and time.monotonic() < deadline:
        time.sleep(0.001)
    times = []
    next_save = time.monotonic()
    while curl.poll() is None:
        pause = next_save - time.monotonic()
        if pause > 0:
            time.sleep(pause)
            continue  # the backup may have ended meanwhile
        times.append(save())
        # A slow save is not made up for with a burst.
        next_save = max(next_save + save_ms / 1000, time.monotonic())
    code, took, size = curl.communicate()[0].split()
    check = subprocess.run(["sqlite3", out, "PRAGMA integrity_check"], capture_output=True,
                           text=True).stdout.strip()
    if code != "200" or check != "ok":
        errors.append(f"backup {r + 1} answered {code}, its check: {check or 'none'}")
    backups.append((float(took), int(size), check))
    during += times
    if times:
        firsts.append(times[0])
    print(f"round {r + 1}: backup {float(took):.1f} s, {int(size) / 1e6:.0f} MB, check {check}; "
          f"{len(times)} saves, first {times[0] if times else 0:.1f} ms, "
          f"max {max(times) if times else 0:.1f} ms", flush=True)
    if r == 0:
        # The same number of saves, at the same pace, with no backup.
        quiet = []
        for _ in range(max(len(times), 50)):
            t0 = time.monotonic()
            quiet.append(save())
            time.sleep(max(0.0, t0 + save_ms / 1000 - time.monotonic()))


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))] if xs else 0.0


print(f"database: {db_bytes / 1e6:.0f} MB, {posts} posts; {rounds} backups, "
      f"median {statistics.median(b[0] for b in backups):.1f} s; a save every {save_ms} ms")
print(f"{'saves':<28} {'count':>6} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
for name, xs in (("quiet", quiet), ("during a backup", during),
                 ("first of each backup", firsts)):
    print(f"{name:<28} {len(xs):>6} {pct(xs, 0.5):>8.1f} {pct(xs, 0.99):>8.1f} "
          f"{max(xs) if xs else 0:>8.1f}")
met = db_bytes >= MIN_DB_BYTES and bool(during) and max(during) < GOAL_MS and not errors
print(f"goal: every save during a backup of a database of at least 500 MB under "
      f"{GOAL_MS} ms: met: {'yes' if met else 'no'}")
for e in errors[:10]:
    print(f"error: {e}")
sys.exit(1 if errors else 0)
PY
