#!/usr/bin/env bash
# quiravel-analyse on one machine as one process and as MPI jobs of 1, 2 and 4 ranks with the
# same threads in all (12 by default: 1 x 12, 2 x 6, 4 x 3), in alternating rounds; prints the
# median wall time and step times of each, the overhead of 4 ranks against one process, and
# checks that every job stored the same results as one process.
#
#   bench/mpi-scaling.sh [--build DIR] [--data DIR] [--runs N] [--frames F] [--size S]
#                        [--threads T] [--rounds R] [--keep]
#
# The ensemble (64 runs x 100 frames x 64^3 by default, about 6.7 GB) is generated into --data
# unless it is there, and removed at the end unless --keep is given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
data="/tmp/quiravel-mpi-bench"
runs=64 frames=100 size=64 threads=12 rounds=3 keep=0
usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
analyse="$build/bin/quiravel-analyse"
command -v mpirun > /dev/null || { echo "mpirun not found (scripts/deps.sh installs Open MPI)" >&2; exit 1; }
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
if [ ! -f "$data/project.xml" ]; then
  echo "generating $runs runs x $frames frames x $size^3 into $data"
  "$build/bin/quiravel-make-ensemble" --out "$data" --runs "$runs" --frames "$frames" --size "$size" "$size" "$size" > /dev/null
  sync
fi
work="$(mktemp -d)"
cleanup() { rm -rf "$work"; [ "$keep" = 1 ] || rm -rf "$data"; }
trap cleanup EXIT

configs=(plain 1 2 4)
# One analysis: the stored results removed first, then the wall time and the step lines.
measure() {
  local config="$1" log="$work/$1.$2.log"
  rm -f "$data"/cluster.*
  local start end
  start=$(date +%s.%N)
  if [ "$config" = plain ]; then
    "$analyse" --settings "$data/project.xml" --threads "$threads" 2> "$log"
  else
    mpirun --oversubscribe --bind-to none -n "$config" "$analyse" --settings "$data/project.xml" \
      --threads $((threads / config)) 2> "$log"
  fi
  end=$(date +%s.%N)
  echo "wall $(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" >> "$log"
  mkdir -p "$work/stored.$config"
  cp "$data"/cluster.* "$work/stored.$config/"
}

for r in $(seq 1 "$rounds"); do
  for c in "${configs[@]}"; do
    measure "$c" "$r"
    echo "round $r, $c: $(tail -1 "$work/$c.$r.log")"
  done
done

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
step() { # config step -> median seconds of that step's line
  for r in $(seq 1 "$rounds"); do
    grep -E "^$2 [0-9.]+ s$" "$work/$1.$r.log" | awk '{print $(NF-1)}'
  done | median
}
printf '\n%-18s %8s %8s %8s %8s %8s\n' "job" "wall s" "part. s" "dist. s" "tail s" "ratio"
base=""
for c in "${configs[@]}"; do
  wall=$(for r in $(seq 1 "$rounds"); do grep '^wall' "$work/$c.$r.log" | awk '{print $2}'; done | median)
  part=$(step "$c" Partitioning)
  dist=$(step "$c" Distances)
  tail=$(awk -v a="$(step "$c" "Neighbour tables")" -v b="$(step "$c" "Writing results")" \
             -v d="$(step "$c" Clustering)" 'BEGIN {print a + b + d}')
  [ -z "$base" ] && base="$wall"
  if [ "$c" = plain ]; then label="1 process x $threads"; else label="$c ranks x $((threads / c))"; fi
  printf '%-18s %8.2f %8.2f %8.2f %8.2f %8.2f\n' "$label" "$wall" "$part" "$dist" "$tail" \
    "$(awk -v a="$wall" -v b="$base" 'BEGIN {print a / b}')"
done
for c in 1 2 4; do
  if ! diff -rq "$work/stored.plain" "$work/stored.$c" > /dev/null; then
    echo "DIFFERENT stored results with $c ranks" >&2
    exit 1
  fi
done
echo "stored results of every job equal one process' byte for byte"
