#!/usr/bin/env bash
# Website capture benchmark: builds glimsel-web, web_bench and the Node client, installs
# playwright-core outside the repository, and runs drive.py on Xvfb.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLIMSEL_BUILD:-$top/build-bench}
work=${GLIMSEL_BENCH_WORK:-/var/tmp/glimsel-bench/web}
rounds=${RUNS:-20}
node_dir=${GLIMSEL_NPM_CACHE:-/var/cache/glimsel/npm}/web-bench
mkdir -p "$work/results" "$work/home" "$node_dir"

if [ ! -d "$node_dir/node_modules/playwright-core" ]; then
	(cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --prefix . playwright-core@1.66.0)
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGLIMSEL_BENCH=ON >/dev/null
nice cmake --build "$build" --target glimsel-web web_bench glimsel-node -j2 >/dev/null

GLIMSEL_WEB_BENCH_NODE=$node_dir/node_modules nice /usr/bin/python3 "$top/tests/harness/run.py" xvfb --size 1024x768 -- \
	/usr/bin/python3 "$top/bench/web/drive.py" "$build" "$work" "$rounds" | tee "$work/results/table.txt"
