#!/usr/bin/env bash
# Builds boxgauge (Release) and runs it against a simulated camera in a fresh
# working folder, so it can be watched. Without a display it runs under a
# virtual X server.
#
#   bash scripts/run-simulated.sh [camera]
#
# camera: dual (default) or single (the first model, served by the capture
# library stand-in of sim/sonixcam), osken-dual or osken-single (the second
# model, device type 2 or 1, served by the USB library stand-in of
# sim/oskencam, which is found first through LD_LIBRARY_PATH), none (no camera).
set -euo pipefail
camera=${1:-dual}
case "$camera" in
  dual|single|none|osken-dual|osken-single) ;;
  *) echo "usage: $0 [dual|single|none|osken-dual|osken-single]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config
  libopencv-dev libeigen3-dev libprotobuf-dev protobuf-compiler
  libusb-1.0-0-dev libjpeg62-turbo-dev libturbojpeg0-dev libcrypto++-dev libtbb-dev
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
targets=(boxgauge)
[[ "$camera" == osken-* ]] && targets+=(oskencam_usb)
cmake --build build-run --target "${targets[@]}" -j "$(nproc)"

exe="$PWD/build-run/apps/boxgauge/boxgauge"
usb_standin="$PWD/build-run/sim/oskencam/usb"
workdir=$(mktemp -d "${TMPDIR:-/tmp}/boxgauge-run.XXXXXX")
cd "$workdir"
echo "working folder: $workdir"
export VT3_SIM_CAMERA="$camera"
if [[ "$camera" == osken-* ]]; then
  export LD_LIBRARY_PATH="$usb_standin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$exe"
else
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe"
fi
