#!/usr/bin/env bash
# Builds boxgauge (Release) and runs it against the simulated dual-frequency
# camera in a fresh working folder, so it can be watched. Without a display it
# runs under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config
  libopencv-dev libeigen3-dev libprotobuf-dev protobuf-compiler
  libusb-1.0-0-dev libjpeg62-turbo-dev libcrypto++-dev libtbb-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev)
[ -n "${DISPLAY:-}" ] || packages+=(xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-run --target boxgauge -j "$(nproc)"

exe="$PWD/build-run/apps/boxgauge/boxgauge"
workdir=$(mktemp -d "${TMPDIR:-/tmp}/boxgauge-run.XXXXXX")
cd "$workdir"
echo "working folder: $workdir"
export VT3_SIM_CAMERA=dual
if [ -n "${DISPLAY:-}" ]; then
  exec "$exe"
else
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe"
fi
