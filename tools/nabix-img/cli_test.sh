#!/bin/sh
# Checks nabix-img end to end with images made by ImageMagick and a local
# web server: results on standard output, errors on standard error with
# status 1. Exits 77 (skipped) when ImageMagick is not installed.
set -eu
tool="$1"
convert=/usr/bin/convert
identify=/usr/bin/identify
[ -x "$convert" ] && [ -x "$identify" ] || { echo "ImageMagick missing"; exit 77; }
dir=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }

# A large JPEG is scaled into the box and written baseline at quality 82.
"$convert" -size 2400x1800 gradient:red-blue -quality 95 "$dir/big.jpg"
out=$("$tool" optimize-file "$dir/big.jpg")
echo "$out" | grep -q '"final_width":1200,"final_height":900,"skipped":false' || fail "optimize-file: $out"
got=$("$identify" -format '%w %h %m %Q %[interlace]' "$dir/big.jpg")
[ "$got" = "1200 900 JPEG 82 None" ] || fail "identify: $got"

for case in '{"quality":95,"min_size_kb":0}:95' '{"quality":0,"min_size_kb":0}:82' \
  '{"quality":101,"min_size_kb":0}:82'; do
  opts=${case%:*}
  want=${case##*:}
  "$convert" -size 1300x100 gradient:red-blue -quality 95 "$dir/q.jpg"
  out=$("$tool" optimize-file "$dir/q.jpg" "$opts")
  echo "$out" | grep -q '"final_width":1200,"final_height":92,"skipped":false' || fail "$opts: $out"
  got=$("$identify" -format '%Q' "$dir/q.jpg")
  [ "$got" = "$want" ] || fail "quality $opts: got $got"
done

out=$("$tool" inspect "$dir/big.jpg")
[ "$out" = '{"width":1200,"height":900,"format":"jpeg"}' ] || fail "inspect: $out"

# A GIF through optimize-buffer becomes a JPEG.
"$convert" -size 30x20 xc:red "$dir/a.gif"
"$tool" optimize-buffer "$dir/a.gif" "$dir/a.out" >/dev/null
[ "$("$identify" -format '%m %w %h' "$dir/a.out")" = "JPEG 30 20" ] || fail "gif to jpeg"

# A PNG with alpha stays a PNG with alpha, close to ImageMagick's bilinear
# scaling on a smooth gradient.
"$convert" -size 1500x1000 gradient:'rgba(255,0,0,1)'-'rgba(0,0,255,0.3)' "$dir/p.png"
"$convert" "$dir/p.png" -filter Triangle -resize 600x400 "$dir/ref.png"
"$tool" optimize-file "$dir/p.png" '{"max_width":600,"max_height":600,"min_size_kb":0}' >/dev/null
got=$("$identify" -format '%w %h %m %[channels]' "$dir/p.png")
[ "$got" = "600 400 PNG srgba" ] || fail "png: $got"
if command -v pngcheck >/dev/null; then pngcheck -q "$dir/p.png" || fail "pngcheck refused the PNG"; fi
psnr=$(/usr/bin/compare -metric PSNR "$dir/p.png" "$dir/ref.png" null: 2>&1 || true)
python3 -c "import sys; v=float('$psnr'.split()[0]); sys.exit(0 if v >= 35 else 1)" || fail "PSNR $psnr"

# A photo taken on its side comes back upright.
if command -v exiftool >/dev/null; then
  "$convert" -size 1600x1200 gradient:red-blue -quality 90 "$dir/side.jpg"
  exiftool -q -overwrite_original -Orientation=6 -n "$dir/side.jpg"
  "$tool" optimize-file "$dir/side.jpg" '{"min_size_kb":0}' >/dev/null
  [ "$("$identify" -format '%w %h' "$dir/side.jpg")" = "900 1200" ] || fail "orientation"
fi

# A header declaring a huge image fails at once, without the memory for it.
python3 - "$dir/bomb.png" <<'PY'
import struct, sys, zlib
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
ihdr = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                              chunk(b"IDAT", b"\0" * 600) + chunk(b"IEND", b""))
PY
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%M' -o "$dir/rss" "$tool" optimize-buffer "$dir/bomb.png" "$dir/bomb.out" \
    >/dev/null 2>"$dir/err" && fail "a bomb must fail"
  [ "$(tail -n 1 "$dir/rss")" -lt 204800 ] || fail "a bomb took $(tail -n 1 "$dir/rss") KiB"
else
  "$tool" optimize-buffer "$dir/bomb.png" "$dir/bomb.out" >/dev/null 2>"$dir/err" && fail "a bomb must fail"
fi
grep -q '^decode image failed: image too large (100000x100000)$' "$dir/err" || fail "bomb: $(cat "$dir/err")"

# A file that is not an image fails and stays as it was.
head -c 70000 /dev/zero | tr '\0' 'x' > "$dir/fake.jpg"
cp "$dir/fake.jpg" "$dir/fake.copy"
if out=$("$tool" optimize-file "$dir/fake.jpg" 2>"$dir/err"); then fail "a non-image must fail"; fi
[ -z "$out" ] || fail "a failure wrote '$out'"
grep -q '^decode image failed: image: unknown format$' "$dir/err" || fail "error: $(cat "$dir/err")"
cmp -s "$dir/fake.jpg" "$dir/fake.copy" || fail "a failed optimisation changed the file"

out=$("$tool" scan "$dir/missing")
[ "$out" = '{"total_images":0,"oversized_images":0,"total_bytes":0,"estimated_save_bytes":0,"candidates":[]}' ] \
  || fail "scan: $out"
if "$tool" scan >/dev/null 2>&1; then fail "usage error must exit 1"; fi
if "$tool" optimize-file "$dir/big.jpg" '[1]' >/dev/null 2>&1; then fail "OPTIONS must be an object"; fi

# Images by URL from a server on loopback: refused unless allowed.
mkdir -p "$dir/www" "$dir/up"
"$convert" -size 64x48 gradient:red-blue "$dir/www/p.png"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$dir/www" >"$dir/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$dir/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "no server"
url="http://127.0.0.1:$port/p.png"
if "$tool" inspect-url "$url" "$dir/up" >/dev/null 2>"$dir/err"; then fail "loopback must be refused"; fi
grep -q 'refused to connect to 127.0.0.1 (loopback)' "$dir/err" || fail "refusal: $(cat "$dir/err")"
grep -q 'GET' "$dir/server.log" && fail "a refused fetch reached the server"
out=$("$tool" inspect-url "$url" "$dir/up" --allow-network 127.0.0.1/32)
echo "$out" | grep -q '"width":64,"height":48' || fail "inspect-url: $out"
if "$tool" inspect-url "http://127.0.0.1:$port/none.png" "$dir/up" --allow-network 127.0.0.1/32 \
  2>"$dir/err" >/dev/null; then fail "404 must fail"; fi
grep -q '^remote image responded with HTTP 404$' "$dir/err" || fail "404: $(cat "$dir/err")"
echo ok
