#!/usr/bin/env bash
# Picker benchmarks on Xorg with the dummy driver (two 3840x2160 monitors),
# printed as one table of figures and ratios:
#  - redraw during a drag, picture scale 1 and 2: one window's draw handler
#    against a bare cairo paint of the same picture region (<= 1.5x);
#  - start to first paint of both windows with a 7680x2160 picture against
#    decoding it plus one bare paint per window (<= 1.3x), with the shares;
#  - crop of a 3840x2160 area against a bare gdk-pixbuf load, sub-picture
#    and PNG save (<= 1.1x).
#
#   bash bench/picker/run.sh
#
# Environment:
#   GLIMSEL_BUILD       build directory (default <repository>/build-bench)
#   GLIMSEL_BENCH_WORK  pictures and outputs (default /var/tmp/glimsel-bench/picker)
#   ROUNDS              drags per scale and runs of the others (default 5)
# Needs the packages of scripts/packages/picker.txt (scripts/setup.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLIMSEL_BUILD:-$top/build-bench}
work=${GLIMSEL_BENCH_WORK:-/var/tmp/glimsel-bench/picker}
rounds=${ROUNDS:-5}

mkdir -p "$build"
cmake -S "$top" -B "$build" -DGLIMSEL_BENCH=ON \
	>"$build/picker-bench-cmake.log" || { cat "$build/picker-bench-cmake.log" >&2; exit 1; }
cmake --build "$build" --target glimsel-picker picker_bare_paint picker_bare_crop -j 2 \
	>>"$build/picker-bench-cmake.log" 2>&1 ||
	{ tail -30 "$build/picker-bench-cmake.log" >&2; echo "run.sh: the picker did not build" >&2; exit 1; }
exec /usr/bin/python3 "$top/bench/picker/drive.py" "$build" "$work" "$rounds"
