# Helpers the benchmark scripts share; source it. `bench_name` (default
# "bench") prefixes the messages.

free_port() {  # [udp]
  python3 -c 'import socket, sys
s = socket.socket(type=socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$@"
}

wait_ready() {  # url log [curl options]
  for _ in $(seq 1 400); do
    curl -fs -o /dev/null "${@:3}" "$1" && return 0
    sleep 0.05
  done
  echo "${bench_name:-bench}: $1 did not answer" >&2
  tail -n 30 "$2" >&2 || true
  return 1
}

# The set-up the server benchmarks share. Reads BENCH_SECONDS (10),
# BENCH_ROUNDS (3), BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (every core),
# BENCH_KEEP (1: keep the temporary folder). Sets build_dir, seconds,
# rounds, server_cpus, client_cpus, nabix_bin, nginx_bin, tmp (removed at
# exit, both servers stopped first), site (with a config.yaml naming a free
# port and a fresh secret), port and url.
bench_prepare() {  # [build-dir]
  build_dir=${1:-build}
  seconds=${BENCH_SECONDS:-10}
  rounds=${BENCH_ROUNDS:-3}
  # Server and wrk share the machine's cores unless told otherwise.
  local all_cpus="0-$(($(nproc) - 1))"
  server_cpus=${BENCH_SERVER_CPUS:-$all_cpus}
  client_cpus=${BENCH_CLIENT_CPUS:-$all_cpus}
  nabix_bin=$(realpath "$build_dir/nabix")
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  local tool
  for tool in "$nginx_bin" wrk curl sqlite3 python3 taskset; do
    command -v "$tool" >/dev/null || { echo "${bench_name:-bench}: $tool is missing" >&2; exit 1; }
  done

  tmp=$(mktemp -d "/tmp/nabix-${bench_name// /-}-XXXXXX")
  chmod 755 "$tmp"
  nabix_pid=""
  nginx_pid=""
  trap bench_cleanup EXIT

  site="$tmp/site"
  mkdir -p "$site"
  port=$(free_port)
  url="http://127.0.0.1:$port"
  local secret
  secret="bench-secret-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  cat >"$site/config.yaml" <<CONF
server:
  port: $port
security:
  jwt_secret: $secret
CONF
}

stop() {  # pid variable name
  local pid=${!1}
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  eval "$1=''"
}

bench_cleanup() {
  stop nabix_pid
  stop nginx_pid
  [ "${BENCH_KEEP:-0}" = 1 ] && echo "${bench_name:-bench}: kept $tmp" || rm -rf "$tmp"
}

# Starts nabix in $site (first-run account bench / bench-password-1) and
# waits for its health check, at $url/health unless given.
start_nabix() {  # [health-url [curl options]]
  (cd "$site" && exec env NABIX_ADMIN_USER=bench NABIX_ADMIN_PASSWORD=bench-password-1 \
    taskset -c "$server_cpus" "$nabix_bin" >>"$tmp/nabix.log" 2>&1) &
  nabix_pid=$!
  wait_ready "${1:-$url/health}" "$tmp/nabix.log" "${@:2}"
}

# CPU seconds used so far by a process and its children (nginx's workers).
cpu_seconds() {  # pid
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
tick = os.sysconf("SC_CLK_TCK")
total = 0
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        continue
    fields = stat[stat.rindex(")") + 2:].split()
    if pid == root or fields[1] == root:  # fields[1]: the parent's pid
        total += int(fields[11]) + int(fields[12])
print(total / tick)
PY
}

# Our answer's headers, less those nginx writes itself, as add_header lines.
mirror_headers() {  # url [curl options]
  curl -s -D - -o /dev/null "${@:2}" "$1" | tr -d '\r' | tail -n +2 | while IFS= read -r line; do
    [ -z "$line" ] && continue
    name=${line%%:*}
    value=${line#*: }
    case "${name,,}" in
      date | content-length | content-type | connection | keep-alive | server | last-modified | \
        accept-ranges | transfer-encoding) ;;
      *) printf '      add_header "%s" "%s" always;\n' "$name" "${value//\"/\\\"}" ;;
    esac
  done
}

# Starts nginx serving $tmp/www on a free port (nginx_port) with sendfile,
# files of `default-type`, `location` lines in the server block, and waits
# until `probe-path` answers.
start_nginx() {  # default-type probe-path [location]
  nginx_port=$(free_port)
  cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx-body;
  proxy_temp_path $tmp/nginx-proxy;
  fastcgi_temp_path $tmp/nginx-fastcgi;
  uwsgi_temp_path $tmp/nginx-uwsgi;
  scgi_temp_path $tmp/nginx-scgi;
  types { }
  default_type $1;
  server {
    listen 127.0.0.1:$nginx_port reuseport backlog=4096;
    root $tmp/www;
    ${3:-}
  }
}
CONF
  taskset -c "$server_cpus" "$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" 2>>"$tmp/nginx-error.log" &
  nginx_pid=$!
  wait_ready "http://127.0.0.1:$nginx_port$2" "$tmp/nginx-error.log"
}
