#!/usr/bin/env bash
# HTTPS under load: the real server with automatic TLS beside nginx with the
# same certificate and key, both answering /health with the same body and
# headers.
#
#   bash bench/tls_bench.sh [build-dir]
#
# The certificate comes from pebble (a test ACME authority, with its DNS
# helper resolving every name to 127.0.0.1): the server orders it at its
# first handshake and keeps it in letscache/ as the key followed by the
# chain, which is also nginx's ssl_certificate and ssl_certificate_key.
# pebble is stopped before anything is measured.
#
# Cases and goals, each at >= 0.8x nginx: /health with keep-alive (wrk,
# requests/s), and new handshakes (bench/tls_handshake_client: every
# connection a full handshake, no session resumed, one GET /health and the
# server's close; connections/s). Each case runs BENCH_ROUNDS times
# (default 3, interleaved) for BENCH_SECONDS each (default 10); printed are
# the medians, the ratio to nginx, p99 and the server's CPU time per
# request. BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS pin the two sides:
# OpenSSL's client spends more CPU on a handshake than its server, so on
# four cores or more the server gets cores 0-1 and the clients the rest
# unless told otherwise. nginx runs one worker per server core.
set -euo pipefail

bench_name="tls bench"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  : "${BENCH_SERVER_CPUS:=0-1}" "${BENCH_CLIENT_CPUS:=2-$((cores - 1))}"
fi
bench_prepare "${1:-build}"
handshake_client=$(realpath "$build_dir/bench/tls_handshake_client")
for tool in pebble pebble-challtestsrv openssl; do
  command -v "$tool" >/dev/null || { echo "tls bench: $tool is missing" >&2; exit 1; }
done
[ -x "$handshake_client" ] || { echo "tls bench: $handshake_client is missing (make build)" >&2; exit 1; }
server_cores=$(taskset -c "$server_cpus" nproc)
loopback_lua="$(cd "$(dirname "$0")" && pwd)/loopback.lua"

name=bench.nabix.test
pebble_pid=""
dns_pid=""
trap 'stop pebble_pid; stop dns_pid; bench_cleanup' EXIT

# ---- pebble, for the one certificate ----

acme="$tmp/pebble"
mkdir -p "$acme"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$acme/listener.key" -out "$acme/listener.pem" 2>/dev/null
acme_port=$(free_port)
management_port=$(free_port)
dns_port=$(free_port udp)
dns_management_port=$(free_port)
challenge_port=$(free_port)  # the server's port-80 listener
tls_port=$(free_port)
cat >"$acme/config.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$acme_port",
  "managementListenAddress": "127.0.0.1:$management_port",
  "certificate": "$acme/listener.pem", "privateKey": "$acme/listener.key",
  "httpPort": $challenge_port, "tlsPort": $(free_port), "ocspResponderURL": "",
  "externalAccountBindingRequired": false}}
JSON
pebble-challtestsrv -dns01 "127.0.0.1:$dns_port" -http01 "" -https01 "" -tlsalpn01 "" \
  -management "127.0.0.1:$dns_management_port" -defaultIPv6 "" >>"$tmp/pebble.log" 2>&1 &
dns_pid=$!
# Its management listener answers (404 at /) once the DNS side is up too.
for attempt in $(seq 1 400); do
  curl -s -o /dev/null "http://127.0.0.1:$dns_management_port/" && break
  [ "$attempt" = 400 ] && { echo "tls bench: pebble-challtestsrv did not start" >&2; exit 1; }
  sleep 0.05
done
PEBBLE_VA_NOSLEEP=1 pebble -config "$acme/config.json" -dnsserver "127.0.0.1:$dns_port" \
  >>"$tmp/pebble.log" 2>&1 &
pebble_pid=$!
wait_ready "https://127.0.0.1:$acme_port/dir" "$tmp/pebble.log" --cacert "$acme/listener.pem"
curl -fs --cacert "$acme/listener.pem" -o "$acme/root.pem" \
  "https://127.0.0.1:$management_port/roots/0"

# The first handshake orders the certificate; the probe checks its chain.
https=(--cacert "$acme/root.pem" --resolve "$name:$tls_port:127.0.0.1")
AUTO_TLS=true AUTO_TLS_ADDR="127.0.0.1:$tls_port" AUTO_TLS_DOMAIN="$name" \
  AUTO_TLS_EMAIL=bench@nabix.test NABIX_ACME_DIRECTORY="https://127.0.0.1:$acme_port/dir" \
  NABIX_ACME_CA_FILE="$acme/listener.pem" NABIX_ACME_HTTP_ADDR="127.0.0.1:$challenge_port" \
  start_nabix "https://$name:$tls_port/health" "${https[@]}"
stop pebble_pid
stop dns_pid
certificate="$site/letscache/$name"
[ -s "$certificate" ] || { echo "tls bench: no $certificate" >&2; exit 1; }
nabix_url="https://$name:$tls_port"

# ---- nginx with the same certificate and answer ----

