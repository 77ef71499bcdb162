#!/usr/bin/env bash
# Installs what the build and the tests need. Safe to run again: it asks apt
# only when a package is missing, and npm only when the lock file changed.
set -euo pipefail

# Every Debian package the project uses, in one place.
PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libsqlite3-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libgumbo-dev
  libicu-dev libre2-dev zlib1g-dev libjpeg62-turbo-dev libpng-dev libgif-dev libarchive-dev
  libcurl4-openssl-dev libssl-dev libcrypt-dev uuid-dev libfmt-dev libhowardhinnant-date-dev libmozjs-102-dev
  libgtest-dev libgmock-dev libjemalloc-dev
  # fuzzing (make fuzz): clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # peers and tools the tests and benchmarks talk to
  sqlite3 wrk nginx-light oathtool apache2-utils pebble libxml2-utils curl imagemagick openssl
  # readers and checkers of the image optimiser's output
  pngcheck libimage-exiftool-perl libjpeg-turbo-progs
  # the administration application (web/admin): Node.js with npm builds it,
  # its browser test drives Chromium
  nodejs chromium
  # so that screenshots of the Chinese default show text, not boxes
  fonts-noto-cjk
)

# One query for the whole list (one dpkg call per package takes seconds). A
# package counts as present only when it is installed, not when dpkg merely
# remembers it (removed with its configuration kept).
declare -A installed=()
while read -r name status; do
  if [ "${status:1:1}" = i ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The administration application's npm packages, from the committed lock
# file; npm runs again only when the lock changes (its checksum is kept in
# node_modules, so a removed node_modules is installed again too).
ADMIN_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web/admin"
if [ -f "$ADMIN_DIR/package-lock.json" ]; then
  lock_sum=$(sha256sum "$ADMIN_DIR/package-lock.json" | cut -d' ' -f1)
  lock_stamp="$ADMIN_DIR/node_modules/.nabix-lock-sha256"
  if [ "$(cat "$lock_stamp" 2>/dev/null)" != "$lock_sum" ]; then
    echo "setup: npm ci in web/admin"
    (cd "$ADMIN_DIR" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$lock_stamp"
  fi
fi
