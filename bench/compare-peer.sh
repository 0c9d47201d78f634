#!/bin/bash
# Our CUDA ray caster (bin/quiravel-bench-render) beside VTK's fixed-point CPU ray caster
# (vtkFixedPointVolumeRayCastMapper, Debian's python3-vtk9) on the same volume, camera and
# ramp: a 256^3 blob (1 - r / 128, 0 outside), samples every 0.75 voxel, the near face
# filling 65% of a 512 x 512 image, ramp "through" (opacity up to 0.01, so no ray stops
# early). The two run in turns, several rounds; prints both medians and the ratio.
# Not run by CI: it needs python3-vtk9 and an X display (started with xvfb-run when none).
#
#   bench/compare-peer.sh [--install] [--build DIR] [--threads N] [--rounds N] [--frames N]
#                         [--png DIR]
#
# --install installs python3-vtk9 first; --build is the build folder with
# bin/quiravel-bench-render (default: build); --threads is both renderers' thread count
# (default: every core); --png writes both last pictures there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
threads=$(nproc)
rounds=5
frames=10
png=
install=0
while [ $# -gt 0 ]; do
  case $1 in
    --install) install=1 ;;
    --build) build=$2; shift ;;
    --threads) threads=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --frames) frames=$2; shift ;;
    --png) png=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare-peer.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ $install = 1 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    python3-vtk9 python3-numpy xvfb xauth
fi
# Debian's VTK is built for Debian's own Python.
python=/usr/bin/python3
if ! $python -c 'import vtk' 2>/dev/null; then
  echo "compare-peer.sh: no VTK for $python (run with --install)" >&2
  exit 1
fi
ours=$build/bin/quiravel-bench-render
[ -x "$ours" ] || { echo "compare-peer.sh: no $ours (build first, or --build DIR)" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --build "$build" --threads "$threads" --rounds "$rounds" \
    --frames "$frames" ${png:+--png "$png"}
fi

n=256
# The viewer's camera: the box fitted into a cube of side 2 about the origin, the eye on +z
# so far back that the near face (z = 1) spans 65% of the 45-degree field of view.
distance=$($python -c 'import math; print(1 + 1 / (0.65 * math.tan(math.radians(22.5))))')
modelview=$($python -c "s = 2 / $n; d = $distance
print(','.join(str(v) for v in [s, 0, 0, -1, 0, s, 0, -1, 0, 0, s, -1 - d, 0, 0, 0, 1]))")

vtkscript=$(mktemp /tmp/compare-peer-XXXXXX.py)
trap 'rm -f "$vtkscript"' EXIT
cat > "$vtkscript" <<'PY'
import math, statistics, sys, time
import numpy as np
import vtk
from vtk.util import numpy_support

n, distance, threads, frames = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
png = sys.argv[5] if len(sys.argv) > 5 else ''
# The same blob as quiravel-bench-render --generate sphere: voxel (x, y, z) holds
# max(0, 1 - r / (n / 2)), r its distance from (n / 2, n / 2, n / 2).
i = np.arange(n, dtype=np.float32) - np.float32(n / 2)
r = np.sqrt(i[:, None, None] ** 2 + i[None, :, None] ** 2 + i[None, None, :] ** 2)
voxels = np.maximum(np.float32(0), np.float32(1) - r / np.float32(n / 2)).astype(np.float32)
image = vtk.vtkImageData()
image.SetDimensions(n, n, n)
image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(voxels.ravel(), deep=True, array_type=vtk.VTK_FLOAT))

# Ramp "through" behind our value curve at bias 0 (u = sqrt(s)): entry f = u of 512 has
# colour (f, 1 - f, 1/2 + f/2) and opacity f / 100, per voxel of distance.
colour = vtk.vtkColorTransferFunction()
opacity = vtk.vtkPiecewiseFunction()
for k in range(512):
    f = k / 511
    colour.AddRGBPoint(f * f, f, 1 - f, 0.5 + 0.5 * f)
    opacity.AddPoint(f * f, 0.01 * f)
prop = vtk.vtkVolumeProperty()
prop.SetColor(colour)
prop.SetScalarOpacity(opacity)
prop.SetScalarOpacityUnitDistance(1.0)
prop.SetInterpolationTypeToLinear()
prop.ShadeOff()

mapper = vtk.vtkFixedPointVolumeRayCastMapper()
mapper.SetInputData(image)
mapper.SetNumberOfThreads(threads)
mapper.AutoAdjustSampleDistancesOff()
mapper.SetSampleDistance(0.75)
mapper.SetImageSampleDistance(1.0)
volume = vtk.vtkVolume()
volume.SetMapper(mapper)
volume.SetProperty(prop)

renderer = vtk.vtkRenderer()
renderer.AddVolume(volume)
renderer.SetBackground(0, 0, 0)
window = vtk.vtkRenderWindow()
window.SetOffScreenRendering(1)
window.SetSize(512, 512)
window.AddRenderer(renderer)
camera = renderer.GetActiveCamera()
centre = (n - 1) / 2
camera.SetFocalPoint(centre, centre, centre)
camera.SetPosition(centre, centre, centre + distance * n / 2)
camera.SetViewUp(0, 1, 0)
camera.SetViewAngle(45)
camera.SetClippingRange(0.125 * n / 2, 128 * n / 2)

times = []
for frame in range(frames + 2):
    camera.Azimuth(0.0)  # every frame casts its rays anew
    start = time.perf_counter()
    window.Render()
    elapsed = (time.perf_counter() - start) * 1000
    if frame >= 2:
        times.append(elapsed)
if png:
    grab = vtk.vtkWindowToImageFilter()
    grab.SetInput(window)
    grab.Update()
    writer = vtk.vtkPNGWriter()
    writer.SetFileName(png)
    writer.SetInputConnection(grab.GetOutputPort())
    writer.Write()
print('%.3f' % statistics.median(times))
PY

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
oursTimes=()
vtkTimes=()
for round in $(seq "$rounds"); do
  last=
  [ -n "$png" ] && [ "$round" = "$rounds" ] && mkdir -p "$png" && last=1
  line=$("$ours" --generate sphere --size $n --modelview "$modelview" --ramp through --image 512x512 \
    --frames "$frames" --threads "$threads" ${last:+--png "$png/quiravel.png"} | grep '^ms per frame')
  oursTimes+=("$(echo "$line" | sed 's/.*median \([0-9.]*\),.*/\1/')")
  vtkTimes+=("$($python "$vtkscript" $n "$distance" "$threads" "$frames" ${last:+"$png/vtk.png"})")
  echo "round $round: quiravel ${oursTimes[-1]} ms, VTK ${vtkTimes[-1]} ms"
done
oursMedian=$(printf '%s\n' "${oursTimes[@]}" | median)
vtkMedian=$(printf '%s\n' "${vtkTimes[@]}" | median)
echo "threads $threads, $rounds rounds of $frames frames each, medians of the rounds' medians:"
echo "quiravel-bench-render: $oursMedian ms per frame"
echo "VTK fixed-point ray caster: $vtkMedian ms per frame"
awk -v a="$oursMedian" -v b="$vtkMedian" 'BEGIN {printf "ratio quiravel / VTK: %.3f\n", a / b}'
