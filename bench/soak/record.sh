#!/usr/bin/env bash
# Soak of "glimsel-capture record" (see record.py): 30 minutes at 60 fps,
# a new segment every minute, into a reading sink.
#
#   bash bench/soak/record.sh [SECONDS]
#
# Environment: GLIMSEL_BUILD (default <repository>/build-bench), SOAK_FPS,
# SOAK_SEGMENT, SOAK_SIZE.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLIMSEL_BUILD:-$top/build-bench}
mkdir -p "$build"
cmake -S "$top" -B "$build" -DGLIMSEL_BENCH=ON >"$build/soak-cmake.log" ||
	{ cat "$build/soak-cmake.log" >&2; exit 1; }
cmake --build "$build" --target glimsel-capture videosource framesink -j 2 >>"$build/soak-cmake.log" 2>&1 ||
	{ tail -30 "$build/soak-cmake.log" >&2; echo "record.sh: the drivers did not build" >&2; exit 1; }
exec /usr/bin/python3 "$top/bench/soak/record.py" "$build" "${1:-1800}"
