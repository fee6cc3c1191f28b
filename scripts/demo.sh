#!/usr/bin/env bash
# Sets up the machine, builds, and walks through the whole system, printing
# what happens. Each step lives in demo.d/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build
export GLIMSEL_BUILD="$top/build" GLIMSEL_SOURCE="$top"
for step in scripts/demo.d/*.sh; do
	[ -e "$step" ] || continue
	echo "== $(basename "$step" .sh)"
	bash "$step"
done
