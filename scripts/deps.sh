#!/usr/bin/env bash
# Installs the Debian packages quiravel needs to build, test and run; quick when all are there.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config
      qt6-base-dev libqt6opengl6-dev qt6-scxml-dev
      libqcustomplot-dev libqcustomplot2.1-qt6
      libglew-dev libgl1-mesa-dri xvfb xauth
      libgtest-dev libbenchmark-dev libgif-dev socat x11-utils python3-numpy
      libopenvdb-dev libboost-iostreams-dev
      openmpi-bin libopenmpi-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
