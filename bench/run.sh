#!/usr/bin/env bash
# Requests per second of our HTTP layer next to nginx serving the same bytes
# from a file, both on 127.0.0.1 on free ports, driven by wrk.
#
#   bash bench/run.sh <build_dir>
#
# Builds nothing: it uses <build_dir>/bench/http_bench_server. Environment:
# BENCH_SECONDS (default 5) per case, BENCH_CONNECTIONS (default 50),
# BENCH_THREADS (default 2, wrk's and each server's I/O threads).
set -euo pipefail

build_dir=${1:-build}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-50}
threads=${BENCH_THREADS:-2}

server_bin="$build_dir/bench/http_bench_server"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$server_bin" "$nginx_bin" "$(command -v wrk || true)"; do
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "bench: missing ${tool:-wrk} (run make build; scripts/setup.sh installs wrk and nginx-light)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# nginx workers may run as another user: everything they read is world-readable.
chmod 755 "$tmp"
mkdir -p "$tmp/www/static" "$tmp/logs"
printf 'Hello, World!\n' >"$tmp/www/hello.txt"
head -c 10240 /dev/urandom | base64 -w 76 | head -c 10240 >"$tmp/www/static/page.txt"
chmod -R a+rX "$tmp/www"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_ready() {  # url
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "bench: $1 did not answer" >&2
  cat "$tmp/ours.out" "$tmp/logs/"* >&2 2>/dev/null || true
  return 1
}

# Our server.
"$server_bin" --port 0 --root "$tmp/www/static" --io-threads "$threads" >"$tmp/ours.out" 2>&1 &
ours_pid=$!
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$tmp/ours.out" 2>/dev/null && break
  sleep 0.05
done
ours_port=$(sed -n 's/^PORT //p' "$tmp/ours.out")
[ -n "$ours_port" ] || { echo "bench: our server did not start" >&2; cat "$tmp/ours.out" >&2; exit 1; }

# nginx with the same number of worker processes.
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /hello { default_type "text/plain; charset=utf-8"; try_files /hello.txt =404; }
    location /static/ { }
  }
}
CONF
"$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/logs/start.log" &
nginx_pid=$!

wait_ready "http://127.0.0.1:$ours_port/hello"
wait_ready "http://127.0.0.1:$nginx_port/hello"

rps() {  # url
  timeout $((seconds + 15)) wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 2s "$1" |
    awk '/^Requests\/sec:/ {print $2}'
}

cases=("trivial route|/hello")
if curl -fs -o /dev/null "http://127.0.0.1:$ours_port/static/page.txt"; then
  cases+=("static file 10 KB|/static/page.txt")
fi

printf '%-20s %14s %14s %8s\n' "case" "nabix req/s" "nginx req/s" "ratio"
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  path=${entry#*|}
  ours=$(rps "http://127.0.0.1:$ours_port$path")
  theirs=$(rps "http://127.0.0.1:$nginx_port$path")
  ratio=$(awk -v a="${ours:-0}" -v b="${theirs:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-20s %14s %14s %8s\n' "$name" "${ours:-failed}" "${theirs:-failed}" "$ratio"
done

# Reads of posts through the database's read pool.
db_bench="$build_dir/bench/db/db_read_bench"
if [ -x "$db_bench" ]; then
  echo
  "$db_bench" --seconds "$seconds"
fi
