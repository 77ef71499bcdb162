#!/usr/bin/env bash
# The public site under load: the real server on a seeded site (20 posts of
# about 800 words in five categories, and one post of about 65 KB with two
# categories, a tag and an English translation) beside nginx serving the
# same page bytes as a static file, both driven by wrk.
#
#   bash bench/front_bench.sh [build-dir]
#
# Cases and goals: the cached post page (second GET) at >= 0.9x nginx's
# requests/s; the uncached post page (the same request with an
# Authorization header, which the page cache never serves) at >= 25,000
# requests/s with p99 below 10 ms and at most 1.5x the CPU time of its
# in-process render (below); the cached home page likewise, the uncached
# one at >= 20,000 requests/s with p99 below 10 ms. Each case runs
# BENCH_ROUNDS times (default 3, interleaved) for BENCH_SECONDS each (default
# 10); printed are the medians, the ratio to nginx, p99 and the server's CPU
# time per request. BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS pin the two
# sides (default: wrk on the last quarter of the cores, the servers on the
# rest; with fewer than four cores, every core for both).
#
# Beside each uncached case: bench/theme's in-process render of the same
# page (theme_bench --site on a copy of the site, with the server's own SEO
# map; its output must equal the server's page), as CPU microseconds per
# render on one thread and on every server CPU at once, in each round, for
# BENCH_RENDER_SECONDS each (default 2); and the server's CPU per request
# over the every-CPU render, both sides then having every CPU busy.
set -euo pipefail

bench_name="front bench"
# wrk on cores of its own: sharing the servers' cores, its threads wait
# behind the servers' busy ones, and the p99 it reports is the scheduler's
# (nginx's static pages read 40 ms that way on 8 cores).
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  client_cores=$((cores / 4))
  : "${BENCH_SERVER_CPUS:=0-$((cores - client_cores - 1))}"
  : "${BENCH_CLIENT_CPUS:=$((cores - client_cores))-$((cores - 1))}"
fi
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare "${1:-build}"
start_nabix
lang=$(curl -fs "$url/health" | python3 -c 'import json,sys; print(json.load(sys.stdin)["lang"])')
stop nabix_pid

# Seeding with the server stopped, so its caches start from these rows.
sqlite3 "$site/data/cms.db" <<SQL
.timeout 5000
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO terms (translation_group_id, lang, taxonomy, name, slug, description)
SELECT 'cat-' || i, '$lang', 'category', 'Category ' || i, 'category-' || i, '' FROM n;
INSERT INTO terms (translation_group_id, lang, taxonomy, name, slug, description)
VALUES ('tag-1', '$lang', 'tag', 'Benchmark', 'benchmark', '');
CREATE TEMP TABLE words(w TEXT);
INSERT INTO words SELECT value FROM json_each('["server","page","content","theme","cache",
 "request","answer","folder","image","editor","author","reader","article","language","search",
 "index","title","story","winter","river","garden","market","column","layout"]');
CREATE TEMP TABLE para AS SELECT group_concat(w, ' ') AS p FROM
  (SELECT w FROM words, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO posts (uuid, translation_group_id, lang, type, status, title, slug, excerpt,
                   content_json, content_html, meta, author_id, menu_order,
                   published_at, created_at, updated_at)
SELECT 'front-' || i, 'front-' || i, '$lang', 'post', 'published', 'Front post ' || i,
       'front-post-' || i, 'A post about the bench, number ' || i, '{"type":"doc","content":[]}',
       '<h2 id="part">Part ' || i || '</h2>' || (SELECT group_concat('<p>' || p || '</p>', '')
         FROM para, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
                     UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8)),
       '{}', 1, 0,
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || (i + 10) || ' minutes'),
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || (i + 10) || ' minutes'),
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || (i + 10) || ' minutes')
FROM n;
INSERT INTO post_terms (post_id, term_id)
SELECT p.id, t.id FROM posts p JOIN terms t
  ON t.taxonomy = 'category' AND t.slug = 'category-' || (1 + p.id % 5)
WHERE p.uuid LIKE 'front-%';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 43)
INSERT INTO posts (uuid, translation_group_id, lang, type, status, title, slug, excerpt,
                   content_json, content_html, meta, author_id, menu_order,
                   published_at, created_at, updated_at)
SELECT 'big-' || l, 'big', l, 'post', 'published', 'The long read', 'the-long-read-' || l, '',
       '{"type":"doc","content":[]}',
       (SELECT group_concat('<h2 id="s' || i || '">Section ' || i || '</h2><p>'
                            || (SELECT p FROM para) || ' ' || (SELECT p FROM para) || '</p>', '')
          FROM n),
       '{"toc":[{"level":2,"text":"Section 1","id":"s1"}]}', 1, 0,
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'),
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM (SELECT '$lang' AS l UNION ALL SELECT 'en');
INSERT INTO post_terms (post_id, term_id)
SELECT p.id, t.id FROM posts p JOIN terms t ON t.slug IN ('category-1', 'category-2', 'benchmark')
WHERE p.uuid LIKE 'big-%';
COMMIT;
SQL
big_id=$(sqlite3 "$site/data/cms.db" "SELECT id FROM posts WHERE uuid = 'big-$lang'")
start_nabix

post_path="/?p=$big_id"
auth=(-H "Authorization: Bearer not-a-login")
curl -fs -o /dev/null "$url$post_path"
curl -fs -o "$tmp/post.html" -D "$tmp/post.head" "$url$post_path"
curl -fs -o "$tmp/home.html" "$url/"
curl -fs -o /dev/null "$url/"
grep -qi "^X-Cache: HIT" "$tmp/post.head" || { echo "front bench: the post page is not cached" >&2; exit 1; }
size=$(stat -c %s "$tmp/post.html")
home_size=$(stat -c %s "$tmp/home.html")

