#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test headless.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="${QUIRAVEL_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
if [ -x "$root/scripts/check-nvcc.sh" ]; then bash "$root/scripts/check-nvcc.sh"; fi
mkdir -p -m 0700 "/tmp/runtime-$(id -un)"
export XDG_RUNTIME_DIR="/tmp/runtime-$(id -un)"
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" --timeout 600