nginx_port=$(free_port)
health_body=$(curl -fs "${https[@]}" "$nabix_url/health")
health_type=$(curl -fs "${https[@]}" -o /dev/null -w '%{content_type}' "$nabix_url/health")
cat >"$tmp/nginx.conf" <<CONF
worker_processes $server_cores;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  # Every request logged, as the server's access log does.
  access_log $tmp/nginx-access.log combined buffer=64k flush=1s;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx-body;
  proxy_temp_path $tmp/nginx-proxy;
  fastcgi_temp_path $tmp/nginx-fastcgi;
  uwsgi_temp_path $tmp/nginx-uwsgi;
  scgi_temp_path $tmp/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl reuseport backlog=4096;
    ssl_certificate $certificate;
    ssl_certificate_key $certificate;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /health {
      default_type "$health_type";
$(mirror_headers "$nabix_url/health" "${https[@]}")
      return 200 '$health_body';
    }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" 2>>"$tmp/nginx-error.log" &
nginx_pid=$!
nginx_url="https://$name:$nginx_port"
wait_ready "$nginx_url/health" "$tmp/nginx-error.log" --cacert "$acme/root.pem" \
  --resolve "$name:$nginx_port:127.0.0.1"

# ---- Measuring ----

# One keep-alive run: requests/s, p99 in ms, failed answers (non-2xx and
# socket errors) and the server's CPU microseconds per request.
run_keepalive() {  # server-pid url
  local before
  before=$(cpu_seconds "$1")
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" --latency -s "$loopback_lua" \
    "$2/health" >"$tmp/wrk.out"
  python3 - "$tmp/wrk.out" "$before" "$(cpu_seconds "$1")" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", t)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
failed = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
failed = int(failed.group(1)) if failed else 0
sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", t)
failed += sum(int(v) for v in sockets.groups()) if sockets else 0
requests = int(re.search(r"(\d+) requests in", t).group(1))
cpu = (float(sys.argv[3]) - float(sys.argv[2])) * 1e6 / max(requests, 1)
print(f"{rps:.0f} {p99:.2f} {failed} {cpu:.0f}")
PY
}

# One handshake run, printed like run_keepalive's.
run_handshakes() {  # server-pid port
  local before out
  before=$(cpu_seconds "$1")
  out=$(taskset -c "$client_cpus" "$handshake_client" --port "$2" --name "$name" \
    --connections 64 --seconds "$seconds")
  python3 - "$out" "$before" "$(cpu_seconds "$1")" <<'PY'
import sys
f = sys.argv[1].split()
got = dict(zip(f[0::2], f[1::2]))
connections = int(got["connections"])
cpu = (float(sys.argv[3]) - float(sys.argv[2])) * 1e6 / max(connections, 1)
print(f"{float(got['rate']):.0f} {float(got['p99_ms']):.2f} {got['errors']} {cpu:.0f}")
PY
}

echo "tls bench: /health body $health_body; ${seconds}s per run, $rounds rounds;" \
  "servers on CPUs $server_cpus (nginx $server_cores workers), clients on $client_cpus"
# Rounds interleave the cases, so a slow spell of the machine touches all.
results="$tmp/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  echo "keepalive nginx $(run_keepalive "$nginx_pid" "$nginx_url")" >>"$results"
  echo "keepalive nabix $(run_keepalive "$nabix_pid" "$nabix_url")" >>"$results"
  : >"$tmp/nabix.log"  # a line per request; appended to, so truncating keeps the disk
  echo "handshake nginx $(run_handshakes "$nginx_pid" "$nginx_port")" >>"$results"
  echo "handshake nabix $(run_handshakes "$nabix_pid" "$tls_port")" >>"$results"
  : >"$tmp/nabix.log"
  echo "tls bench: round $round of $rounds done" >&2
done
python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    case, server, rps, p99, errors, cpu = line.split()
    runs.setdefault((case, server), []).append((float(rps), float(p99), int(errors), float(cpu)))
def med(case, server, i):
    return statistics.median(r[i] for r in runs[(case, server)])
print(f"{'case':<26} {'median /s':>10} {'ratio':>7} {'p99 ms':>8} {'cpu us/req':>11} "
      f"{'errors':>6}  goal; met")
met = True
for case, label in (("keepalive", "/health keep-alive"), ("handshake", "new handshakes")):
    nginx = med(case, "nginx", 0)
    for server in ("nginx", "nabix"):
        rps, p99, cpu = med(case, server, 0), med(case, server, 1), med(case, server, 3)
        errors = sum(r[2] for r in runs[(case, server)])
        line = (f"{server + ' ' + label:<26} {rps:>10.0f} {rps / nginx:>7.2f} {p99:>8.2f} "
                f"{cpu:>11.0f} {errors:>6}")
        if server == "nabix":
            ok = errors == 0 and rps >= 0.8 * nginx
            met = met and ok
            line += f"  >= 0.8x nginx; {'yes' if ok else 'no'}"
        print(line)
sys.exit(0 if met else 1)
PY