# The in-process render of the same pages: a copy of the site, and the SEO
# maps the server hands the views (its JSON answers).
theme_bench=$(realpath "$build_dir/bench/theme/theme_bench")
render_seconds=${BENCH_RENDER_SECONDS:-2}
render_site="$tmp/render-site"
mkdir -p "$render_site/data"
sqlite3 "$site/data/cms.db" ".backup '$render_site/data/cms.db'"
cp -a "$site/themes" "$render_site/themes"
curl -fs -o "$tmp/post.json" "$url$post_path&format=json"
curl -fs -o "$tmp/home.json" "$url/?format=json"
render_page() {  # post|home, then theme_bench's further arguments
  local page=$1
  shift
  local arg=home
  [ "$page" = post ] && arg="post:$big_id"
  THEME_BENCH_THREADS=$(taskset -c "$server_cpus" nproc) "$@" taskset -c "$server_cpus" \
    "$theme_bench" --site "$render_site" "$lang" "$arg" "$tmp/$page.json" "$render_seconds" \
    2>>"$tmp/theme_bench.log"
}
for page in post home; do
  render_page "$page" env THEME_BENCH_RENDERS=1 "THEME_BENCH_OUT=$tmp/$page.render" >/dev/null
  cmp -s "$tmp/$page.render" "$tmp/$page.html" || {
    echo "front bench: the in-process render of the $page page differs from the server's" >&2
    exit 1
  }
done

mkdir -p "$tmp/www"
cp "$tmp/post.html" "$tmp/www/post.html"
cp "$tmp/home.html" "$tmp/www/home.html"
start_nginx '"text/html; charset=utf-8"' /post.html

# One wrk run: requests/s, p99 in ms, non-2xx answers and the server's CPU
# microseconds per request.
run_wrk() {  # server-pid url [header]
  local pid=$1 url=$2 args=(-t4 -c64 -d"${seconds}s" --latency) before
  [ $# -gt 2 ] && args+=(-H "$3")
  before=$(cpu_seconds "$pid")
  taskset -c "$client_cpus" wrk "${args[@]}" "$url" >"$tmp/wrk.out"
  python3 - "$tmp/wrk.out" "$before" "$(cpu_seconds "$pid")" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", t)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
requests = int(re.search(r"(\d+) requests in", t).group(1))
cpu = (float(sys.argv[3]) - float(sys.argv[2])) * 1e6 / max(requests, 1)
print(f"{rps:.0f} {p99:.2f} {errors.group(1) if errors else 0} {cpu:.0f}")
PY
}

echo "front bench: post page $size bytes, home page $home_size bytes, ${seconds}s per run," \
  "$rounds rounds; server on CPUs $server_cpus, wrk on $client_cpus"
# Rounds interleave the cases, so a slow spell of the machine touches all.
results="$tmp/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  for page in post home; do
    path=$post_path
    [ "$page" = home ] && path=/
    echo "$page nginx $(run_wrk "$nginx_pid" "http://127.0.0.1:$nginx_port/$page.html")" >>"$results"
    echo "$page cached $(run_wrk "$nabix_pid" "$url$path")" >>"$results"
    echo "$page uncached $(run_wrk "$nabix_pid" "$url$path" "Authorization: Bearer not-a-login")" \
      >>"$results"
    # CPU us per render: the rows of one thread and of every server CPU.
    render=$(render_page "$page" env | awk -v page="$page" '$1 == page { printf "%s ", $5 }')
    echo "$page render $render" >>"$results"
  done
  echo "front bench: round $round of $rounds done" >&2
done
python3 - "$results" <<'PY'
import statistics, sys
runs = {}
renders = {}
for line in open(sys.argv[1]):
    fields = line.split()
    if fields[1] == "render":
        renders.setdefault(fields[0], []).append((float(fields[2]), float(fields[3])))
        continue
    page, case, rps, p99, errors, cpu = fields
    runs.setdefault((page, case), []).append((float(rps), float(p99), int(errors), float(cpu)))
def med(page, case, i):
    return statistics.median(r[i] for r in runs[(page, case)])
print(f"{'case':<22} {'median req/s':>12} {'ratio':>7} {'p99 ms':>8} {'cpu us/req':>11} "
      f"{'errors':>6}  goal; met; in-process render cpu us (1 thread / all), cpu/render")
for page in ("post", "home"):
    nginx = med(page, "nginx", 0)
    print(f"{'nginx static ' + page:<22} {nginx:>12.0f} {1:>7.2f} {med(page, 'nginx', 1):>8.2f} "
          f"{med(page, 'nginx', 3):>11.0f}")
    floor = {"post": 25000, "home": 20000}[page]
    uncached_goal = f">= {floor} req/s, p99 < 10 ms" + (", cpu <= 1.5x render" if page == "post" else "")
    for case, goal in (("cached", ">= 0.9x nginx"), ("uncached", uncached_goal)):
        rps, p99, cpu = med(page, case, 0), med(page, case, 1), med(page, case, 3)
        errors = sum(r[2] for r in runs[(page, case)])
        ok = errors == 0 and (rps >= 0.9 * nginx if case == "cached" else rps >= floor and p99 < 10)
        render = ""
        if case == "uncached":
            one = statistics.median(r[0] for r in renders[page])
            every = statistics.median(r[1] for r in renders[page])
            render = f"; {one:.0f} / {every:.0f}, {cpu / every:.2f}x"
            if page == "post":
                ok = ok and cpu <= 1.5 * every
        print(f"{page + ' ' + case:<22} {rps:>12.0f} {rps / nginx:>7.2f} {p99:>8.2f} {cpu:>11.0f} "
              f"{errors:>6}  {goal}; {'yes' if ok else 'no'}{render}")
PY
