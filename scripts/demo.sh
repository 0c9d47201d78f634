#!/usr/bin/env bash
# Installs what is missing, builds, and starts quiravel on a project.
#   scripts/demo.sh                       a generated sample project
#   scripts/demo.sh SETTINGS.xml [DATA]   your own project (DATA defaults to its folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="${QUIRAVEL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ $# -ge 1 ]; then
  settings="$(realpath "$1")"
  data="$(realpath "${2:-$(dirname "$settings")}")"
else
  project="${QUIRAVEL_DEMO_DIR:-${TMPDIR:-/tmp}/quiravel-demo}"
  settings="$project/project.xml"
  data="$project"
  if [ -x "$build/bin/quiravel-make-ensemble" ]; then
    # A project from before samples carried a transfer function is written again.
    [ -f "$settings" ] && [ -f "$project/quiravel.settings" ] || "$build/bin/quiravel-make-ensemble" --out "$project" --runs 16 --frames 60 --size 64 64 64 --transfer-function
  else
    mkdir -p "$project"
    for i in 0 1 2 3; do mkdir -p "$project/$i"; done
    cat > "$settings" <<XML
<Project><GlobalSettings><Samples>4</Samples><NumberOfFrames>60</NumberOfFrames><ImageView>0</ImageView></GlobalSettings></Project>
XML
  fi
  echo "Sample project: $project"
fi

mkdir -p -m 0700 "/tmp/runtime-$(id -un)"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -un)}"
host=("$build/bin/quiravel-host" --settings "$settings" --load "$data" --send-load)
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "${host[@]}"
fi
echo "No display found: running on a virtual X server (send \"quit\" with $build/bin/quiravel-send quit)."
exec xvfb-run -a -s "-screen 0 1280x1024x24" "${host[@]}"
