#!/usr/bin/env bash
# Installs, with apt, whatever fernhold needs to build, run and test that is not
# already on this Debian 12 machine. Safe to run again: it installs nothing when
# everything is present. Run as root or with sudo available.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libboost-dev libsqlite3-dev libssl-dev nlohmann-json3-dev libexpat1-dev
  libre2-dev libkainjow-mustache-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 curl
  # run time: content types and the preview renderers
  media-types ffmpeg libheif-examples poppler-utils
  # real clients and a browser for the end-to-end tests
  nextcloud-desktop-cmd rclone litmus chromium nodejs npm
  # peers and load generators of the benchmarks
  nginx-light libnginx-mod-http-dav-ext wrk apache2
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# nodejs/npm may come from elsewhere than Debian (a machine image with its own
# Node.js); a working npm on PATH is enough.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]} == 0)); then
  echo "install-deps: nothing to install"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
