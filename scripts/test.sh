#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test headless; then builds the
# program and its tests again with AddressSanitizer (leak checking on) and
# UndefinedBehaviorSanitizer in a second build folder and runs every test there too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="${QUIRAVEL_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
if [ -x "$root/scripts/check-nvcc.sh" ]; then bash "$root/scripts/check-nvcc.sh"; fi

# The sanitizer build: no benchmarks, -O1. A new folder takes test ports of its own (the
# first build's start plus 4000), so that both runs can share a machine with other builds.
san="${QUIRAVEL_SAN_BUILD_DIR:-$root/build-san}"
sanPorts=()
if [ ! -f "$san/CMakeCache.txt" ]; then
  start="$(sed -n 's/^QUIRAVEL_TEST_PORT_START:STRING=//p' "$build/CMakeCache.txt")"
  sanStart=$(( ${start:-17000} + 4000 ))
  # Every test program takes 50 ports: a range that would pass 65000 (and wrap past 65535)
  # ends at 65000 instead; the two runs never overlap in time.
  span=$(( 50 * $(ls "$root"/tests/test_*.cpp | wc -l) ))
  if (( sanStart + span > 65000 )); then sanStart=$(( 65000 - span )); fi
  sanPorts=(-DQUIRAVEL_TEST_PORT_START=$sanStart)
fi
cmake -S "$root" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  -DQUIRAVEL_SANITIZE=ON -DQUIRAVEL_BUILD_BENCH=OFF "${sanPorts[@]}"
cmake --build "$san" -j "$jobs"

mkdir -p -m 0700 "/tmp/runtime-$(id -un)"
export XDG_RUNTIME_DIR="/tmp/runtime-$(id -un)"
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" --timeout 600

# The sanitizer build's tests carry their sanitizer settings (tests/CMakeLists.txt).
cd "$san"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" --timeout 600
