#!/usr/bin/env bash
# Soak of glimsel-web (not in CI): builds it and runs web.py on Xvfb under nice.
# Arguments go to web.py (--loads, --until, --viewport, ...).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLIMSEL_BUILD:-$top/build-bench}
out=${GLIMSEL_SOAK_WORK:-/var/tmp/glimsel-bench/soak-web}
mkdir -p "$out"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$build" --target glimsel-web -j2 >/dev/null
exec nice -n 19 /usr/bin/python3 "$top/tests/harness/run.py" xvfb --size 1024x768 -- \
	/usr/bin/python3 "$top/bench/soak/web.py" --web "$build/web/glimsel-web" --out "$out" "$@"
