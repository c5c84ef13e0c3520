#!/usr/bin/env bash
# Installs, with apt, whatever fernhold needs that is not already on this
# Debian 12 machine, in groups, so that running the server does not pull in the
# whole test and benchmark toolset:
#
#   install-deps.sh [GROUP...]     (default: run)
#
#   run    build the server and run it (compiler, libraries, preview renderers)
#   test   run: plus the unit-test libraries, the real clients, a browser
#   bench  test: plus the benchmark libraries and the peers compared against
#   fuzz   the clang and libFuzzer toolchain of the fuzz targets
#
# Safe to run again: it installs nothing when everything is present. Run as
# root or with sudo available.
set -euo pipefail

run_packages=(
  build-essential make cmake ninja-build pkg-config
  libboost-dev libsqlite3-dev libssl-dev nlohmann-json3-dev libexpat1-dev
  libre2-dev libkainjow-mustache-dev libjpeg62-turbo-dev libpng-dev
  # content types and the preview renderers
  media-types ffmpeg libheif-examples poppler-utils
  # the generated avatars: the letter's font and renderer, PNG compression
  libfreetype-dev zlib1g-dev fonts-dejavu-core
)
test_packages=(
  libgtest-dev libgmock-dev sqlite3 curl python3
  # real clients and a browser for the end-to-end tests (with a colour emoji
  # font, so the file manager's icons show in its screenshots as they do on
  # a desktop)
  nextcloud-desktop-cmd rclone litmus chromium fonts-noto-color-emoji
  # the desktop client's GUI, driven through its account wizard on a virtual
  # display (e2e/desktop_wizard_test.sh)
  nextcloud-desktop xvfb xauth xdotool imagemagick dbus-daemon
)
# The benchmarks' peers are servers: their packages would start them on this
# machine's port 80, so they are installed with services held back (below).
bench_packages=(
  libbenchmark-dev wrk nginx-light libnginx-mod-http-dav-ext apache2 libvips-tools imagemagick
  # slow and idle clients against the server (bench/slow_clients.sh)
  slowhttptest
)
declare -A bench_services=([nginx-light]="nginx" [apache2]="apache2 apache-htcacheclean")
fuzz_packages=(clang-19 libclang-rt-19-dev llvm-19)

groups=("$@")
((${#groups[@]})) || groups=(run)
wanted=()
node=0
bench=0
for g in "${groups[@]}"; do
  case $g in
    run) wanted+=("${run_packages[@]}") ;;
    test) wanted+=("${run_packages[@]}" "${test_packages[@]}"); node=1 ;;
    bench) wanted+=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"); node=1; bench=1 ;;
    fuzz) wanted+=("${run_packages[@]}" "${fuzz_packages[@]}") ;;
    *) echo "install-deps: unknown group '$g' (run, test, bench, fuzz)" >&2; exit 2 ;;
  esac
done

installed() { [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]; }

missing=()
declare -A seen=()
for p in "${wanted[@]}"; do
  [[ -n ${seen[$p]:-} ]] && continue
  seen[$p]=1
  installed "$p" || missing+=("$p")
done

# The browser test runs on Node.js with npm. Debian's own nodejs and npm are
# taken unless a Node.js of 18 or later with its npm is already there (a
# machine image may carry one from elsewhere, whose nodejs package would
# conflict with Debian's npm).
if ((node)); then
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if ! command -v npm >/dev/null 2>&1 || ((major < 18)); then
    installed nodejs || missing+=(nodejs)
    installed npm || missing+=(npm)
  fi
fi

if ((${#missing[@]} == 0)); then
  echo "install-deps: nothing to install (${groups[*]})"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# While the benchmark peers are installed, no package may start a service
# (policy-rc.d answers "not allowed"); afterwards they are disabled, so that
# neither this run nor a reboot leaves them on port 80.
policy=/usr/sbin/policy-rc.d
if ((bench)) && [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

# Only the services of packages installed just now: a peer server the machine
# already ran for its own purposes is left as it was.
for p in "${missing[@]}"; do
  for s in ${bench_services[$p]:-}; do
    if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
      "${sudo[@]}" systemctl disable --now "$s" >/dev/null 2>&1 || true
    else
      "${sudo[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
      "${sudo[@]}" service "$s" stop >/dev/null 2>&1 || true
    fi
  done
done
