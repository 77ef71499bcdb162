#!/usr/bin/env bash
# Outside checks of the HTTP layer with curl against the demo server, on
# 127.0.0.1: ranges, conditional requests, path escapes, gzip, the
# single-page fallback, uploads with 100-continue and limits, and a client
# that vanishes from an event stream.
#
#   demo_check.sh <http_demo_server> <embedded admin index.html>
set -uo pipefail

server=$1
index_html=$2
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # name, then a command that must succeed
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}

mkdir -p "$tmp/root" "$tmp/outside" "$tmp/uploadtmp"
head -c 10240 /dev/urandom | base64 -w 64 | head -c 10240 >"$tmp/root/page.txt"
{ printf '\x89PNG\r\n\x1a\n'; head -c 5000 /dev/urandom; } >"$tmp/root/logo.png"
echo "top secret" >"$tmp/outside/secret.txt"
ln -s "$tmp/outside/secret.txt" "$tmp/root/link"

"$server" --root "$tmp/root" --temp-dir "$tmp/uploadtmp" --upload-limit 60000000 >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$tmp/out" && break
  sleep 0.05
done
port=$(sed -n 's/^PORT //p' "$tmp/out")
if [ -z "$port" ]; then
  echo "demo server did not start" >&2
  cat "$tmp/out" >&2
  exit 1
fi
base="http://127.0.0.1:$port"
c() { curl -s --max-time 10 "$@"; }
header() { grep -i "^$1:" "$2" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
status() { head -1 "$1" | cut -d' ' -f2; }

# One range, two ranges, an unsatisfiable one.
c -r 0-9 -D "$tmp/h1" -o "$tmp/b1" "$base/uploads/page.txt"
check "range status" [ "$(status "$tmp/h1")" = 206 ]
check "range header" [ "$(header Content-Range "$tmp/h1")" = "bytes 0-9/10240" ]
check "range bytes" cmp -s "$tmp/b1" <(head -c 10 "$tmp/root/page.txt")
c -r 0-1,5-6 -D "$tmp/h2" -o /dev/null "$base/uploads/page.txt"
check "two ranges" grep -qi '^Content-Type: multipart/byteranges; boundary=' "$tmp/h2"
c -r 20000-30000 -D "$tmp/h3" -o /dev/null "$base/uploads/page.txt"
check "416" [ "$(status "$tmp/h3")" = 416 ]
check "416 range" [ "$(header Content-Range "$tmp/h3")" = "bytes */10240" ]

# If-Modified-Since equal to the file time; no entity tags anywhere.
c -D "$tmp/h4" -o /dev/null "$base/uploads/page.txt"
modified=$(header Last-Modified "$tmp/h4")
c -H "If-Modified-Since: $modified" -D "$tmp/h5" -o /dev/null "$base/uploads/page.txt"
check "304" [ "$(status "$tmp/h5")" = 304 ]
check "no ETag" bash -c "! grep -qi '^ETag:' '$tmp/h1' '$tmp/h4' '$tmp/h5'"

# Escapes are refused; a link out of the root is not followed.
check "dot-dot 400" [ "$(c --path-as-is -o /dev/null -w '%{http_code}' "$base/uploads/../../etc/passwd")" = 400 ]
check "encoded 400" [ "$(c --path-as-is -o /dev/null -w '%{http_code}' "$base/uploads/%2e%2e/%2e%2e/etc/passwd")" = 400 ]
c -D "$tmp/h6" -o "$tmp/b6" "$base/uploads/link"
check "link 404" [ "$(status "$tmp/h6")" = 404 ]
check "link hidden" bash -c "! grep -q secret '$tmp/b6'"

# gzip unpacks to the file; a PNG stays as it is.
c -H 'Accept-Encoding: gzip' -D "$tmp/h7" -o "$tmp/b7.gz" "$base/uploads/page.txt"
check "gzip encoding" [ "$(header Content-Encoding "$tmp/h7")" = gzip ]
check "gzip vary" [ "$(header Vary "$tmp/h7")" = Accept-Encoding ]
check "gunzip exact" cmp -s <(gunzip -c "$tmp/b7.gz") "$tmp/root/page.txt"
c -H 'Accept-Encoding: gzip' -D "$tmp/h8" -o "$tmp/b8" "$base/uploads/logo.png"
check "png plain" bash -c "! grep -qi '^Content-Encoding:' '$tmp/h8'"
check "png bytes" cmp -s "$tmp/b8" "$tmp/root/logo.png"
check "nosniff" [ "$(header X-Content-Type-Options "$tmp/h8")" = nosniff ]

# The single-page fallback.
for path in /admin /admin/ /admin/posts/12 /admin/assets/missing.js; do
  c -D "$tmp/h9" -o "$tmp/b9" "$base$path"
  check "spa $path" [ "$(status "$tmp/h9")" = 200 ]
  check "spa body $path" cmp -s "$tmp/b9" "$index_html"
done

# A 50 MB upload: same SHA-256, answered 100 Continue at once.
head -c 50000000 /dev/urandom >"$tmp/big.bin"
want=$(sha256sum "$tmp/big.bin" | cut -d' ' -f1)
curl -sv --max-time 30 -F "file=@$tmp/big.bin" -F "slug=big" "$base/upload" \
  -o "$tmp/up.json" 2>"$tmp/up.log"
check "upload sha256" grep -q "\"sha256\":\"$want\"" "$tmp/up.json"
check "upload size" grep -q '"size":50000000' "$tmp/up.json"
check "100 continue" grep -q '100 Continue' "$tmp/up.log"
check "no stall" bash -c "! grep -q 'Done waiting for 100-continue' '$tmp/up.log'"
# Over the route's limit: 413, and no temporary file stays.
head -c 2000000 /dev/urandom >"$tmp/two.bin"
check "413" [ "$(c -o /dev/null -w '%{http_code}' -F "file=@$tmp/two.bin" "$base/upload-small")" = 413 ]
check "413 chunked" [ "$(c -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' -F "file=@$tmp/two.bin" "$base/upload-small")" = 413 ]
check "no temp files" [ -z "$(ls -A "$tmp/uploadtmp")" ]

# A client killed in the middle of an event stream is noticed within a second.
curl -sN --max-time 20 "$base/events" >"$tmp/events" &
curl_pid=$!
for _ in $(seq 1 100); do
  grep -q 'data: tick 2' "$tmp/events" && break
  sleep 0.05
done
kill -9 "$curl_pid"
wait "$curl_pid" 2>/dev/null
killed=$(date +%s%N)
noticed=""
for _ in $(seq 1 40); do
  if grep -q 'events: client gone' "$tmp/out"; then
    noticed=$(date +%s%N)
    break
  fi
  sleep 0.05
done
check "stream ticks" grep -q 'data: tick 2' "$tmp/events"
check "client gone noticed" [ -n "$noticed" ]
check "within a second" [ $(((${noticed:-0} - killed) / 1000000)) -lt 1000 ]

# Stops cleanly on SIGTERM.
kill -TERM "$pid"
wait "$pid"
code=$?
pid=""
check "graceful exit" [ "$code" = 0 ]

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
