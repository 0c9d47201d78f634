#!/usr/bin/env bash
# Checks that the QUIRAVEL_CUDA=ON configuration (kernels and their host code compiled with
# nvcc against the real CUDA runtime) compiles and links. No device exists on these machines,
# so nothing it builds is run. Skips with a message when nvcc is absent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
nvcc="${QUIRAVEL_NVCC:-/usr/local/cuda/bin/nvcc}"
if [ ! -x "$nvcc" ]; then
  echo "check-nvcc: skipped, no nvcc at $nvcc"
  exit 0
fi
build="${QUIRAVEL_NVCC_BUILD_DIR:-$root/build-nvcc}"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIRAVEL_CUDA=ON -DCMAKE_CUDA_COMPILER="$nvcc" -DCMAKE_CUDA_ARCHITECTURES=75 \
  -DQUIRAVEL_BUILD_TESTS=OFF -DQUIRAVEL_BUILD_BENCH=ON > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; echo "check-nvcc: configuration failed"; exit 1; }
# Only the CUDA-compiled targets: the core library (kernels and host code), the plug-in
# module, and bench/'s link check, which references every GPU entry point of the core.
cmake --build "$build" -j "$(nproc)" --target quiravel_core quiravel quiravel-cuda-linkcheck
echo "check-nvcc: QUIRAVEL_CUDA=ON compiles and links ($("$nvcc" --version | tail -1))"
