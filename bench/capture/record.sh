#!/usr/bin/env bash
# Recording benchmarks of glimsel-capture, printed as one table:
#  - pacing: PACING_SECONDS (default 60) at 60 and at 30 fps of a 1280x720
#    source into a reading sink; frames = fps x seconds +-1 and the p99
#    distance between frames within 2 ms of 1/fps;
#  - cost: CPU seconds per recorded second (CPU per frame at the sink x 60)
#    at 1920x1080 and 3840x2160, 60 fps, for COST_SECONDS (default 10), with
#    a source changing every frame and a still one (buffers sent, picture
#    unchanged, damage reported), against GStreamer's pipewiresrc !
#    videorate ! fdsink into the same sink, and (full motion) copyfloor;
#    each with the source's buffers in PipeWire's shared memory and in
#    memory files of the source's own (as desktops share them);
#  - private memory (RssAnon) of the helper while recording 3840x2160;
#  - 7680x4320 at 30 fps: frames written against frames due.
#
#   bash bench/capture/record.sh [pacing|cost|all]
#
# Environment: GLIMSEL_BUILD (default <repository>/build-bench), PACING_SECONDS,
# COST_SECONDS, KEEP=1 keeps the logs. Needs the packages of
# scripts/packages/desktop.txt and bench.txt (pipewire, gstreamer1.0-pipewire,
# gstreamer1.0-tools). Starts its own session bus and PipeWire daemon.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLIMSEL_BUILD:-$top/build-bench}

mkdir -p "$build"
cmake -S "$top" -B "$build" -DGLIMSEL_BENCH=ON \
	>"$build/record-bench-cmake.log" || { cat "$build/record-bench-cmake.log" >&2; exit 1; }
cmake --build "$build" --target glimsel-capture videosource framesink copyfloor -j 2 \
	>>"$build/record-bench-cmake.log" 2>&1 ||
	{ tail -30 "$build/record-bench-cmake.log" >&2; echo "record.sh: the drivers did not build" >&2; exit 1; }
exec nice /usr/bin/python3 "$top/bench/capture/record.py" "$build" "${1:-all}"
