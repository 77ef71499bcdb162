#!/usr/bin/env bash
# The site as it grows: the real server on sites of 1,000 and 100,000
# generated posts (growth_seed, written through the mapper as saves write
# them), one request at a time, each case warm after its first answer.
#
#   bash bench/growth/run.sh [build-dir]     (make bench; BENCH_QUICK=1: a smoke run)
#
# Cases: the administration's post lists (/api/admin/posts/summary with
# every filter, a deep page and the last page; /api/admin/posts), the
# sitemap's post parts (the first and the last), and for comparison the home
# page (cached and uncached), 200 distinct posts (first answer each), the
# feed, the public search and a save (a create, then an update). Printed per
# case: median and p99 at both sizes, the ratio of the medians, and the
# goals: the lists under 30 ms and the sitemap parts under 50 ms (median)
# at the larger size, and each within 3x its median at the smaller one.
#
# Before the larger site's measured start, its list and sitemap indexes and
# the titles' substring index are dropped, so that start builds them as it
# would for a site made before they existed; the time of that start and of
# the next one are printed.
#
# BENCH_GROWTH_POSTS ("1000 100000"), BENCH_GROWTH_SAMPLES (50 per case),
# BENCH_KEEP=1 keeps the temporary folder. The sites live in a temporary
# folder under /tmp (the larger takes about 1.6 GB), removed at the end.
# Exits 1 when an answer was not 2xx or a figure is missing.
set -euo pipefail

bench_name="growth bench"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/../lib.sh"
bench_prepare "${1:-build}"
seed_bin="$build_dir/bench/growth/growth_seed"
if [ ! -x "$seed_bin" ]; then
  echo "growth bench: $seed_bin is missing (make build)" >&2
  exit 1
fi

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  sizes=${BENCH_GROWTH_POSTS:-"200 5000"}
  samples=${BENCH_GROWTH_SAMPLES:-10}
else
  sizes=${BENCH_GROWTH_POSTS:-"1000 100000"}
  samples=${BENCH_GROWTH_SAMPLES:-50}
fi
echo "## growth benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$here/../.." rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "machine: $(nproc) cores, load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $samples samples per case"
: >"$tmp/samples.tsv"
: >"$tmp/startup.tsv"
largest=${sizes##* }
for posts in $sizes; do
  rm -rf "$site/data"
  mkdir -p "$site/data"
  echo
  echo "seeding $posts posts"
  "$seed_bin" "$site/data/cms.db" "$posts" | sed 's/^/  /'
  echo "  database: $(du -h "$site/data/cms.db" | cut -f1)"
  if [ "$posts" = "$largest" ]; then
    sqlite3 "$site/data/cms.db" "DROP INDEX posts_admin_count; DROP INDEX posts_admin_order; DROP INDEX posts_admin_page_order;
      DROP INDEX posts_update_order; DROP TABLE IF EXISTS posts_trigram_title; PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
    for start in migrating again; do
      t0=$(date +%s%N)
      start_nabix
      t1=$(date +%s%N)
      printf '%s\t%s\t%s\n' "$start" "$posts" $(((t1 - t0) / 1000000)) >>"$tmp/startup.tsv"
      echo "  start-up to the first answer ($start): $(((t1 - t0) / 1000000)) ms"
      [ "$start" = again ] || stop nabix_pid
    done
  else
    start_nabix
  fi
  python3 "$here/growth.py" measure "$url" "$posts" "$samples" "$tmp/samples.tsv" |
    sed 's/^/  /'
  stop nabix_pid
  rm -rf "$site/data"
done
echo
python3 "$here/growth.py" report "$tmp/samples.tsv" "$tmp/startup.tsv"
