# Helpers the benchmark scripts share; source it. `bench_name` (default
# "bench") prefixes the messages.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_ready() {  # url log
  for _ in $(seq 1 400); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "${bench_name:-bench}: $1 did not answer" >&2
  tail -n 30 "$2" >&2 || true
  return 1
}
