#!/usr/bin/env bash
# Installs what building and running needs (scripts/install-packages.sh: as
# root, or through sudo), builds boxgauge (Release) and runs it against a
# simulated camera in a fresh working folder, so it can be watched. Without a
# display it runs under a virtual X server, where no key reaches it: it then
# runs until Ctrl-C, printing its measurements.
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

# The packages of the build (and of a virtual X server when there is no
# display), installed through apt-get as root or with sudo.
lists=(scripts/packages/build.txt)
[ -n "${DISPLAY:-}" ] || lists+=(scripts/packages/virtual-display.txt)
bash scripts/install-packages.sh "${lists[@]}"

# Only the program and the simulators: the tests and benchmarks need more
# packages (scripts/packages/test.txt), which .ci/run installs.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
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
  echo "no DISPLAY: running under a virtual X server, where no key reaches the program;"
  echo "its measurements print below, Ctrl-C ends it"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe"
fi
