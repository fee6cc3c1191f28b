#!/usr/bin/env bash
# Capture benchmarks on real desktops, printed as one table:
#  - screenshot: glimsel-capture "screenshot --interactive 0" from process
#    start to its "done" line against portal_shot, a bare Screenshot request
#    of ours, on the same portal stack (sway headless, wlr backend);
#    target: at most 15 ms added;
#  - clicks: 1,000 XTest presses sent as fast as the server takes them must
#    all come back from "clicks", in order; press-to-line latency.
#
#   bash bench/capture/run.sh
#
# Environment:
#   GLIMSEL_BUILD  build directory (default <repository>/build-bench)
#   RUNS           screenshots of each kind, median reported (default 30)
#   SIZE           the headless output for the screenshots (default 1280x720)
# Needs the packages of scripts/packages/desktop.txt (scripts/setup.sh).
# Takes screenshots: do not run it beside the desktop tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLIMSEL_BUILD:-$top/build-bench}
runs=${RUNS:-30}
size=${SIZE:-1280x720}

mkdir -p "$build"
cmake -S "$top" -B "$build" -DGLIMSEL_BENCH=ON \
	>"$build/capture-bench-cmake.log" || { cat "$build/capture-bench-cmake.log" >&2; exit 1; }
cmake --build "$build" --target glimsel-capture portal_shot clickbench -j 2 \
	>>"$build/capture-bench-cmake.log" 2>&1 ||
	{ tail -30 "$build/capture-bench-cmake.log" >&2; echo "run.sh: the drivers did not build" >&2; exit 1; }
exec /usr/bin/python3 "$top/bench/capture/drive.py" "$build" "$runs" "$size"
