#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first the release build,
# then the tests labelled "sanitize" in an AddressSanitizer/UBSan build.
# --quick skips the sanitizer build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/setup.sh
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j 2

if [ $quick -eq 0 ]; then
	bash scripts/build.sh build-sanitize -DGLIMSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGLIMSEL_BENCH=OFF
	ctest --test-dir build-sanitize --output-on-failure -j 2 -L sanitize
fi
