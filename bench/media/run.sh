#!/usr/bin/env bash
# The image optimiser next to ImageMagick on one core: a 12-megapixel JPEG
# decoded, scaled to 1920 px wide (bilinear; ImageMagick's Triangle filter)
# and encoded at quality 82. ImageMagick runs as mogrify over a batch of
# copies, so that its start-up is spread over the batch.
#
#   bash bench/media/run.sh <build_dir> [CPU]        (CPU default 0)
#
# Prints both rates (images per second on one core) and their ratio; the
# goal is a ratio of at least 5. Exits 1 when a step fails.
set -euo pipefail
build_dir=${1:-build}
cpu=${2:-${BENCH_MEDIA_CPU:-0}}
seconds=${BENCH_MEDIA_SECONDS:-5}
batch=${BENCH_MEDIA_BATCH:-6}
bench="$build_dir/bench/media/media_bench"
convert=/usr/bin/convert
mogrify=/usr/bin/mogrify
[ -x "$bench" ] || { echo "media bench: $bench is missing" >&2; exit 1; }
[ -x "$convert" ] && [ -x "$mogrify" ] || { echo "media bench: ImageMagick is missing" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A photo-like picture (fractal noise), not a flat gradient.
"$convert" -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 -quality 90 "$tmp/in.jpg"
mkdir -p "$tmp/batch" "$tmp/out"
for i in $(seq "$batch"); do cp "$tmp/in.jpg" "$tmp/batch/$i.jpg"; done

ours=$(taskset -c "$cpu" "$bench" "$tmp/in.jpg" 1920 "$seconds" | sed -n 's/^RESULT media_optimize_ips //p')
ours_ips=${ours%% *}

start=$(date +%s.%N)
taskset -c "$cpu" "$mogrify" -limit thread 1 -path "$tmp/out" -filter Triangle -resize 1920x \
  -quality 82 "$tmp/batch/"*.jpg
end=$(date +%s.%N)
im_ips=$(python3 -c "print(f'{$batch / ($end - $start):.3f}')")
identify_out=$(/usr/bin/identify -format '%w %h' "$tmp/out/1.jpg")

ratio=$(python3 -c "print(f'{$ours_ips / $im_ips:.2f}')")
met=$(python3 -c "print('yes' if $ours_ips / $im_ips >= 5 else 'no')")
echo "image optimiser, 12 MP JPEG to 1920 px at quality 82, one core (cpu $cpu)"
echo "  nabix:       $ours_ips images/s ($ours)"
echo "  ImageMagick: $im_ips images/s ($batch images by mogrify, output $identify_out)"
echo "  ratio $ratio (goal >= 5): $met"
